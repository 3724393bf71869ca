// Disk images for the tests, made with the system's own tools (sfdisk, mkntfs,
// mkfs.vfat) in a temporary folder of the test's own, and independent readers
// (ntfs-3g's tools) to check what the layer wrote.
#pragma once

#include <kv/volumes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::volumes::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// Runs a shell command; returns its exit status and collects its standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);

struct Partition {
    std::string image;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A sparse disk image with one MBR partition of `megabytes` MiB starting at
// 1 MiB, formatted NTFS with 4 KiB clusters.
Partition MakeNtfsDisk(const TempFolder& folder, uint64_t megabytes);
// A bare NTFS partition image of `bytes` bytes with the given cluster size.
Partition MakeNtfsPartition(const TempFolder& folder, uint64_t bytes, uint32_t clusterSize);
// A sparse disk image with one FAT32 partition of `megabytes` MiB at 1 MiB.
Partition MakeFatDisk(const TempFolder& folder, uint64_t megabytes, int fatBits);

// Copies the partition out of its disk image (for the ntfs-3g tools).
std::string ExtractPartition(const TempFolder& folder, const Partition& partition);

std::vector<unsigned char> ReadImage(const std::string& image, uint64_t offset, size_t length);
std::vector<unsigned char> Pattern(size_t length, unsigned seed);

// An image device and the volume mounted on it.
class MountedVolume {
public:
    explicit MountedVolume(const Partition& partition, DWORD flags = 0);
    ~MountedVolume();
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;
    KvVolume* get() const { return volume_; }
    DWORD mountResult() const { return result_; }
    void unmount();

private:
    KvImageDevice* device_ = nullptr;
    KvVolume* volume_ = nullptr;
    DWORD result_ = ERROR_SUCCESS;
};

// Writes a whole file through the layer (CREATE_ALWAYS).
DWORD WriteWholeFile(KvVolume* volume, const std::u16string& path,
                     const std::vector<unsigned char>& bytes);
DWORD ReadWholeFile(KvVolume* volume, const std::u16string& path,
                    std::vector<unsigned char>* bytes);

struct ExtentRun {
    int64_t startVcn;
    int64_t nextVcn;
    int64_t lcn;
};
// All extents of an open file, asked one extent per call as callers do.
DWORD RetrievalPointers(KvVolume* volume, KvFile* file, std::vector<ExtentRun>* runs);
// The whole volume bitmap, asked in chunks of `outputSize` bytes; counts the calls.
DWORD VolumeBitmap(KvVolume* volume, DWORD outputSize, std::vector<uint8_t>* bits,
                   uint64_t* clusterCount, int* calls);

}  // namespace kv::volumes::test
