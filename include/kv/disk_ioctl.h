// Control-code construction and the disk, volume and file-system control codes
// (with their records) that the drivers, the machine host and the user-mode
// callers exchange. Shared by kernel and user mode so that both sides agree on
// every value and byte.
#pragma once

#include "layout.h"
#include "win_types.h"

// A control code: device type, required access, function number and transfer method.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)((ctrlCode)&0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)((ctrlCode)&3))

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// Device types.
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define FILE_DEVICE_VOLUME 0x00000056
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_VOLUME_BASE 0x00000056

// Disk and storage queries.
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004
#define IOCTL_DISK_GET_PARTITION_INFO_EX 0x00070048
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405C
#define IOCTL_DISK_GET_MEDIA_TYPES 0x00070C00
#define IOCTL_STORAGE_GET_MEDIA_TYPES 0x002D0C00
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000

// The shadow-copy driver's request, sent down a volume stack when a shadow copy
// is committed: every write before it has passed, later writes are held.
#define IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES 0x0053C000

// File-system control codes.
#define FSCTL_IS_VOLUME_MOUNTED 0x00090028
#define FSCTL_GET_NTFS_VOLUME_DATA 0x00090064
#define FSCTL_GET_VOLUME_BITMAP 0x0009006F
#define FSCTL_GET_RETRIEVAL_POINTERS 0x00090073
#define FSCTL_MOVE_FILE 0x00090074

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;
KV_ASSERT_SIZE(GET_LENGTH_INFORMATION, 8);

typedef struct _PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;
KV_ASSERT_SIZE(PARTITION_INFORMATION, 32);
KV_ASSERT_OFFSET(PARTITION_INFORMATION, PartitionLength, 8);
KV_ASSERT_OFFSET(PARTITION_INFORMATION, PartitionType, 24);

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
    GUID PartitionId;
} PARTITION_INFORMATION_MBR;

typedef struct _PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    DWORD64 Attributes;
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT;
KV_ASSERT_SIZE(PARTITION_INFORMATION_GPT, 112);

typedef struct _PARTITION_INFORMATION_EX {
    DWORD PartitionStyle;  // PARTITION_STYLE
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;
KV_ASSERT_SIZE(PARTITION_INFORMATION_EX, 144);
KV_ASSERT_OFFSET(PARTITION_INFORMATION_EX, StartingOffset, 8);
KV_ASSERT_OFFSET(PARTITION_INFORMATION_EX, PartitionLength, 16);
KV_ASSERT_OFFSET(PARTITION_INFORMATION_EX, PartitionNumber, 24);
KV_ASSERT_OFFSET(PARTITION_INFORMATION_EX, Mbr, 32);
