/*
 * Finds and reads the used 64 KB blocks of an NTFS image. The constructor opens the image as a
 * device and mounts it read-only. It then reads the cluster size and fetches the whole cluster
 * bitmap in pieces. From the bitmap it lists the blocks holding at least one used cluster and
 * counts the used clusters. Read and ReadWith fill one block, zeroing it and then reading each run
 * of used clusters. Every failure exits the program through Fail, and the destructor unmounts the
 * volume before closing the device.
 */
#include "used_blocks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::bench {

namespace {

// The failing step and its error code go to stderr, and the program exits with status 1.
[[noreturn]] void Fail(const char* what, DWORD error) {
    std::fprintf(stderr, "used blocks: %s failed (%u)\n", what, static_cast<unsigned>(error));
    std::exit(1);
}

// The whole cluster bitmap, asked in pieces as a caller of the control code does.
std::vector<uint8_t> VolumeBitmap(KvVolume* volume, uint64_t* clusterCount) {
    std::vector<uint8_t> bits;
    // Each call asks for at most 1 MiB of header plus bitmap bytes.
    std::vector<uint8_t> output(1 << 20);
    int64_t start = 0;
    for (;;) {
        STARTING_LCN_INPUT_BUFFER input{};
        input.StartingLcn.QuadPart = start;
        DWORD returned = 0;
        const DWORD error =
            KvVolumeControl(volume, nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                            output.data(), static_cast<DWORD>(output.size()), &returned, nullptr);
        // ERROR_MORE_DATA means the reply holds only part of the bitmap; the loop asks again from
        // the next cluster.
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
            Fail("FSCTL_GET_VOLUME_BITMAP", error);
        VOLUME_BITMAP_BUFFER head;
        // The first 16 bytes are the two 8-byte fields StartingLcn and BitmapSize; the bitmap
        // bytes follow them.
        std::memcpy(&head, output.data(), 16);
        // The total cluster count is taken from the first reply only.
        if (start == 0)
            *clusterCount = static_cast<uint64_t>(head.BitmapSize.QuadPart);
        bits.insert(bits.end(), output.begin() + 16, output.begin() + returned);
        if (error == ERROR_SUCCESS)
            return bits;
        // Each bitmap byte covers 8 clusters; a full 1 MiB reply advances the start by (1048576 -
        // 16) × 8 = 8,388,480 clusters.
        start += static_cast<int64_t>(returned - 16) * 8;
    }
}

}  // namespace

UsedBlocks::UsedBlocks(const std::string& imagePath, uint64_t imageBytes) {
    DWORD error = KvImageDeviceOpen(imagePath.c_str(), 0, imageBytes, TRUE, &device_);
    if (error != ERROR_SUCCESS)
        Fail("opening the image", error);
    error = KvVolumeMount(KvImageDeviceBlockDevice(device_), KV_MOUNT_READ_ONLY, &volume_);
    if (error != ERROR_SUCCESS)
        Fail("mounting the image", error);
    KvVolumeSpace space{};
    error = KvVolumeGetSpace(volume_, &space);
    if (error != ERROR_SUCCESS)
        Fail("reading the cluster size", error);
    // Example: 512-byte sectors × 8 sectors per cluster give 4096-byte clusters, so 16 clusters
    // per block.
    clusterSize_ = static_cast<uint64_t>(space.bytesPerSector) * space.sectorsPerCluster;
    // A block must hold a whole number of clusters, or block and cluster boundaries would not line
    // up.
    if (clusterSize_ == 0 || kImageBlock % clusterSize_ != 0)
        Fail("a cluster size that divides 64 KB", 0);
    bitmap_ = VolumeBitmap(volume_, &clusterCount_);

    const uint64_t perBlock = kImageBlock / clusterSize_;
    // The last block may be partial; the inner loop stops at the cluster count.
    for (uint64_t block = 0; block * perBlock < clusterCount_; ++block) {
        uint64_t used = 0;
        for (uint64_t c = block * perBlock; c < (block + 1) * perBlock && c < clusterCount_; ++c)
            used += ClusterUsed(c);
        // Blocks are visited upward, so blocks_ stays in ascending order.
        if (used != 0)
            blocks_.push_back(block);
        usedClusters_ += used;
    }
}

UsedBlocks::~UsedBlocks() {
    // The volume is mounted on the device's block device, so it is unmounted before the device is
    // closed.
    KvVolumeUnmount(volume_);
    KvImageDeviceClose(device_);
}

bool UsedBlocks::ClusterUsed(uint64_t cluster) const {
    // Bits are taken lowest first: cluster 10 is bit 2 of byte 1. Clusters past the count read as
    // unused, so the tail of a partial last block stays zero.
    return cluster < clusterCount_ && (bitmap_[cluster / 8] >> (cluster % 8)) & 1;
}

void UsedBlocks::Read(size_t index, unsigned char* buffer) const {
    const KvBlockDevice* device = KvImageDeviceBlockDevice(device_);
    // A failed device read ends the program instead of returning a partly filled block.
    ReadWith(index, buffer, [device](uint64_t offset, unsigned char* into, uint32_t length) {
        const DWORD error = device->read(device->context, offset, into, length);
        if (error != ERROR_SUCCESS)
            Fail("reading a block", error);
    });
}

void UsedBlocks::ReadWith(size_t index, unsigned char* buffer, const RunReader& read) const {
    const uint64_t perBlock = kImageBlock / clusterSize_;
    const uint64_t first = blocks_[index] * perBlock;
    // Zeroing first makes every unused cluster read as zeros in the returned block.
    std::memset(buffer, 0, kImageBlock);
    // One read per run of used clusters inside the block.
    for (uint64_t c = 0; c < perBlock;) {
        if (!ClusterUsed(first + c)) {
            ++c;
            continue;
        }
        // Example: with 16 clusters per block and clusters 2 to 5 used, one read covers 4 clusters
        // starting at byte (first + 2) × clusterSize.
        uint64_t end = c + 1;
        while (end < perBlock && ClusterUsed(first + end))
            ++end;
        read((first + c) * clusterSize_, buffer + c * clusterSize_,
             static_cast<uint32_t>((end - c) * clusterSize_));
        c = end;
    }
}

}  // namespace kv::bench
