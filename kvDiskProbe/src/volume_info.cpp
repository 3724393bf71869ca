// Space, identity and FAT data-area offset of a mounted volume.
#include <string.h>

#include <win32/windows.h>

#include <kvDiskProbe.h>

#include "device_handle.h"

#include "boot_sector.h"
#include "data_area_units.h"
#include "disk_reader.h"

using namespace kvprobe;

namespace {

template <typename T>
void Clear(T* value) {
    if (value != nullptr) {
        *value = 0;
    }
}

}  // namespace

// Finds the disk under the volume from the volume's first extent, reads that extent's first sector
// from the physical disk, and passes it to FatDataAreaOffset.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getbyteoffset(const WCHAR* volumeDevice, UINT32 sectorSize,
                                                 UINT32 fatWidth, UINT64* byteOffset) {
    // Cleared first, so every failure leaves the offset at 0.
    Clear(byteOffset);
    if (volumeDevice == nullptr) {
        return ZQPRB_ERR_VOLINF_INVALID_VHANDLE;
    }
    VOLUME_DISK_EXTENTS extents;
    {
        DeviceHandle volume(CreateFileW(volumeDevice, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!volume.valid()) {
            return ZQPRB_ERR_VOLINF_INVALID_VHANDLE;
        }
        DWORD returned = 0;
        // The buffer has room for one extent, so a volume spread over several extents fails here
        // with the ioctl error.
        if (!DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                             &extents, sizeof extents, &returned, nullptr) ||
            extents.NumberOfDiskExtents < 1) {
            return ZQPRB_ERR_VOLINF_INVALID_VIOCTL;
        }
    }
    WCHAR diskPath[64];
    // Disk number 2 gives \\.\PHYSICALDRIVE2.
    KvFormatW(diskPath, 64, u"\\\\.\\PHYSICALDRIVE%d",
              static_cast<int>(extents.Extents[0].DiskNumber));
    DeviceHandle disk(CreateFileW(diskPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!disk.valid()) {
        return ZQPRB_ERR_VOLINF_INVALID_DHANDLE;
    }
    // The seek takes the extent's starting byte offset on the disk.
    if (!SetFilePointerEx(disk.get(), extents.Extents[0].StartingOffset, nullptr, FILE_BEGIN)) {
        return ZQPRB_ERR_VOLINF_INVALID_DSEEK;
    }
    // One sector of the given size, read into a buffer that always holds it.
    if (!IsSupportedSectorSize(sectorSize)) {
        return ZQPRB_ERR_VOLINF_INVALID_DREAD;
    }
    // The supported-size check above keeps the read of sectorSize bytes inside this kMaxSectorSize
    // buffer.
    BYTE sector[kMaxSectorSize];
    DWORD got = 0;
    // A short read counts as a failure.
    if (!ReadFile(disk.get(), sector, sectorSize, &got, nullptr) || got != sectorSize) {
        return ZQPRB_ERR_VOLINF_INVALID_DREAD;
    }
    // A width of exactly 16 selects the FAT16 layout; any other width does not.
    if (byteOffset != nullptr) {
        *byteOffset = FatDataAreaOffset(sector, sectorSize, fatWidth == 16);
    }
    return ZQPRB_SUCCESS;
}

// Fills space and cluster counts from GetDiskFreeSpaceW and the serial and label from
// GetVolumeInformationW, both given the path with a trailing backslash. For FAT file systems it
// then fetches the data-area offset and recounts totalClusters. Outputs written before a later
// failure keep their values.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_getvolinfo(const WCHAR* volumePath, UINT32* bytesPerSector,
                                              UINT32* sectorsPerCluster, UINT32* clusterSize,
                                              UINT32* totalClusters, UINT32* freeClusters,
                                              UINT64* dataAreaOffset, UINT32* serial,
                                              WCHAR* label) {
    Clear(bytesPerSector);
    Clear(sectorsPerCluster);
    Clear(clusterSize);
    Clear(totalClusters);
    Clear(freeClusters);
    Clear(dataAreaOffset);
    Clear(serial);
    if (label != nullptr) {
        label[0] = 0;
    }
    WCHAR root[MAX_PATH];
    // A path too long to copy into MAX_PATH units fails as a free-space error.
    if (volumePath == nullptr || KvWcsCopy(root, MAX_PATH, volumePath) != KV_CRT_OK) {
        return ZQPRB_ERR_VOLINF_FN_DISKFREESPACE;
    }
    size_t length = KvWcsLen(root);
    // "C:" becomes "C:\" and an empty path becomes "\". A path already ending in a backslash is
    // used as is.
    if ((length == 0 || root[length - 1] != u'\\') &&
        KvWcsAppend(root, MAX_PATH, u"\\") != KV_CRT_OK) {
        return ZQPRB_ERR_VOLINF_FN_DISKFREESPACE;
    }
    DWORD perCluster = 0;
    DWORD perSector = 0;
    DWORD freeCount = 0;
    DWORD totalCount = 0;
    if (!GetDiskFreeSpaceW(root, &perCluster, &perSector, &freeCount, &totalCount)) {
        return ZQPRB_ERR_VOLINF_FN_DISKFREESPACE;  // nothing below is sound without it
    }
    // For example, 512-byte sectors × 8 sectors per cluster gives 4,096-byte clusters.
    UINT32 bytesPerCluster = perSector * perCluster;
    if (bytesPerSector != nullptr) {
        *bytesPerSector = perSector;
    }
    if (sectorsPerCluster != nullptr) {
        *sectorsPerCluster = perCluster;
    }
    if (clusterSize != nullptr) {
        *clusterSize = bytesPerCluster;
    }
    if (totalClusters != nullptr) {
        *totalClusters = totalCount;
    }
    if (freeClusters != nullptr) {
        *freeClusters = freeCount;
    }
    WCHAR volumeLabel[512] = {0};
    WCHAR fileSystem[64] = {0};
    DWORD volumeSerial = 0;
    if (!GetVolumeInformationW(root, volumeLabel, 512, &volumeSerial, nullptr, nullptr, fileSystem,
                               64)) {
        return ZQPRB_ERR_VOLINF_FN_VOLINFO;
    }
    // Forced termination, so the copy and the substring search below stay inside the arrays.
    volumeLabel[511] = 0;
    fileSystem[63] = 0;
    if (serial != nullptr) {
        *serial = volumeSerial;
    }
    if (label != nullptr) {
        // The caller's label buffer must hold 512 units.
        KvWcsCopy(label, 512, volumeLabel);
    }
    // Every file-system name containing "FAT" takes the path below. Only an exact "FAT32" gets
    // width 32; every other such name gets 16.
    if (KvWcsStr(fileSystem, u"FAT") == nullptr) {
        return ZQPRB_SUCCESS;
    }
    UINT64 offset = 0;
    UINT32 width = KvWcsCmp(fileSystem, u"FAT32") == 0 ? 32 : 16;
    // The caller's original path, not the root with its added backslash, is what gets opened as a
    // device.
    UINT32 err = ZQPRB_getbyteoffset(volumePath, perSector, width, &offset);
    if (err != ZQPRB_SUCCESS) {
        return err;
    }
    // Counted in cluster-sized units from the volume's first byte, up to the
    // data area's end: with the units in front of the data area.
    if (totalClusters != nullptr && bytesPerCluster != 0) {
        *totalClusters = static_cast<UINT32>(UnitsOfDataArea(offset, bytesPerCluster, totalCount));
    }
    // The offset is stored only when a FAT volume's offset was read; otherwise it stays 0.
    if (dataAreaOffset != nullptr) {
        *dataAreaOffset = offset;
    }
    return ZQPRB_SUCCESS;
}
