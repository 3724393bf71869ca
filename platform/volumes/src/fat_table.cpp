/*
 * Keeps one FAT volume's allocation table in memory for a single operation. load() sizes the
 * buffer, and every later access goes through ensure(), which reads missing sectors of the first
 * FAT copy on demand. next() and set() decode and encode 12-, 16- and 28-bit entries in place, and
 * set() records each touched sector and the net change in free clusters. chain(), allocate() and
 * freeChain() are built on those two, and commit() copies the dirty sectors to every FAT copy and,
 * on FAT32, updates the FSInfo free count and hint.
 */
#include "fat_table.h"

#include "fat_entries.h"

#include <algorithm>

namespace kv::volumes {

DWORD FatTable::load() {
    // All bytes start zeroed and every sector unloaded; load() must run before any other call,
    // since next() and set() index bytes_ directly.
    bytes_.assign(layout_.fatBytes, 0);
    loaded_.assign(layout_.fatBytes / layout_.bytesPerSector, false);
    dirtySectors_.clear();
    freeChange_ = 0;
    // The first sector answers whether the device can be read at all.
    return ensure(0, 1) ? ERROR_SUCCESS : readError_;
}

bool FatTable::ensure(size_t at, size_t width) {
    const size_t sector = layout_.bytesPerSector;
    const size_t first = at / sector;
    // The last sector touched, clamped to the table: with 512-byte sectors, at 510 and width 4
    // give sectors 0 and 1.
    const size_t last = std::min((at + width - 1) / sector, loaded_.size() - 1);
    for (size_t s = first; s <= last; ++s) {
        if (loaded_[s]) {
            continue;
        }
        // Read on from here up to 64 KiB at once: chains and scans go forward.
        size_t end = s + 1;
        // The run stops at the first sector already in memory, so nothing is read twice; with
        // 512-byte sectors one read covers at most 128 sectors.
        while (end < loaded_.size() && !loaded_[end] && (end - s) * sector < 64 * 1024) {
            ++end;
        }
        if (DWORD error =
                device_->read(device_->context, layout_.fatOffset + s * sector, &bytes_[s * sector],
                              static_cast<uint32_t>((end - s) * sector));
            error != ERROR_SUCCESS) {
            readError_ = error;
            return false;
        }
        for (size_t i = s; i < end; ++i) {
            loaded_[i] = true;
        }
    }
    return true;
}

uint32_t FatTable::next(uint32_t cluster) {
    uint32_t value = 0;
    uint32_t endMark = 0;
    if (layout_.kind == KvFileSystemFat12) {
        // A FAT12 entry is 12 bits at byte cluster * 1.5: cluster 5 starts at byte 7 and, being
        // odd, takes the high 12 bits of that 16-bit pair, while cluster 4 at byte 6 takes the low
        // 12.
        const size_t at = cluster + cluster / 2;
        if (at + 1 >= bytes_.size() || !ensure(at, 2)) {
            return kEnd;
        }
        const uint16_t pair = ReadU16(&bytes_[at]);
        value = (cluster & 1) ? pair >> 4 : pair & 0x0FFFu;
        endMark = 0x0FF7;
    } else if (layout_.kind == KvFileSystemFat16) {
        if (cluster * 2u + 1 >= bytes_.size() || !ensure(cluster * 2u, 2)) {
            return kEnd;
        }
        value = ReadU16(&bytes_[cluster * 2u]);
        endMark = 0xFFF7;
    } else {
        if (cluster * 4u + 3 >= bytes_.size() || !ensure(cluster * 4u, 4)) {
            return kEnd;
        }
        value = ReadU32(&bytes_[cluster * 4u]) & 0x0FFFFFFFu;
        endMark = 0x0FFFFFF7;
    }
    // Bad-cluster marks count as used and end nothing useful.
    return value >= endMark ? kEnd : value;
}

void FatTable::set(uint32_t cluster, uint32_t value) {
    // The free count moves only when an entry crosses between free and used: taking a free cluster
    // counts -1 and freeing a used one +1. isFree() also loads the entry's sectors before they are
    // changed below.
    const bool wasFree = isFree(cluster);
    if (wasFree != (value == 0)) {
        freeChange_ += wasFree ? -1 : 1;
    }
    size_t at = 0;
    size_t width = 0;
    if (layout_.kind == KvFileSystemFat12) {
        at = cluster + cluster / 2;
        width = 2;
        const uint16_t stored = static_cast<uint16_t>(value == kEnd ? 0x0FFF : value & 0x0FFF);
        uint16_t pair = ReadU16(&bytes_[at]);
        pair = (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | (stored << 4))
                             : static_cast<uint16_t>((pair & 0xF000) | stored);
        bytes_[at] = static_cast<unsigned char>(pair);
        bytes_[at + 1] = static_cast<unsigned char>(pair >> 8);
    } else if (layout_.kind == KvFileSystemFat16) {
        at = cluster * 2u;
        width = 2;
        const uint16_t stored = static_cast<uint16_t>(value == kEnd ? 0xFFFF : value);
        bytes_[at] = static_cast<unsigned char>(stored);
        bytes_[at + 1] = static_cast<unsigned char>(stored >> 8);
    } else {
        at = cluster * 4u;
        width = 4;
        // The top four bits are reserved and kept.
        const uint32_t stored = (ReadU32(&bytes_[at]) & 0xF0000000u) |
                                (value == kEnd ? 0x0FFFFFFFu : value & 0x0FFFFFFFu);
        for (size_t i = 0; i < 4; ++i) {
            bytes_[at + i] = static_cast<unsigned char>(stored >> (8 * i));
        }
    }
    // Both the first and the last sector of the entry are marked, because a FAT12 entry can
    // straddle a sector boundary, as at bytes 511 and 512.
    dirtySectors_.insert(static_cast<uint32_t>(at / layout_.bytesPerSector));
    dirtySectors_.insert(static_cast<uint32_t>((at + width - 1) / layout_.bytesPerSector));
}

uint32_t FatTable::freeCount() {
    uint32_t free = 0;
    for (uint32_t c = 2; c < layout_.clusterCount + 2; ++c) {
        free += isFree(c);
    }
    return free;
}

DWORD FatTable::chain(uint32_t first, std::vector<uint32_t>* clusters) {
    clusters->clear();
    uint32_t c = first;
    while (c >= 2 && c < layout_.clusterCount + 2) {
        // More entries than there are clusters can only come from a cycle.
        if (clusters->size() > layout_.clusterCount) {
            return ERROR_FILE_CORRUPT;  // a loop in the FAT
        }
        clusters->push_back(c);
        c = next(c);
    }
    // ERROR_SUCCESS unless a read failed, in which case the list holds the clusters reached before
    // it.
    return readError_;
}

DWORD FatTable::allocate(uint32_t count, uint32_t last, std::vector<uint32_t>* clusters) {
    clusters->clear();
    if (count == 0) {
        return ERROR_SUCCESS;
    }
    const uint32_t end = layout_.clusterCount + 2;
    // Near the chain's end first, so that files grow in one piece.
    const uint32_t start = last >= 2 && last + 1 < end ? last + 1 : std::max<uint32_t>(hint_, 2);
    for (uint32_t step = 0; step < layout_.clusterCount && clusters->size() < count; ++step) {
        const uint32_t c = 2 + (start - 2 + step) % layout_.clusterCount;
        if (isFree(c)) {
            clusters->push_back(c);
        }
    }
    // Nothing is linked until enough free clusters are found, so a failure leaves the table as it
    // was; a read error recorded by ensure() also fails here.
    if (readError_ != ERROR_SUCCESS || clusters->size() < count) {
        clusters->clear();
        return readError_ != ERROR_SUCCESS ? readError_ : ERROR_DISK_FULL;
    }
    uint32_t previous = last;
    for (uint32_t c : *clusters) {
        if (previous >= 2) {
            set(previous, c);
        }
        previous = c;
    }
    set(previous, kEnd);
    hint_ = previous + 1 < end ? previous + 1 : 2;
    return ERROR_SUCCESS;
}

void FatTable::freeChain(uint32_t first) {
    std::vector<uint32_t> clusters;
    // A chain that cannot be read in full frees nothing.
    if (chain(first, &clusters) != ERROR_SUCCESS) {
        return;
    }
    for (uint32_t c : clusters) {
        set(c, 0);
    }
}

DWORD FatTable::commit() {
    const uint32_t sector = layout_.bytesPerSector;
    for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
        const uint64_t base = layout_.fatOffset + uint64_t{copy} * layout_.fatBytes;
        for (uint32_t s : dirtySectors_) {
            if (DWORD error = device_->write(device_->context, base + uint64_t{s} * sector,
                                             &bytes_[size_t{s} * sector], sector);
                error != ERROR_SUCCESS) {
                // dirtySectors_ is kept on failure, so a later commit writes the same sectors
                // again.
                return error;
            }
        }
    }
    const bool changed = !dirtySectors_.empty();
    dirtySectors_.clear();
    // FSInfo is touched only when something changed on a FAT32 volume that has an FSInfo sector.
    if (!changed || !layout_.fat32() || layout_.fsInfoSector == 0) {
        return ERROR_SUCCESS;
    }
    std::vector<unsigned char> info(sector);
    const uint64_t at = uint64_t{layout_.fsInfoSector} * sector;
    if (DWORD error = device_->read(device_->context, at, info.data(), sector);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Both FSInfo signatures must match before offsets 488 (free count) and 492 (next-free hint)
    // are used.
    if (ReadU32(&info[0]) != 0x41615252u || ReadU32(&info[484]) != 0x61417272u) {
        return ERROR_SUCCESS;  // no valid FSInfo: nothing to keep
    }
    // The summary moves by what this table changed; one that was never
    // counted (or is out of range) is counted now.
    const uint32_t stored = ReadU32(&info[488]);
    // Example: stored 500 and freeChange_ -3 give 497; a stored value above clusterCount, or a
    // result outside 0 to clusterCount, forces a full recount.
    const uint32_t free = stored <= layout_.clusterCount &&
                                  static_cast<int64_t>(stored) + freeChange_ >= 0 &&
                                  static_cast<int64_t>(stored) + freeChange_ <= layout_.clusterCount
                              ? static_cast<uint32_t>(static_cast<int64_t>(stored) + freeChange_)
                              : freeCount();
    freeChange_ = 0;
    for (size_t i = 0; i < 4; ++i) {
        info[488 + i] = static_cast<unsigned char>(free >> (8 * i));
        info[492 + i] = static_cast<unsigned char>(hint_ >> (8 * i));
    }
    return device_->write(device_->context, at, info.data(), sector);
}

}  // namespace kv::volumes
