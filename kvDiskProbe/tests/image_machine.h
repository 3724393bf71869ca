// A small machine for the cluster, block and defragmenter tests: volumes of
// disk images mounted with the platform's volume library (NTFS through
// libntfs-3g, FAT read only), answered through the probe's VolumeIo seam with
// drive letters, device paths and handles as the platform gives them.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <kv/volumes.h>

#include "volume_io.h"

namespace kvprobe::test {

class ImageMachine final : public DefragIo {
public:
    ImageMachine();
    ~ImageMachine() override;
    ImageMachine(const ImageMachine&) = delete;
    ImageMachine& operator=(const ImageMachine&) = delete;

    // Mounts the window [offset, offset + length) of an image as drive letter;
    // the image itself is "\\.\PhysicalDrive<n>", n counting the volumes
    // added. False when it fails.
    bool AddVolume(char16_t letter, const std::string& image, uint64_t offset, uint64_t length,
                   bool removable = false, bool readOnly = false);
    // Takes a snapshot of a volume: "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>",
    // read only, with a file-system view of its own. Returns n, 0 on failure.
    int AddSnapshot(char16_t letter);
    // Reads of the volume's device that touch [offset, offset + length) fail
    // with a CRC error, as a bad sector does.
    void AddBadRange(char16_t letter, uint64_t offset, uint64_t length);
    KvVolume* Volume(char16_t letter);
    // Writes every change of the volumes to their images.
    void FlushAll();
    size_t OpenHandleCount();

    HANDLE Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags) override;
    void Close(HANDLE handle) override;
    DWORD Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                  DWORD outputSize, DWORD* returned) override;
    bool Seek(HANDLE handle, INT64 offset) override;
    bool Read(HANDLE handle, void* buffer, DWORD length, DWORD* done) override;
    void Flush(HANDLE handle) override;
    UINT32 VolumeGeometry(const WCHAR* volumeDevice, UINT32* clusterSize, UINT32* totalClusters,
                          UINT64* dataOffset) override;

    HANDLE FindFirst(const WCHAR* pattern, WIN32_FIND_DATAW* data) override;
    bool FindNext(HANDLE find, WIN32_FIND_DATAW* data) override;
    void FindClose(HANDLE find) override;
    DWORD FileAttributes(const WCHAR* path) override;
    bool VolumePathName(const WCHAR* path, WCHAR* out, DWORD size) override;
    bool VolumeNameForMountPoint(const WCHAR* mountPoint, WCHAR* out, DWORD size) override;
    DWORD LogicalDriveStrings(DWORD size, WCHAR* buffer) override;
    UINT DriveType(const WCHAR* root) override;
    bool VolumeFlags(const WCHAR* root, DWORD* flags) override;
    void EnableBackupPrivilege() override {}
    UINT64 NowMilliseconds() override;
    void SleepMilliseconds(DWORD milliseconds) override;
    UINT64 NowFileTime() override;

    struct Drive;

private:
    struct Entry {
        enum Kind { kVolume, kFile, kDisk, kFind } kind;
        Drive* drive = nullptr;
        KvFile* file = nullptr;
        KvFind* find = nullptr;
        int diskFd = -1;
        uint64_t position = 0;
    };
    Drive* DriveOfPath(const WCHAR* path, const WCHAR** rest);
    HANDLE AddEntry(const Entry& entry);
    Entry* Find(HANDLE handle);
    static KvFile* ResolveFile(void* context, HANDLE handle);
    static KvVolume* ResolveVolume(void* context, HANDLE handle);

    std::recursive_mutex lock_;
    std::vector<Drive*> drives_;
    std::map<uintptr_t, Entry> handles_;
    uintptr_t nextHandle_ = 0x1000;
    int snapshots_ = 0;
};

// A file's whole content through the volume library; empty when it fails.
std::vector<unsigned char> ReadVolumeFile(KvVolume* volume, const std::u16string& path);
bool WriteVolumeFile(KvVolume* volume, const std::u16string& path,
                     const std::vector<unsigned char>& bytes);
std::vector<unsigned char> PatternBytes(size_t length, unsigned seed);

// Builders: a disk image with one partition at 1 MiB, formatted with the
// system's tools; each returns false when a tool failed.
bool MakeNtfsDiskImage(const std::string& image, uint64_t megabytes, uint32_t clusterSize);
bool MakeFat32DiskImage(const std::string& image, uint64_t megabytes);
constexpr uint64_t kPartitionOffset = 1024 * 1024;

}  // namespace kvprobe::test
