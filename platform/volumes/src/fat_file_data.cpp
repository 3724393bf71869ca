// File data on FAT: reading and writing through a file's cluster chain,
// growing and shrinking the chain, the extents, and moving clusters for the
// defragmenter. A file that grows takes its clusters before any byte is
// written, so a full volume fails the call with nothing changed.
#include "fat_file_system.h"

#include <algorithm>
#include <cstring>

namespace kv::volumes {

namespace {

// FAT keeps a file's size in 32 bits.
constexpr uint64_t kMaxFatFileSize = 0xFFFFFFFFull;

// Rounds up, and 0 bytes need 0 clusters. Example: 5000 bytes with 4096-byte clusters need 2.
// Callers pass at most 0xFFFFFFFF bytes, so the 64-bit sum cannot wrap.
uint32_t ClustersFor(uint64_t bytes, uint32_t clusterBytes) {
    return static_cast<uint32_t>((bytes + clusterBytes - 1) / clusterBytes);
}

// Walks the bytes [offset, offset + length) of a chain in runs of clusters
// that lie in a row on the volume: `io(volumeOffset, done, part)` for each run,
// `done` counting the bytes before it.
template <typename Io>
DWORD ForEachRun(const FatLayout& g, const std::vector<uint32_t>& clusters, uint64_t offset,
                 uint32_t length, Io io) {
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        // offset counts from the start of the chain, not from the start of the volume. index picks
        // the chain cluster that holds the byte at position at. A byte past the last cluster means
        // the chain is shorter than the requested range, which is reported as ERROR_FILE_CORRUPT.
        const size_t index = static_cast<size_t>(at / g.clusterBytes);
        if (index >= clusters.size()) {
            return ERROR_FILE_CORRUPT;
        }
        const uint32_t inCluster = static_cast<uint32_t>(at % g.clusterBytes);
        uint32_t part = std::min(length - done, g.clusterBytes - inCluster);
        size_t last = index;
        // The run grows while the next chain cluster is also the next cluster on the volume, so
        // one io call covers all of them. Example: 4096-byte clusters, chain {7, 8, 9, 20}, offset
        // 1000, length 10000. part starts at 3096, grows by 4096 for cluster 8 and by the
        // remaining 2808 for cluster 9. A single call then covers 10000 bytes at clusterOffset(7)
        // + 1000.
        while (done + part < length && last + 1 < clusters.size() &&
               clusters[last + 1] == clusters[last] + 1) {
            ++last;
            part += std::min(length - done - part, g.clusterBytes);
        }
        // Only the run's first cluster sets the volume offset; the rest of the run lies directly
        // after it.
        if (DWORD error = io(g.clusterOffset(clusters[index]) + inCluster, done, part);
            error != ERROR_SUCCESS) {
            return error;
        }
        done += part;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD FatFileSystem::readClusters(const std::vector<uint32_t>& clusters, uint64_t offset,
                                  void* buffer, uint32_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // Each run lands at buffer + done, so the buffer is filled in chain order wherever the runs
    // lie on the volume.
    return ForEachRun(g_, clusters, offset, length, [&](uint64_t at, uint32_t done, uint32_t part) {
        return device_->read(device_->context, at, bytes + done, part);
    });
}

DWORD FatFileSystem::writeClusters(const std::vector<uint32_t>& clusters, uint64_t offset,
                                   const void* buffer, uint32_t length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return ForEachRun(g_, clusters, offset, length, [&](uint64_t at, uint32_t done, uint32_t part) {
        return device_->write(device_->context, at, bytes + done, part);
    });
}

DWORD FatFileSystem::zeroClusters(const std::vector<uint32_t>& clusters, uint64_t offset,
                                  uint64_t length) {
    // One shared 64 KiB block of zeros is written repeatedly. Each pass moves offset forward
    // within the chain.
    static const std::vector<unsigned char> zeros(64 * 1024, 0);
    while (length > 0) {
        const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(length, zeros.size()));
        if (DWORD error = writeClusters(clusters, offset, zeros.data(), part);
            error != ERROR_SUCCESS) {
            return error;
        }
        offset += part;
        length -= part;
    }
    return ERROR_SUCCESS;
}

// Rewrites only the 32-byte short slot at entry.location; the long-name slots are not touched.
DWORD FatFileSystem::writeEntry(const FatEntry& entry) {
    if (entry.location == 0) {
        return ERROR_SUCCESS;  // the root folder has no entry
    }
    unsigned char bytes[32];
    EncodeShortEntry(entry, g_.fat32(), bytes);
    return device_->write(device_->context, entry.location, bytes, sizeof bytes);
}

DWORD FatFileSystem::resizeChain(FatNode& node, uint32_t clusters) {
    const std::vector<uint32_t>* current = nullptr;
    if (DWORD error = nodeChain(node, &current); error != ERROR_SUCCESS) {
        return error;
    }
    // Works on a copy. The node's cached chain is replaced only after a successful commit, so an
    // earlier failure leaves the cache as it was.
    std::vector<uint32_t> chain = *current;
    if (clusters == chain.size()) {
        return ERROR_SUCCESS;
    }
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    // Growing: allocate is given the current last cluster, or 0 for an empty chain. The table is
    // committed before node.chain takes the new clusters.
    if (clusters > chain.size()) {
        std::vector<uint32_t> added;
        if (DWORD error = table.allocate(clusters - static_cast<uint32_t>(chain.size()),
                                         chain.empty() ? 0 : chain.back(), &added);
            error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = table.commit(); error != ERROR_SUCCESS) {
            return error;
        }
        // For a file that had no clusters, the new first cluster is set only in memory; write and
        // setSize write the entry afterwards.
        if (chain.empty()) {
            node.entry.firstCluster = added.front();
        }
        chain.insert(chain.end(), added.begin(), added.end());
        node.chain = std::move(chain);
        return ERROR_SUCCESS;
    }
    // Shrinking: the entry stops naming the clusters before they are freed.
    if (clusters == 0) {
        // Shrinking to zero: the entry is written with no first cluster and size 0 before any
        // cluster is freed, so it never names a freed cluster.
        node.entry.firstCluster = 0;
        node.entry.size = 0;
        if (DWORD error = writeEntry(node.entry); error != ERROR_SUCCESS) {
            return error;
        }
    } else {
        // Otherwise the last kept cluster becomes the end of the chain, and the clusters after it
        // are freed below.
        table.set(chain[clusters - 1], FatTable::kEnd);
    }
    for (size_t i = clusters; i < chain.size(); ++i) {
        table.set(chain[i], 0);
    }
    chain.resize(clusters);
    node.chain = std::move(chain);
    // All the set calls go out in a single commit. node.chain already has the new length at this
    // point, even if the commit fails.
    return table.commit();
}

DWORD FatFile::read(uint64_t offset, void* buffer, DWORD length, DWORD* read) {
    *read = 0;
    const uint32_t size = node_->entry.size;
    // Reading at or past the end, or reading 0 bytes, succeeds with 0 bytes read.
    if (offset >= size || length == 0) {
        return ERROR_SUCCESS;
    }
    // The count is clamped to the bytes left before the size. Example: size 1000, offset 900 and
    // length 500 read 100 bytes.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
    const std::vector<uint32_t>* chain = nullptr;
    if (DWORD error = fs_->nodeChain(*node_, &chain); error != ERROR_SUCCESS) {
        return error;
    }
    if (DWORD error = fs_->readClusters(*chain, offset, buffer, count); error != ERROR_SUCCESS) {
        return error;
    }
    *read = count;
    return ERROR_SUCCESS;
}

DWORD FatFile::write(uint64_t offset, const void* buffer, DWORD length, DWORD* written) {
    *written = 0;
    if (length == 0) {
        return ERROR_SUCCESS;
    }
    FatEntry& entry = node_->entry;
    const uint64_t end = offset + length;
    // FAT sizes are 32-bit, so a write that would end past 0xFFFFFFFF fails as a full disk before
    // anything changes.
    if (end > kMaxFatFileSize) {
        return ERROR_DISK_FULL;
    }
    const uint32_t clusterBytes = fs_->layout().clusterBytes;
    const std::vector<uint32_t>* chain = nullptr;
    if (DWORD error = fs_->nodeChain(*node_, &chain); error != ERROR_SUCCESS) {
        return error;
    }
    // Clusters are taken before any byte is written, so a failed allocation leaves the file as it
    // was.
    if (ClustersFor(end, clusterBytes) > chain->size()) {
        if (DWORD error = fs_->resizeChain(*node_, ClustersFor(end, clusterBytes));
            error != ERROR_SUCCESS) {
            return error;
        }
        // The pointer is taken again from the node, because resizeChain gave the node a new chain.
        chain = &*node_->chain;
    }
    // A write past the end gives the gap zeros, as on Windows.
    if (offset > entry.size) {
        // Example: size 100, offset 5000, length 10 and 4096-byte clusters. The chain grows to 2
        // clusters, bytes 100 to 4999 are zeroed, the 10 bytes are written, and the size becomes
        // 5010.
        if (DWORD error = fs_->zeroClusters(*chain, entry.size, offset - entry.size);
            error != ERROR_SUCCESS) {
            return error;
        }
    }
    if (DWORD error = fs_->writeClusters(*chain, offset, buffer, length); error != ERROR_SUCCESS) {
        return error;
    }
    // A write inside the file leaves the size unchanged; end fits in 32 bits because of the check
    // above.
    entry.size = std::max<uint32_t>(entry.size, static_cast<uint32_t>(end));
    entry.attributes = static_cast<uint8_t>(entry.attributes | FILE_ATTRIBUTE_ARCHIVE);
    // The write stamps the write date and time. The access date has no time part and takes the
    // same day.
    FatNow(&entry.writeDate, &entry.writeTime);
    entry.accessDate = entry.writeDate;
    // The entry is written last, after the data and any zeros, so the size it records covers only
    // bytes already on the device.
    if (DWORD error = fs_->writeEntry(entry); error != ERROR_SUCCESS) {
        return error;
    }
    *written = length;
    return ERROR_SUCCESS;
}

DWORD FatFile::setSize(uint64_t newSize) {
    // Folders have no byte size to set.
    if (isDirectory()) {
        return ERROR_ACCESS_DENIED;
    }
    if (newSize > kMaxFatFileSize) {
        return ERROR_DISK_FULL;
    }
    FatEntry& entry = node_->entry;
    const uint32_t clusters = ClustersFor(newSize, fs_->layout().clusterBytes);
    // Growing: clusters are taken first, then the new part is zeroed so reading it gives zeros.
    // The size is raised only after both steps succeed.
    if (newSize > entry.size) {
        if (DWORD error = fs_->resizeChain(*node_, clusters); error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = fs_->zeroClusters(*node_->chain, entry.size, newSize - entry.size);
            error != ERROR_SUCCESS) {
            return error;
        }
        entry.size = static_cast<uint32_t>(newSize);
    } else if (newSize < entry.size) {
        entry.size = static_cast<uint32_t>(newSize);
        // When shrinking to zero clusters, resizeChain itself writes the entry with no cluster and
        // size 0, so the write here is skipped.
        if (clusters > 0) {
            // The smaller size first: the chain is never shorter than the size says.
            if (DWORD error = fs_->writeEntry(entry); error != ERROR_SUCCESS) {
                return error;
            }
        }
        if (DWORD error = fs_->resizeChain(*node_, clusters); error != ERROR_SUCCESS) {
            return error;
        }
    } else {
        // Setting the same size changes nothing, not even the write time.
        return ERROR_SUCCESS;
    }
    // Both growing and shrinking set the archive bit and the write time; the access date is left
    // as it is.
    entry.attributes = static_cast<uint8_t>(entry.attributes | FILE_ATTRIBUTE_ARCHIVE);
    FatNow(&entry.writeDate, &entry.writeTime);
    return fs_->writeEntry(entry);
}

DWORD FatFile::flush() {
    const KvBlockDevice* device = fs_->device();
    // Nothing is flushed on a read-only device or on a device without a flush call.
    return device->flush != nullptr && !device->readOnly ? device->flush(device->context)
                                                         : ERROR_SUCCESS;
}

DWORD FatFile::extents(std::vector<Extent>* extents) {
    extents->clear();
    // On FAT12/16 the root folder sits in a fixed area before the data clusters and so has no
    // extents; a FAT32 root is an ordinary chain.
    if (node_->root && fs_->kind() != KvFileSystemFat32) {
        return ERROR_SUCCESS;  // the fixed root folder lies outside the data area
    }
    const std::vector<uint32_t>* chain = nullptr;
    if (DWORD error = fs_->nodeChain(*node_, &chain); error != ERROR_SUCCESS) {
        return error;
    }
    // LCN 0 is the first data cluster, number 2; clusters in a row make one extent.
    uint64_t vcn = 0;
    int64_t runStartVcn = 0;
    for (uint32_t c : *chain) {
        // Cluster numbers start at 2 for the first data cluster, so the LCN is c - 2.
        const int64_t lcn = static_cast<int64_t>(c) - 2;
        // A cluster joins the last extent when it lies exactly as far past that extent's first LCN
        // as vcn lies past runStartVcn. Example: chain {10, 11, 12, 40} gives the extents {nextVcn
        // 3, lcn 8} and {nextVcn 4, lcn 38}.
        if (!extents->empty() &&
            extents->back().lcn + (static_cast<int64_t>(vcn) - runStartVcn) == lcn) {
            extents->back().nextVcn = ++vcn;
            continue;
        }
        runStartVcn = static_cast<int64_t>(vcn);
        // Each extent stores the VCN after its last cluster together with its first LCN; ++vcn
        // counts the cluster just placed.
        extents->push_back(Extent{++vcn, lcn});
    }
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::moveClusters(FileObject* file, uint64_t vcn, uint64_t lcn, uint32_t count) {
    // A read-only mount refuses to move anything.
    if (readOnly_) {
        return ERROR_WRITE_PROTECT;
    }
    FatNode& node = static_cast<FatFile*>(file)->node();
    // Folders stay where they are: their clusters are named by their
    // children's ".." entries too.
    if (node.root || (node.entry.attributes & kFatAttrDirectory) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::vector<uint32_t>* current = nullptr;
    if (DWORD error = nodeChain(node, &current); error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<uint32_t> chain = *current;
    // The source run must lie inside the file's chain, and the target run inside the volume's
    // clusters. Both checks subtract rather than add, so they cannot overflow.
    if (vcn >= chain.size() || count > chain.size() - vcn || lcn >= g_.clusterCount ||
        count > g_.clusterCount - lcn) {
        return ERROR_INVALID_PARAMETER;
    }
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<uint32_t> targets;
    for (uint32_t i = 0; i < count; ++i) {
        // LCN n is cluster n + 2. Every target must be free (FAT value 0), which also means no
        // target can be one of the file's own clusters.
        const uint32_t target = static_cast<uint32_t>(lcn) + 2 + i;
        if (table.next(target) != 0) {
            return ERROR_ACCESS_DENIED;  // a target cluster in use
        }
        targets.push_back(target);
    }
    // The data first, into clusters nothing names yet.
    std::vector<unsigned char> buffer(g_.clusterBytes);
    // Each cluster is copied through a one-cluster buffer. Nothing names the targets until the
    // table is committed, so a failure here leaves the file unchanged.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t from = chain[vcn + i];
        if (DWORD error = device_->read(device_->context, g_.clusterOffset(from), buffer.data(),
                                        g_.clusterBytes);
            error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = device_->write(device_->context, g_.clusterOffset(targets[i]),
                                         buffer.data(), g_.clusterBytes);
            error != ERROR_SUCCESS) {
            return error;
        }
    }
    // Then the chain goes through the new clusters, then the entry names the
    // new first one, then the old ones are freed.
    const uint32_t after = vcn + count < chain.size() ? chain[vcn + count] : FatTable::kEnd;
    // The last target points to the cluster that followed the moved run, or ends the chain if the
    // run was the file's tail. Example: chain {20, 21, 22}, vcn 1, count 1, lcn 98: cluster 100
    // gets 22, and cluster 20 is then pointed at 100.
    for (uint32_t i = 0; i < count; ++i) {
        table.set(targets[i], i + 1 < count ? targets[i + 1] : after);
    }
    if (vcn > 0) {
        table.set(chain[vcn - 1], targets[0]);
    }
    // The first commit puts the new links in place while the old clusters still hold their FAT
    // values.
    if (DWORD error = table.commit(); error != ERROR_SUCCESS) {
        return error;
    }
    // When the run starts the file, the entry is what names it. The entry is therefore rewritten
    // with the new first cluster after the table commit.
    if (vcn == 0) {
        node.entry.firstCluster = targets[0];
        if (DWORD error = writeEntry(node.entry); error != ERROR_SUCCESS) {
            return error;
        }
    }
    // Only now are the old clusters freed, and the cached chain is switched to the targets; the
    // second commit writes those frees.
    for (uint32_t i = 0; i < count; ++i) {
        table.set(chain[vcn + i], 0);
        chain[vcn + i] = targets[i];
    }
    node.chain = std::move(chain);
    return table.commit();
}

}  // namespace kv::volumes
