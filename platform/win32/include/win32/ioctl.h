// Device control: control codes and buffer records of disks, volumes and file
// systems, sent with DeviceIoControl on handles from CreateFileW("\\.\X:"),
// "\\.\PhysicalDriveN", a shadow-copy device, or a file on a volume.
#pragma once

#include "base.h"

// Packs a control code as device type in bits 16 and up, access in bits 14-15, function in bits
// 2-13 and method in bits 0-1. No field is masked, so a function above 0xFFF or an access above 3
// spills into the next field. Example: IOCTL_DISK_GET_LENGTH_INFO is (7 << 16) | (1 << 14) | (0x17
// << 2) | 0 = 0x7405C.
#define CTL_CODE(deviceType, function, method, access)                                  \
    (((DWORD)(deviceType) << 16) | ((DWORD)(access) << 14) | ((DWORD)(function) << 2) | \
     (DWORD)(method))
// Masks off the low 16 bits before shifting. For IOCTL_STORAGE_QUERY_PROPERTY, which is 0x2D1400,
// this gives 0x2D.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((DWORD)(code)&0xFFFF0000u) >> 16)
// Takes the two low bits, so the result is always one of the four METHOD_ values below.
#define METHOD_FROM_CTL_CODE(code) ((DWORD)(code)&3u)

#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
// FILE_ANY_ACCESS and FILE_SPECIAL_ACCESS are both 0, so FSCTL_MOVE_FILE carries the same access
// bits as the codes built with FILE_ANY_ACCESS.
#define FILE_ANY_ACCESS 0u
#define FILE_SPECIAL_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u

#define FILE_DEVICE_DISK 0x00000007u
#define FILE_DEVICE_FILE_SYSTEM 0x00000009u
#define FILE_DEVICE_MASS_STORAGE 0x0000002Du
#define FILE_DEVICE_UNKNOWN 0x00000022u
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_VOLUME_BASE 0x00000056u

// Each disk code puts IOCTL_DISK_BASE (7) in the device field. This one has function 0 and method
// 0, so it packs to 0x70000.
#define IOCTL_DISK_GET_DRIVE_GEOMETRY \
    CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO \
    CTL_CODE(IOCTL_DISK_BASE, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO_EX \
    CTL_CODE(IOCTL_DISK_BASE, 0x0012, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX \
    CTL_CODE(IOCTL_DISK_BASE, 0x0014, METHOD_BUFFERED, FILE_ANY_ACCESS)
// This is one of two disk codes here that set the read bit (1 << 14); the other is
// IOCTL_DISK_GET_PARTITION_INFO.
#define IOCTL_DISK_GET_LENGTH_INFO \
    CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX \
    CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS \
    CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The shadow-copy driver's flush-and-hold, 0x53C000.
#define IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES 0x0053C000u

#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_IS_VOLUME_MOUNTED \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Read and write are ORed into the access field as 3, which gives (9 << 16) | (3 << 14) | (16 <<
// 2) = 0x9C040.
#define FSCTL_SET_COMPRESSION \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 16, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define FSCTL_GET_NTFS_VOLUME_DATA \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 25, METHOD_BUFFERED, FILE_ANY_ACCESS)
// This code and FSCTL_GET_RETRIEVAL_POINTERS use METHOD_NEITHER (3), which METHOD_FROM_CTL_CODE
// reads back. The bitmap code packs to 0x9006F.
#define FSCTL_GET_VOLUME_BITMAP \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 27, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_GET_RETRIEVAL_POINTERS \
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_MOVE_FILE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 29, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)
#define FSCTL_MARK_HANDLE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 63, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define COMPRESSION_FORMAT_NONE 0x0000u
#define MARK_HANDLE_PROTECT_CLUSTERS 0x00000001u

// These enums list only the values these records use, not the full set.
typedef enum _STORAGE_PROPERTY_ID { StorageDeviceProperty = 0 } STORAGE_PROPERTY_ID;
typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    PropertyExistsQuery = 1
} STORAGE_QUERY_TYPE;

typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusType1394 = 4,
    BusTypeSsa = 5,
    BusTypeFibre = 6,
    BusTypeUsb = 7,
    BusTypeRAID = 8,
    BusTypeiScsi = 9,
    BusTypeSas = 10,
    BusTypeSata = 11,
    BusTypeSd = 12,
    BusTypeMmc = 13,
    BusTypeVirtual = 14,
    BusTypeFileBackedVirtual = 15,
    BusTypeMax = 16
} STORAGE_BUS_TYPE;

// StorageDeviceProperty with PropertyStandardQuery asks for the STORAGE_DEVICE_DESCRIPTOR below.
// PropertyExistsQuery only asks whether that property exists.
typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    BYTE AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY;

