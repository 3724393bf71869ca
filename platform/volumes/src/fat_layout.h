// Where a FAT volume keeps its parts, as read from its boot sector.
#pragma once

#include <kv/volumes.h>

#include <cstdint>
#include <string>

namespace kv::volumes {

struct FatLayout {
    KvFileSystemKind kind = KvFileSystemRaw;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t clusterBytes = 0;
    uint64_t fatOffset = 0;   // bytes to the first FAT
    uint32_t fatBytes = 0;    // bytes of one FAT
    uint32_t fatCount = 0;    // copies of the FAT, one after the other
    uint64_t rootOffset = 0;  // FAT12/16: the fixed root folder
    uint32_t rootBytes = 0;
    uint32_t rootCluster = 0;   // FAT32
    uint32_t fsInfoSector = 0;  // FAT32: the free-cluster summary (0 when none)
    uint64_t dataOffset = 0;    // bytes to cluster 2
    uint32_t clusterCount = 0;
    uint32_t serial = 0;
    std::u16string bootLabel;

    uint64_t clusterOffset(uint32_t cluster) const {
        return dataOffset + static_cast<uint64_t>(cluster - 2) * clusterBytes;
    }
    bool fat32() const { return kind == KvFileSystemFat32; }
};

}  // namespace kv::volumes
