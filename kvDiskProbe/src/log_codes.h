// Log codes of diskio.log: each names the place of one probe event.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

// Log codes fill the first column of a diskio.log line, beside the internal code. All of them lie
// above the internal codes' range of 160000 to 160018, so the two numbers on a line never have the
// same value. Gaps such as 160021, 160053 and 160056 are not codes here.
constexpr UINT32 kLogDriveOpen = 160020;
constexpr UINT32 kLogDriveExtents = 160022;
constexpr UINT32 kLogDriveIdentity = 160023;
constexpr UINT32 kLogDriveNoMatch = 160024;
// ReadUnit writes these three codes for a failed seek, a failed read, and a read too short or too
// long to give the unit.
constexpr UINT32 kLogSectorSeek = 160050;
constexpr UINT32 kLogSectorRead = 160051;
constexpr UINT32 kLogSectorShort = 160052;
constexpr UINT32 kLogStorageQuery = 160054;
constexpr UINT32 kLogGeometryQuery = 160055;
constexpr UINT32 kLogFreeSpace = 160057;
constexpr UINT32 kLogVolumeInfo = 160058;
constexpr UINT32 kLogBootSectorRead = 160059;
// StoreDisk and StoreVolume write these two codes when a disk number or a volume index is out of
// range; the two codes are five apart.
constexpr UINT32 kLogStoreDiskRange = 160100;
constexpr UINT32 kLogStoreVolumeRange = 160105;
constexpr UINT32 kLogMemory = 160150;
constexpr UINT32 kLogTableLimit = 160151;
// The 1602xx codes are grouped apart from the 1600xx and 1601xx ones. The 16025x and 16030x codes
// follow them in their own blocks.
constexpr UINT32 kLogDiskOpen = 160200;
constexpr UINT32 kLogDiskDescriptor = 160202;
constexpr UINT32 kLogDiskBusType = 160203;
constexpr UINT32 kLogDiskGeometry = 160204;
constexpr UINT32 kLogDiskSector0 = 160206;
constexpr UINT32 kLogMbrEmpty = 160207;
constexpr UINT32 kLogMbrGpt = 160208;
constexpr UINT32 kLogMbrHybrid = 160209;
constexpr UINT32 kLogGptHeaderRead = 160210;
constexpr UINT32 kLogGptEmpty = 160211;
constexpr UINT32 kLogSector0FileSystem = 160212;
constexpr UINT32 kLogStoreSector0Disk = 160213;
constexpr UINT32 kLogStoreSector0Volume = 160214;
constexpr UINT32 kLogStoreEmptyDisk = 160215;
constexpr UINT32 kLogEmptyDisk = 160216;
constexpr UINT32 kLogStoreHeaderVolume = 160217;
constexpr UINT32 kLogStoreDisk = 160220;
constexpr UINT32 kLogStoreMbrPartition = 160251;
constexpr UINT32 kLogReadExtendedRecord = 160252;
constexpr UINT32 kLogStoreExtendedRecord = 160253;
constexpr UINT32 kLogReadGptEntry = 160300;
constexpr UINT32 kLogStoreGptPartition = 160302;

}  // namespace kvprobe
