// The table build over the machine's devices: physical disks 0 to 19 through
// "\\.\PhysicalDriveN", then the drive letters A to Z.
#include <string.h>

#include <memory>

#include <win32/windows.h>

#include <kvDiskProbe.h>

#include "device_handle.h"

#include "device_reader.h"
#include "disk_layout.h"
#include "disk_log.h"
#include "log_codes.h"
#include "machine_facts.h"
#include "toc_build.h"

using namespace kvprobe;

namespace {

// Reply buffer size for the storage device descriptor.
constexpr UINT32 kDescriptorBytes = 1024;

// Read-only open that shares read and write, so disks and volumes in use can still be opened.
HANDLE OpenDevice(const WCHAR* path, DWORD flags) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

UINT32 QueryBus(HANDLE disk, UINT32* busType, bool* removable) {
    STORAGE_PROPERTY_QUERY query;
    memset(&query, 0, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    alignas(8) BYTE reply[kDescriptorBytes] = {0};
    DWORD returned = 0;
    // The reply must reach RawPropertiesLength, which covers the BusType and RemovableMedia fields
    // read below.
    if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply,
                         sizeof reply, &returned, nullptr) ||
        returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength)) {
        WriteDiskLog(kLogStorageQuery, KVZ_DISK_IOCTL_SQPROPERTY, nullptr);
        return KVZ_DISK_IOCTL_SQPROPERTY;
    }
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(reply);
    *busType = static_cast<UINT32>(descriptor->BusType);
    *removable = descriptor->RemovableMedia == 1;
    return KVZ_SUCCESS;
}

UINT32 QueryGeometry(HANDLE disk, UINT64* capacity, UINT32* sectorSize) {
    DISK_GEOMETRY_EX geometryEx;
    DWORD returned = 0;
    // The extended query counts only if it returned at least the geometry and disk size, which
    // come before Data.
    if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometryEx,
                        sizeof geometryEx, &returned, nullptr) &&
        returned >= offsetof(DISK_GEOMETRY_EX, Data)) {
        *capacity = static_cast<UINT64>(geometryEx.DiskSize.QuadPart);
        *sectorSize = geometryEx.Geometry.BytesPerSector;
        return KVZ_SUCCESS;
    }
    DISK_GEOMETRY geometry;
    // For the fallback, capacity is cylinders × tracks × sectors × bytes in 64-bit: 1000 × 255 ×
    // 63 × 512 = 8,225,280,000 bytes.
    if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                        &returned, nullptr) &&
        returned >= sizeof geometry) {
        *capacity = static_cast<UINT64>(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder *
                    geometry.SectorsPerTrack * geometry.BytesPerSector;
        *sectorSize = geometry.BytesPerSector;
        return KVZ_SUCCESS;
    }
    WriteDiskLog(kLogGeometryQuery, KVZ_DISK_IOCTL_GEOMETRY, nullptr);
    return KVZ_DISK_IOCTL_GEOMETRY;
}

UINT32 ProbePhysicalDisk(ProbeInventory& inventory, UINT32 diskNo) {
    if (diskNo >= kMaxProbedDisks) {
        return KVZ_PARAM_INVALID;
    }
    WCHAR path[64];
    KvFormatW(path, 64, u"\\\\.\\PhysicalDrive%u", diskNo);
    DeviceHandle disk(OpenDevice(path, 0));
    if (!disk.valid()) {
        // A disk number with no device returns without a log line; other open failures are logged.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return KVZ_DISK_INVALID_DISK;
        }
        WriteDiskLog(kLogDiskOpen, KVZ_FS_INVALID_HANDLE, u"Disk %u", diskNo);
        return KVZ_FS_INVALID_HANDLE;
    }
    DiskFacts facts;
    memset(&facts, 0, sizeof facts);
    facts.diskNo = diskNo;
    UINT32 err = QueryBus(disk.get(), &facts.busType, &facts.removableMedia);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogDiskDescriptor, err, u"Disk %u", diskNo);
        return err;
    }
    err = QueryGeometry(disk.get(), &facts.capacity, &facts.sectorSize);
    if (err != KVZ_SUCCESS) {
        WriteDiskLog(kLogDiskGeometry, err, u"Disk %u", diskNo);
        return err;
    }
    // The disk handle stays open until ProbeDiskLayout returns, then DeviceHandle closes it.
    DeviceReader reader(disk.get());
    return ProbeDiskLayout(inventory, facts, reader);
}

