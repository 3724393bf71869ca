// The used 64 KB blocks of an NTFS image, found and read as a full backup finds
// and reads them: the cluster bitmap from the mounted volume (platform/volumes),
// then for each block that holds a used cluster, its used clusters read from the
// volume's device and the rest of the block left zero.
#pragma once

#include <kv/block_device.h>
#include <kv/volumes.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::bench {

inline constexpr size_t kImageBlock = 65536;

class UsedBlocks {
public:
    UsedBlocks(const std::string& imagePath, uint64_t imageBytes);
    ~UsedBlocks();
    UsedBlocks(const UsedBlocks&) = delete;
    UsedBlocks& operator=(const UsedBlocks&) = delete;

    size_t Count() const { return blocks_.size(); }
    uint64_t UsedClusterBytes() const { return usedClusters_ * clusterSize_; }
    // The volume's block number (from 0) of used block `index`.
    uint64_t BlockNumber(size_t index) const { return blocks_[index]; }
    uint64_t ClusterCount() const { return clusterCount_; }
    // Reads used block `index` (0 .. Count()-1) into 65,536 bytes at `buffer`.
    void Read(size_t index, unsigned char* buffer) const;
    // Reads a run of used clusters: `length` bytes at byte `offset` of the volume.
    using RunReader = std::function<void(uint64_t offset, unsigned char* into, uint32_t length)>;
    // The same, each run of used clusters read by `read` (e.g. from another device).
    void ReadWith(size_t index, unsigned char* buffer, const RunReader& read) const;

private:
    bool ClusterUsed(uint64_t cluster) const;

    KvImageDevice* device_ = nullptr;
    KvVolume* volume_ = nullptr;
    uint64_t clusterSize_ = 0;
    uint64_t clusterCount_ = 0;
    uint64_t usedClusters_ = 0;
    std::vector<uint8_t> bitmap_;
    std::vector<uint64_t> blocks_;  // block numbers of the used blocks, in order
};

}  // namespace kv::bench