// The four Offset fields locate strings within the same returned buffer, so the output buffer must
// hold them past the fixed fields. Size gives the whole descriptor's length.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR;

typedef enum _MEDIA_TYPE { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 } MEDIA_TYPE;

// Cylinders times TracksPerCylinder times SectorsPerTrack times BytesPerSector gives a capacity
// from the geometry. DISK_GEOMETRY_EX gives the size directly as DiskSize.
typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
} DISK_GEOMETRY;

typedef struct _DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
} DISK_GEOMETRY_EX;

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION;

typedef struct _PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
} PARTITION_INFORMATION;

// PartitionStyle in PARTITION_INFORMATION_EX picks the valid union member: Mbr for MBR, Gpt for
// GPT, and neither for RAW.
typedef enum _PARTITION_STYLE {
    PARTITION_STYLE_MBR = 0,
    PARTITION_STYLE_GPT = 1,
    PARTITION_STYLE_RAW = 2
} PARTITION_STYLE;

typedef struct _PARTITION_INFORMATION_MBR {
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    DWORD HiddenSectors;
} PARTITION_INFORMATION_MBR;

typedef struct _PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    DWORD64 Attributes;
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT;

typedef struct _PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD PartitionNumber;
    BOOLEAN RewritePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
} PARTITION_INFORMATION_EX;

typedef struct _DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
} DISK_EXTENT;

// Extents is declared with one entry, but a volume spanning several disks returns
// NumberOfDiskExtents of them. The output buffer must then be larger than sizeof by
// (NumberOfDiskExtents - 1) * sizeof(DISK_EXTENT).
typedef struct _VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS;

typedef struct _STARTING_LCN_INPUT_BUFFER {
    LARGE_INTEGER StartingLcn;
} STARTING_LCN_INPUT_BUFFER;

// Buffer holds one bit per cluster, so it needs (BitmapSize + 7) / 8 bytes. For example, 20
// clusters need 3 bytes.
typedef struct _VOLUME_BITMAP_BUFFER {
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;  // clusters from StartingLcn to the end of the volume
    BYTE Buffer[1];
} VOLUME_BITMAP_BUFFER;

typedef struct _STARTING_VCN_INPUT_BUFFER {
    LARGE_INTEGER StartingVcn;
} STARTING_VCN_INPUT_BUFFER;

// Each extent ends at its NextVcn and starts at the previous one's NextVcn; the first starts at
// StartingVcn. Example: StartingVcn 0 with {4, 100} and {10, -1} puts VCNs 0-3 at LCNs 100-103 and
// leaves VCNs 4-9 sparse.
typedef struct _RETRIEVAL_POINTERS_BUFFER {
    DWORD ExtentCount;
    LARGE_INTEGER StartingVcn;
    struct {
        LARGE_INTEGER NextVcn;
        LARGE_INTEGER Lcn;  // -1 for a sparse run
    } Extents[1];
} RETRIEVAL_POINTERS_BUFFER;

// The byte size of a cluster count is that count times BytesPerCluster. For example, 1000
// FreeClusters at 4096 bytes each is 4096000 free bytes.
typedef struct _NTFS_VOLUME_DATA_BUFFER {
    LARGE_INTEGER VolumeSerialNumber;
    LARGE_INTEGER NumberSectors;
    LARGE_INTEGER TotalClusters;
    LARGE_INTEGER FreeClusters;
    LARGE_INTEGER TotalReserved;
    DWORD BytesPerSector;
    DWORD BytesPerCluster;
    DWORD BytesPerFileRecordSegment;
    DWORD ClustersPerFileRecordSegment;
    LARGE_INTEGER MftValidDataLength;
    LARGE_INTEGER MftStartLcn;
    LARGE_INTEGER Mft2StartLcn;
    LARGE_INTEGER MftZoneStart;
    LARGE_INTEGER MftZoneEnd;
} NTFS_VOLUME_DATA_BUFFER;

// ClusterCount clusters of the file, from StartingVcn, are to go to the volume's clusters from
// StartingLcn.
typedef struct _MOVE_FILE_DATA {
    HANDLE FileHandle;  // the caller's handle of the file to move
    LARGE_INTEGER StartingVcn;
    LARGE_INTEGER StartingLcn;
    DWORD ClusterCount;
} MOVE_FILE_DATA;

typedef struct _MARK_HANDLE_INFO {
    DWORD UsnSourceInfo;  // MARK_HANDLE_PROTECT_CLUSTERS
    HANDLE VolumeHandle;  // the caller's handle of the volume
    DWORD HandleInfo;
} MARK_HANDLE_INFO;

// Each code above is sent through this single entry point, with the matching record as inBuffer or
// outBuffer.
KV_BEGIN_C

KV_EXPORT BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize,
                               LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned,
                               LPOVERLAPPED overlapped);

KV_END_C