// Space and identity of the volume behind a drive letter, matched to a probed
// volume by its single disk extent.
void ProbeDriveLetter(ProbeInventory& inventory, WCHAR letter) {
    // A letter with no device returns silently. A volume that does not have exactly one disk
    // extent is logged and skipped.
    WCHAR device[16];
    KvFormatW(device, 16, u"\\\\.\\%c:", letter);
    VOLUME_DISK_EXTENTS extents;
    {
        // The volume handle is scoped so it is closed before the space and label queries, which
        // use the root path.
        DeviceHandle volume(OpenDevice(device, 0));
        if (!volume.valid()) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) {
                WriteDiskLog(kLogDriveOpen, KVZ_FS_INVALID_HANDLE, u"%c:", letter);
            }
            return;
        }
        DWORD returned = 0;
        if (!DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                             &extents, sizeof extents, &returned, nullptr) ||
            extents.NumberOfDiskExtents != 1) {
            WriteDiskLog(kLogDriveExtents, KVZ_DISK_IOCTL_VOLEXTENTS, u"%c:", letter);
            return;
        }
    }
    WCHAR root[16];
    // Gives the root path "\\.\X:\" for the space and label queries.
    KvFormatW(root, 16, u"%s\\", device);
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (!GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &totalClusters)) {
        WriteDiskLog(kLogFreeSpace, KVZ_DISK_IOCTL_VOLSPACE, u"%s", root);
        WriteDiskLog(kLogDriveIdentity, KVZ_DISK_IOCTL_VOLINFO, u"%c:", letter);
        return;
    }
    WCHAR label[kProbeTextUnits] = {0};
    DWORD serial = 0;
    if (!GetVolumeInformationW(root, label, kProbeTextUnits, &serial, nullptr, nullptr, nullptr,
                               0)) {
        WriteDiskLog(kLogVolumeInfo, KVZ_DISK_IOCTL_VOLINFO, u"%s", root);
        WriteDiskLog(kLogDriveIdentity, KVZ_DISK_IOCTL_VOLINFO, u"%c:", letter);
        return;
    }
    // The last label unit is forced to 0 before the label is copied.
    label[kProbeTextUnits - 1] = 0;
    DriveLetterFacts facts;
    facts.letter = letter;
    facts.diskNo = extents.Extents[0].DiskNumber;
    facts.start = static_cast<UINT64>(extents.Extents[0].StartingOffset.QuadPart);
    facts.length = static_cast<UINT64>(extents.Extents[0].ExtentLength.QuadPart);
    facts.clusterSize = bytesPerSector * sectorsPerCluster;
    facts.totalClusters = totalClusters;
    // The free-cluster count is widened before multiplying, so large volumes do not overflow 32
    // bits.
    facts.freeBytes = static_cast<UINT64>(freeClusters) * facts.clusterSize;
    facts.serial = serial;
    facts.label = label;
    AssignDriveLetter(inventory, facts);
}

}  // namespace

// Returns 1 if the inventory cannot be allocated or toc is null, and 0 once the table is filled. A
// disk that fails to probe does not stop the loop.
KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_GenerateTocDataStructure(TocDataStruct* toc, UINT32 mode) {
    std::unique_ptr<ProbeInventory> inventory(new (std::nothrow) ProbeInventory);
    if (!inventory) {
        WriteDiskLog(kLogMemory, KVZ_FAILURE, u"Memory Allocation Failure");
        return 1;
    }
    if (toc == nullptr) {
        return 1;
    }
    // Zeroes the inventory so counters and records start empty before the probes.
    memset(inventory.get(), 0, sizeof *inventory);
    ResetToc(*toc);
    for (UINT32 diskNo = 0; diskNo < kMaxProbedDisks; ++diskNo) {
        if (ProbePhysicalDisk(*inventory, diskNo) == KVZ_SUCCESS) {
            ++inventory->successCount;
            // Records the highest disk number that probed successfully, not the count.
            inventory->highestDiskNo = diskNo;
        }
    }
    // Drive letters are probed after every disk, so AssignDriveLetter can match them against
    // volumes already stored.
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
        ProbeDriveLetter(*inventory, letter);
    }
    bool flaggedAllowed = DataFolderHasFlagFile(u"allow.iscsi");
    FillTocFromInventory(*inventory, *toc, mode, flaggedAllowed);
    return 0;
}
