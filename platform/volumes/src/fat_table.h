// The file allocation table of a FAT volume for one operation: its sectors are
// read as they are first needed and changed in memory; commit() writes the
// changed sectors to every copy of the FAT and, on FAT32, keeps the
// free-cluster summary (FSInfo) right.
#pragma once

#include "fat_layout.h"

#include <set>
#include <vector>

namespace kv::volumes {

class FatTable {
public:
    static constexpr uint32_t kEnd = 0xFFFFFFFFu;  // end of a chain, however it is stored

    FatTable(const KvBlockDevice* device, const FatLayout& layout)
        : device_(device), layout_(layout) {}

    DWORD load();
    // The entry of a cluster: the next cluster, 0 for free, kEnd at the end
    // of a chain (and for bad or reserved marks).
    uint32_t next(uint32_t cluster);
    void set(uint32_t cluster, uint32_t value);
    uint32_t freeCount();

    // The clusters of a chain from its first cluster (none for 0).
    DWORD chain(uint32_t first, std::vector<uint32_t>* clusters);
    // Takes `count` free clusters (lowest first, from the allocation hint) and
    // links them after `last` (0: a new chain). ERROR_DISK_FULL, with the
    // table unchanged, when there are not that many.
    DWORD allocate(uint32_t count, uint32_t last, std::vector<uint32_t>* clusters);
    // Frees a chain from `first` on.
    void freeChain(uint32_t first);

    // Writes the changes to every FAT copy and the FSInfo sector.
    DWORD commit();

private:
    bool isFree(uint32_t cluster) { return next(cluster) == 0; }
    // Reads the sectors holding bytes [at, at + width) of the FAT, once.
    bool ensure(size_t at, size_t width);

    const KvBlockDevice* device_;
    const FatLayout& layout_;
    std::vector<unsigned char> bytes_;
    std::vector<bool> loaded_;  // per sector
    DWORD readError_ = ERROR_SUCCESS;
    int64_t freeChange_ = 0;  // clusters freed minus clusters taken
    std::set<uint32_t> dirtySectors_;
    uint32_t hint_ = 2;
};

}  // namespace kv::volumes
