// The FAT volume: mounting, volume questions, lookups and folder listings.
// Writing lives in fat_folder_writes.cpp and fat_file_data.cpp.
#include "fat_file_system.h"

#include "path_names.h"

#include <win32/wtext.h>

#include <algorithm>
#include <cstring>

namespace kv::volumes {

namespace {

bool IsPowerOfTwo(uint32_t value) {
    // Zero is not a power of two. For any other value, clearing the lowest set bit leaves 0 only
    // when exactly one bit was set.
    return value != 0 && (value & (value - 1)) == 0;
}

FILETIME ToFiletime(uint64_t ticks) {
    // Splits the 64-bit tick count into FILETIME's low and high halves.
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

DWORD FatFileSystem::information(KvVolumeInformation* information) {
    // The label from the boot sector is the fallback. If the root folder loads and holds a label
    // entry, that label replaces it.
    std::u16string label = g_.bootLabel;
    FatFolder root;
    std::optional<std::u16string> found;
    FatEntry rootEntry;
    rootEntry.firstCluster = g_.rootCluster;
    if (loadFolder(rootEntry, true, &root, &found) == ERROR_SUCCESS && found) {
        label = *found;
    }
    // A label reading "NO NAME" is reported as no label.
    if (label == u"NO NAME") {
        label.clear();
    }
    CopyName(label, information->label, sizeof information->label / sizeof(WCHAR));
    information->serialNumber = g_.serial;
    information->maxComponentLength = 255;
    information->fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (readOnly_) {
        information->fileSystemFlags |= FILE_READ_ONLY_VOLUME;
    }
    // FAT12 and FAT16 both report the name "FAT".
    CopyName(g_.fat32() ? u"FAT32" : u"FAT", information->fileSystemName, 16);
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::space(KvVolumeSpace* space) {
    // A fresh table is loaded on every call, so the free count reflects the FAT at that moment.
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    space->bytesPerSector = g_.bytesPerSector;
    space->sectorsPerCluster = g_.sectorsPerCluster;
    space->totalClusters = g_.clusterCount;
    space->freeClusters = table.freeCount();
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::flush() {
    // Every change reaches the device when its call returns.
    return device_->flush != nullptr && !readOnly_ ? device_->flush(device_->context)
                                                   : ERROR_SUCCESS;
}

// The file id is the volume byte offset of the entry's short slot. An empty path resolves to the
// root, whose id is 0.
DWORD FatFileSystem::lookup(const PathParts& path, uint64_t* fileId) {
    FatEntry entry;
    bool isRoot = false;
    if (DWORD error = resolve(path, &entry, &isRoot); error != ERROR_SUCCESS) {
        return error;
    }
    *fileId = entry.location;
    return ERROR_SUCCESS;
}

// The attributes come from the entry that resolve finds. For the root that is the directory bit
// alone, which gives FILE_ATTRIBUTE_DIRECTORY.
DWORD FatFileSystem::getAttributes(const PathParts& path, DWORD* attributes) {
    FatEntry entry;
    bool isRoot = false;
    if (DWORD error = resolve(path, &entry, &isRoot); error != ERROR_SUCCESS) {
        return error;
    }
    *attributes = WindowsAttributes(entry.attributes);
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::list(const PathParts& directory, std::vector<WIN32_FIND_DATAW>* entries) {
    FatEntry folder;
    bool isRoot = false;
    if (DWORD error = resolve(directory, &folder, &isRoot); error != ERROR_SUCCESS) {
        return error;
    }
    // Listing something that is not a folder fails with ERROR_DIRECTORY.
    if ((folder.attributes & kFatAttrDirectory) == 0) {
        return ERROR_DIRECTORY;
    }
    FatFolder children;
    if (DWORD error = loadFolder(folder, isRoot, &children); error != ERROR_SUCCESS) {
        return error;
    }
    for (const FatEntry& child : children.entries) {
        WIN32_FIND_DATAW data{};
        data.dwFileAttributes = WindowsAttributes(child.attributes);
        data.ftCreationTime = ToFiletime(FatTime(child.createDate, child.createTime));
        // The access field holds only a date, so time 0 gives midnight of that day.
        data.ftLastAccessTime = ToFiletime(FatTime(child.accessDate, 0));
        data.ftLastWriteTime = ToFiletime(FatTime(child.writeDate, child.writeTime));
        // Folders report size 0; the size field of their entry is not used.
        if ((child.attributes & kFatAttrDirectory) == 0) {
            data.nFileSizeLow = child.size;
        }
        // The name is copied into cFileName with its MAX_PATH width.
        CopyName(child.name, data.cFileName, MAX_PATH);
        entries->push_back(data);
    }
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::readBitmap(uint64_t firstByte, uint32_t count, uint8_t* out) {
    std::memset(out, 0, count);
    // Byte n of the bitmap covers the data clusters 8n to 8n+7, counted from 0. A start past the
    // last cluster gives all zeros.
    const uint64_t firstBit = firstByte * 8;
    if (firstBit >= g_.clusterCount) {
        return ERROR_SUCCESS;
    }
    // Bits beyond the last cluster stay 0.
    const uint64_t bits = std::min<uint64_t>(uint64_t{count} * 8, g_.clusterCount - firstBit);
    FatTable table(device_, g_);
    if (DWORD error = table.load(); error != ERROR_SUCCESS) {
        return error;
    }
    for (uint64_t i = 0; i < bits; ++i) {
        // Bit i stands for cluster firstBit + i + 2, because data clusters start at 2, and a
        // nonzero FAT value marks it as used. Example: firstByte 1 puts cluster 10 in bit 0 of
        // out[0].
        const uint32_t cluster = static_cast<uint32_t>(firstBit + i) + 2;
        if (table.next(cluster) != 0) {
            out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
        }
    }
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::nodeChain(FatNode& node, const std::vector<uint32_t>** chain) {
    // The chain is walked once per node and cached in node.chain. Later calls reuse it, and
    // resizeChain and moveClusters replace it.
    if (!node.chain) {
        std::vector<uint32_t> walked;
        // The FAT12/16 root has no chain, so it gets an empty one.
        if (!(node.root && !g_.fat32())) {
            FatTable table(device_, g_);
            if (DWORD error = table.load(); error != ERROR_SUCCESS) {
                return error;
            }
            if (DWORD error = table.chain(node.entry.firstCluster, &walked);
                error != ERROR_SUCCESS) {
                return error;
            }
        }
        node.chain = std::move(walked);
    }
    *chain = &*node.chain;
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::loadFolder(const FatEntry& folder, bool isRoot, FatFolder* out,
                                std::optional<std::u16string>* label) {
    // On FAT12/16 the root is the fixed area of rootBytes after the FATs, read whole as a single
    // unit. Every other folder, the FAT32 root included, is its chain's clusters read in order.
    out->fixedRoot = isRoot && !g_.fat32();
    out->clusters.clear();
    out->entries.clear();
    std::vector<uint64_t> unitOffsets;
    uint32_t unit = g_.clusterBytes;
    if (out->fixedRoot) {
        out->firstCluster = 0;
        out->bytes.resize(g_.rootBytes);
        if (DWORD error =
                device_->read(device_->context, g_.rootOffset, out->bytes.data(), g_.rootBytes);
            error != ERROR_SUCCESS) {
            return error;
        }
        unitOffsets.push_back(g_.rootOffset);
        unit = g_.rootBytes;
    } else {
        // For the root, the first cluster comes from the layout and not from the entry.
        out->firstCluster = isRoot ? g_.rootCluster : folder.firstCluster;
        FatTable table(device_, g_);
        if (DWORD error = table.load(); error != ERROR_SUCCESS) {
            return error;
        }
        if (DWORD error = table.chain(out->firstCluster, &out->clusters); error != ERROR_SUCCESS) {
            return error;
        }
        out->bytes.resize(out->clusters.size() * g_.clusterBytes);
        // An empty chain gives no bytes and therefore no entries.
        if (!out->bytes.empty()) {
            if (DWORD error = readClusters(out->clusters, 0, out->bytes.data(),
                                           static_cast<uint32_t>(out->bytes.size()));
                error != ERROR_SUCCESS) {
                return error;
            }
        }
        for (uint32_t c : out->clusters) {
            unitOffsets.push_back(g_.clusterOffset(c));
        }
    }
    // unitOffsets lists the volume offset of each unit so that DecodeFolder can give every entry
    // its location. A label is only gathered when loading the root.
    DecodeFolder(out->bytes, unitOffsets, unit, g_.fat32(), &out->entries,
                 isRoot ? label : nullptr);
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::resolve(const PathParts& path, FatEntry* entry, bool* isRoot) {
    FatEntry current;
    // The walk starts at the root: a folder at location 0, with the root cluster on FAT32 and
    // cluster 0 on FAT12/16. An empty path returns it unchanged.
    current.attributes = kFatAttrDirectory;
    current.firstCluster = g_.fat32() ? g_.rootCluster : 0;
    current.location = 0;
    *isRoot = true;
    for (size_t i = 0; i < path.size(); ++i) {
        // A path that runs through a file fails with ERROR_PATH_NOT_FOUND.
        if ((current.attributes & kFatAttrDirectory) == 0) {
            return ERROR_PATH_NOT_FOUND;
        }
        FatFolder folder;
        // Each step reads the whole folder from the device; nothing is kept between steps or
        // between calls.
        if (DWORD error = loadFolder(current, *isRoot, &folder); error != ERROR_SUCCESS) {
            return error;
        }
        // Matching ignores case and uses the displayed name, which is the long name when one
        // exists. An entry with a long name is therefore not found by its 8.3 name.
        auto found = std::find_if(
            folder.entries.begin(), folder.entries.end(),
            [&](const FatEntry& e) { return NamesEqualIgnoringCase(e.name, path[i]); });
        if (found == folder.entries.end()) {
            // A missing last component gives ERROR_FILE_NOT_FOUND, and a missing earlier one gives
            // ERROR_PATH_NOT_FOUND.
            return i + 1 == path.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        current = *found;
        *isRoot = false;
    }
    *entry = std::move(current);
    return ERROR_SUCCESS;
}

DWORD FatFileSystem::resolveParent(const PathParts& path, FatEntry* parent, bool* parentIsRoot) {
    // An empty path names the root, which has no parent.
    if (path.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    const PathParts up(path.begin(), path.end() - 1);
    DWORD error = resolve(up, parent, parentIsRoot);
    // A missing parent is reported as ERROR_PATH_NOT_FOUND rather than file-not-found, and so is a
    // parent that turns out to be a file.
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (error == ERROR_SUCCESS && (parent->attributes & kFatAttrDirectory) == 0) {
        return ERROR_PATH_NOT_FOUND;
    }
    return error;
}

std::shared_ptr<FatNode> FatFileSystem::openNode(uint64_t location) {
    // nodes_ holds weak references keyed by entry location. An entry whose node has expired is
    // erased, and nullptr is returned.
    auto it = nodes_.find(location);
    if (it == nodes_.end()) {
        return nullptr;
    }
    auto node = it->second.lock();
    if (!node) {
        nodes_.erase(it);
    }
    return node;
}

std::shared_ptr<FatNode> FatFileSystem::nodeFor(const FatEntry& entry, bool isRoot) {
    // Handles to the same entry share one node, so a size or chain change made through one handle
    // is seen by the others.
    if (auto node = openNode(entry.location)) {
        return node;
    }
    // Nodes of files no handle holds any more are forgotten now and then.
    if (nodes_.size() >= 64) {
        // Pruning runs only once the map holds 64 or more nodes, and it may remove nothing if
        // every node is still held.
        std::erase_if(nodes_, [](const auto& item) { return item.second.expired(); });
    }
    auto node = std::make_shared<FatNode>();
    node->entry = entry;
    node->root = isRoot;
    // The map keeps only a weak reference, so the node lives as long as the returned shared_ptr
    // and its copies.
    nodes_[entry.location] = node;
    return node;
}

DWORD FatFile::information(BY_HANDLE_FILE_INFORMATION* information) {
    const FatEntry& entry = node_->entry;
    information->dwFileAttributes = WindowsAttributes(entry.attributes);
    information->ftCreationTime = ToFiletime(FatTime(entry.createDate, entry.createTime));
    information->ftLastAccessTime = ToFiletime(FatTime(entry.accessDate, 0));
    information->ftLastWriteTime = ToFiletime(FatTime(entry.writeDate, entry.writeTime));
    information->dwVolumeSerialNumber = fs_->serial();
    // Folders report size 0.
    information->nFileSizeLow = isDirectory() ? 0 : entry.size;
    information->nNumberOfLinks = 1;
    // The file index is the entry's volume offset, the same id that lookup returns.
    information->nFileIndexHigh = static_cast<DWORD>(entry.location >> 32);
    information->nFileIndexLow = static_cast<DWORD>(entry.location);
    return ERROR_SUCCESS;
}

DWORD MountFat(const KvBlockDevice* device, bool readOnly, std::unique_ptr<FileSystem>* fs) {
    unsigned char boot[512];
    // The boot sector is the first 512 bytes; a device shorter than that is not recognized.
    if (device->length < sizeof boot) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    if (DWORD error = device->read(device->context, 0, boot, sizeof boot); error != ERROR_SUCCESS) {
        return error;
    }
    FatLayout g;
    g.bytesPerSector = ReadU16(boot + 11);
    g.sectorsPerCluster = boot[13];
    const uint32_t reserved = ReadU16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = ReadU16(boot + 17);
    // The 16-bit counts at offsets 19 and 22 are used when they are nonzero; a 0 there sends the
    // read to the 32-bit fields at 32 and 36.
    const uint32_t total = ReadU16(boot + 19) != 0 ? ReadU16(boot + 19) : ReadU32(boot + 32);
    const uint32_t fatSectors = ReadU16(boot + 22) != 0 ? ReadU16(boot + 22) : ReadU32(boot + 36);
    // The sector must end with 0x55 0xAA, sectors must be a power of two from 512 to 4096 bytes,
    // and the other counts must be nonzero.
    if (boot[510] != 0x55 || boot[511] != 0xAA || !IsPowerOfTwo(g.bytesPerSector) ||
        g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !IsPowerOfTwo(g.sectorsPerCluster) ||
        reserved == 0 || fats == 0 || fatSectors == 0 || total == 0) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    // Root entries take 32 bytes each, rounded up to whole sectors. Example: 512 entries with
    // 512-byte sectors give 32 sectors; on FAT32 the count is 0.
    const uint32_t rootSectors = (rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    const uint64_t firstData =
        static_cast<uint64_t>(reserved) + static_cast<uint64_t>(fats) * fatSectors + rootSectors;
    // The data area must start inside the volume, and the volume may run at most one sector past
    // the end of the device.
    if (firstData >= total ||
        static_cast<uint64_t>(total) * g.bytesPerSector > device->length + g.bytesPerSector) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    g.clusterCount = static_cast<uint32_t>((total - firstData) / g.sectorsPerCluster);
    // The FAT kind follows from the cluster count alone, with the limits 4085 and 65525.
    g.kind = g.clusterCount < 4085    ? KvFileSystemFat12
             : g.clusterCount < 65525 ? KvFileSystemFat16
                                      : KvFileSystemFat32;
    // A fixed root area must exist exactly when the volume is not FAT32.
    if ((g.kind == KvFileSystemFat32) != (rootEntries == 0)) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    // The FAT must hold an entry for every cluster; a FAT is never above 1 GiB.
    const uint64_t fatBytes = uint64_t{fatSectors} * g.bytesPerSector;
    const uint64_t entryBits = g.kind == KvFileSystemFat12   ? 12
                               : g.kind == KvFileSystemFat16 ? 16
                                                             : 32;
    // Example: FAT16 with 60000 clusters needs 60002 entries of 16 bits, which is 120004 bytes, so
    // at least 235 sectors of 512 bytes.
    if (fatBytes > (1ull << 30) || fatBytes * 8 < (uint64_t{g.clusterCount} + 2) * entryBits) {
        return ERROR_UNRECOGNIZED_VOLUME;
    }
    g.clusterBytes = g.bytesPerSector * g.sectorsPerCluster;
    g.fatOffset = static_cast<uint64_t>(reserved) * g.bytesPerSector;
    // The check above keeps the FAT at no more than 1 GiB, so this product fits in 32 bits.
    g.fatBytes = fatSectors * g.bytesPerSector;
    g.fatCount = fats;
    g.rootOffset = g.fatOffset + static_cast<uint64_t>(fats) * g.fatBytes;
    g.rootBytes = rootSectors * g.bytesPerSector;
    g.dataOffset = firstData * g.bytesPerSector;
    if (g.kind == KvFileSystemFat32) {
        g.rootCluster = ReadU32(boot + 44);
        const uint32_t info = ReadU16(boot + 48);
        // An FSInfo sector number is kept only if it is neither 0 nor 0xFFFF and lies within the
        // reserved sectors; otherwise it is set to 0.
        g.fsInfoSector = info != 0 && info != 0xFFFF && info < reserved ? info : 0;
        // On FAT32 the serial and label are read from later offsets than on FAT12/16, because
        // FAT32 boot sectors carry more fields before them.
        g.serial = ReadU32(boot + 67);
        g.bootLabel = TrimmedLatin(boot + 71, 11);
    } else {
        g.serial = ReadU32(boot + 39);
        g.bootLabel = TrimmedLatin(boot + 43, 11);
    }
    *fs = std::make_unique<FatFileSystem>(device, std::move(g), readOnly);
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
