// Moving a file's clusters (FSCTL_MOVE_FILE): the data is copied cluster for
// cluster through the block device to free target clusters, the targets are
// marked in use, the runlist is rewritten, and only then are the old clusters
// given back. Crashing in between loses no data: until the new mapping pairs
// are written the file still names its old, untouched clusters.
#include "ntfs_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv::volumes {

using namespace ntfs3g;

namespace {

// Closes the attribute when the scope ends, so every early return below still releases it.
struct AttrCloser {
    ntfs_attr* na;
    ~AttrCloser() {
        if (na != nullptr) {
            ntfs_attr_close(na);
        }
    }
};

// A stretch of source clusters: the first LCN and a length in clusters.
struct Piece {
    int64_t lcn;
    int64_t length;
};

// Reads only the bitmap bytes that cover the range; cluster c is bit c%8 of byte c/8. For example,
// lcn 10 and count 10 read bytes 1 and 2.
bool TargetIsFree(ntfs_volume* vol, int64_t lcn, int64_t count, DWORD* error) {
    const int64_t firstByte = lcn / 8;
    const int64_t lastByte = (lcn + count - 1) / 8;
    std::vector<uint8_t> bits(static_cast<size_t>(lastByte - firstByte + 1));
    if (ntfs_attr_pread(vol->lcnbmp_na, firstByte, static_cast<s64>(bits.size()), bits.data()) !=
        static_cast<s64>(bits.size())) {
        *error = ErrorFromNtfs(errno);
        return false;
    }
    for (int64_t c = lcn; c < lcn + count; ++c) {
        // A cluster already in use makes the whole target range unusable, reported as
        // ERROR_ACCESS_DENIED.
        if ((bits[static_cast<size_t>(c / 8 - firstByte)] >> (c % 8)) & 1) {
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
    }
    return true;
}

// Writes the pieces one after another to consecutive clusters from target, in the order given. It
// copies at most 256 clusters at a time, so a 600-cluster piece goes as 256, 256 and 88.
DWORD CopyClusters(ntfs_volume* vol, const std::vector<Piece>& pieces, int64_t target) {
    const int64_t chunk = 256;
    std::vector<unsigned char> buffer(static_cast<size_t>(chunk) * vol->cluster_size);
    int64_t to = target;
    for (const Piece& piece : pieces) {
        for (int64_t done = 0; done < piece.length; done += chunk) {
            const int64_t n = piece.length - done < chunk ? piece.length - done : chunk;
            // The cluster count is turned into bytes by shifting with the cluster size's bit
            // count; the same shift gives the byte offsets below.
            const s64 bytes = n << vol->cluster_size_bits;
            if (ntfs_pread(vol->dev, (piece.lcn + done) << vol->cluster_size_bits, bytes,
                           buffer.data()) != bytes) {
                return ERROR_READ_FAULT;
            }
            if (ntfs_pwrite(vol->dev, (to + done) << vol->cluster_size_bits, bytes,
                            buffer.data()) != bytes) {
                return ERROR_WRITE_FAULT;
            }
        }
        to += piece.length;
    }
    return ERROR_SUCCESS;
}

// The runlist with [vcn, vcn + count) replaced by one run at lcn, neighbours merged.
runlist_element* Remap(const runlist_element* rl, int64_t vcn, int64_t lcn, int64_t count) {
    // The result is built in a vector, then copied into a heap array with the terminator at the
    // end.
    std::vector<runlist_element> out;
    // Empty runs are dropped. Two holes in a row, or real runs that follow each other on disk, are
    // merged into one run.
    auto append = [&out](runlist_element run) {
        if (run.length == 0) {
            return;
        }
        if (!out.empty()) {
            runlist_element& last = out.back();
            const bool bothHoles = last.lcn == LCN_HOLE && run.lcn == LCN_HOLE;
            const bool adjacent =
                last.lcn >= 0 && run.lcn >= 0 && last.lcn + last.length == run.lcn;
            if (bothHoles || adjacent) {
                last.length += run.length;
                return;
            }
        }
        out.push_back(run);
    };
    // Runs outside [vcn, end) are kept as they are, and overlapping runs are cut. Example: [0,100)
    // at 1000 and [100,150) at 5000, with vcn 50, count 60 and lcn 9000, give {0,1000,50},
    // {50,9000,60} and {110,5010,40}.
    const int64_t end = vcn + count;
    bool placed = false;
    const runlist_element* r = rl;
    for (; r->length != 0; ++r) {
        const int64_t runEnd = r->vcn + r->length;
        if (runEnd <= vcn || r->vcn >= end) {
            // The new run goes in before the first run past the range, which keeps the output
            // ordered by VCN.
            if (r->vcn >= end && !placed) {
                append(runlist_element{vcn, lcn, count});
                placed = true;
            }
            append(*r);
            continue;
        }
        if (r->vcn < vcn) {
            append(runlist_element{r->vcn, r->lcn, vcn - r->vcn});
        }
        if (!placed) {
            append(runlist_element{vcn, lcn, count});
            placed = true;
        }
        if (runEnd > end) {
            const int64_t skip = end - r->vcn;
            // The tail of a hole stays a hole. The tail of a real run starts skip clusters further
            // into it.
            append(runlist_element{end, r->lcn < 0 ? r->lcn : r->lcn + skip, runEnd - end});
        }
    }
    // If the range lies past every run, the new run is appended last.
    if (!placed) {
        append(runlist_element{vcn, lcn, count});
    }
    out.push_back(*r);  // the terminator
    // Allocated with malloc so that it can later be released with std::free, like the runlist it
    // replaces. A null result makes the caller undo the bitmap change.
    auto* copy = static_cast<runlist_element*>(std::malloc(out.size() * sizeof(runlist_element)));
    if (copy != nullptr) {
        std::memcpy(copy, out.data(), out.size() * sizeof(runlist_element));
    }
    return copy;
}

}  // namespace

// Checks the file and the range, copies the data, claims the target clusters, rewrites and syncs
// the mapping, and only then frees the old clusters.
DWORD NtfsFileSystem::moveClusters(FileObject* file, uint64_t vcn, uint64_t lcn, uint32_t count) {
    auto* ntfsFile = dynamic_cast<NtfsFile*>(file);
    if (ntfsFile == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ntfs_inode* ni = ntfsFile->inode();
    // The metadata files stay where the format put them.
    if (ni->mft_no < FILE_first_user) {
        return ERROR_ACCESS_DENIED;
    }
    AttrCloser na{ntfsFile->openStream()};
    // Resident data has no clusters to move.
    if (na.na == nullptr || !NAttrNonResident(na.na)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (NAttrCompressed(na.na) || NAttrEncrypted(na.na)) {
        return ERROR_ACCESS_DENIED;
    }
    if (ntfs_attr_map_whole_runlist(na.na) != 0) {
        return ErrorFromNtfs(errno);
    }
    const int64_t first = static_cast<int64_t>(vcn);
    const int64_t target = static_cast<int64_t>(lcn);
    const int64_t n = count;
    // The target range must end within the volume.
    if (target + n > vol_->nr_clusters) {
        return ERROR_INVALID_PARAMETER;
    }
    // The clusters to move, in file order; every one must lie on the volume.
    std::vector<Piece> pieces;
    int64_t covered = 0;
    // Collects the source clusters of [vcn, vcn + count) in file order. A hole in the range is
    // refused, and covered must equal count, so every VCN of the range is mapped.
    for (const runlist_element* r = na.na->rl; r->length != 0; ++r) {
        const int64_t from = r->vcn > first ? r->vcn : first;
        const int64_t to = r->vcn + r->length < first + n ? r->vcn + r->length : first + n;
        if (from >= to) {
            continue;
        }
        if (r->lcn < 0) {
            return ERROR_INVALID_PARAMETER;
        }
        pieces.push_back(Piece{r->lcn + (from - r->vcn), to - from});
        covered += to - from;
    }
    if (covered != n) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD error = ERROR_SUCCESS;
    // Nothing has been changed yet, so a failure here or in the copy leaves the volume as it was.
    if (!TargetIsFree(vol_, target, n, &error)) {
        return error;
    }
    if (error = CopyClusters(vol_, pieces, target); error != ERROR_SUCCESS) {
        return error;
    }
    // The targets are marked in use before the runlist points at them.
    if (ntfs_bitmap_set_run(vol_->lcnbmp_na, target, n) != 0) {
        return ErrorFromNtfs(errno);
    }
    runlist_element* remapped = Remap(na.na->rl, first, target, n);
    if (remapped == nullptr) {
        ntfs_bitmap_clear_run(vol_->lcnbmp_na, target, n);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The new runlist replaces the old one and is marked dirty, so that
    // ntfs_attr_update_mapping_pairs writes it into the record.
    std::free(na.na->rl);
    na.na->rl = remapped;
    NAttrSetRunlistDirty(na.na);
    if (ntfs_attr_update_mapping_pairs(na.na, 0) != 0 || ntfs_inode_sync(ni) != 0) {
        return ErrorFromNtfs(errno);
    }
    // The old clusters are given back only after the new mapping is synced.
    for (const Piece& piece : pieces) {
        if (ntfs_bitmap_clear_run(vol_->lcnbmp_na, piece.lcn, piece.length) != 0) {
            return ErrorFromNtfs(errno);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace kv::volumes
