// kvDiskProbe: the machine's disks, partitions and volumes in one fixed record
// (the table of contents), its text and binary files, cluster bitmaps, file
// extents, block reads, the defragmenter, and the library's names.
//
// Every export has C linkage and returns an unsigned 32-bit code: 0 for success,
// else one of the ZQPRB_ERR_* codes below.
#pragma once

#include <kv/crt_text_exports.h>
#include <kv/layout.h>
#include <kv/win_types.h>

#define KV_TOC_MAX_DISKS 10u
#define KV_TOC_MAX_VOLUMES 52u
#define KV_TOC_TEXT_UNITS 128u
#define KV_TOC_RESERVED_WORD 0xFFFFFFFFu

// --- result codes ---
#define ZQPRB_SUCCESS 0u
#define ZQPRB_ERR_DSKUTL_INVALID_DISKTYPE 16000u
#define ZQPRB_ERR_DSKUTL_INVALID_MAXDISK 16001u
#define ZQPRB_ERR_READPARTITIONTABLE_INVALID_HANDLE 16002u
#define ZQPRB_ERR_READPARTITIONTABLE_READFILE_ERROR 16003u
#define ZQPRB_ERR_READPARTITIONTABLE_IOCTL_GEOMETRY 16004u
#define ZQPRB_ERR_READPARTITIONTABLE_IOCTL_QUERY_STORAGE_ERR 16005u
#define ZQPRB_ERR_COMPARETOC_OPENERR 16006u
#define ZQPRB_ERR_COMPARETOC_DIFFERENT 16007u
#define ZQPRB_ERR_SAVETOC_FILETOC_OPENWERR 16008u
#define ZQPRB_ERR_DRIVELAYOUT_IOCTL_QUERY 16009u
#define ZQPRB_ERR_VOLINF_FN_DISKFREESPACE 16011u
#define ZQPRB_ERR_VOLINF_FN_VOLINFO 16012u
#define ZQPRB_ERR_VOLINF_INVALID_VHANDLE 16013u
#define ZQPRB_ERR_VOLINF_INVALID_VIOCTL 16014u
#define ZQPRB_ERR_VOLINF_INVALID_DHANDLE 16015u
#define ZQPRB_ERR_VOLINF_INVALID_DSEEK 16016u
#define ZQPRB_ERR_VOLINF_INVALID_DREAD 16017u
#define ZQPRB_ERR_GETMAP_INVALID_HANDLE 16021u
#define ZQPRB_ERR_GETMAP_NOMEM 16022u
#define ZQPRB_ERR_GETMAP_MORE_DATA 16023u
#define ZQPRB_ERR_GETMAP_INVALID_MAP 16024u
#define ZQPRB_ERR_GETLCN_INVALID_HANDLE 16031u
#define ZQPRB_ERR_GETLCN_COUNT_INVINPT 16032u
#define ZQPRB_ERR_GETLCN_ERR_NOMEM 16033u
#define ZQPRB_ERR_GETLCN_INVALID_LCN 16034u
#define ZQPRB_ERR_GETLCN_TOO_MANY_LCN 16035u
#define ZQPRB_ERR_PROTCLUST_INVALID_VHANDLE 16041u
#define ZQPRB_ERR_PROTCLUST_INVALID_FHANDLE 16042u
#define ZQPRB_ERR_PROTCLUST_INVALID_FUNC 16043u
#define ZQPRB_ERR_PROTCLUST_INVALID_PARM 16044u
#define ZQPRB_ERR_PROTCLUST_INVALID_FCTL 16045u
#define ZQPRB_ERR_DEFRAG_EXCEED_MAXLCN 16051u
#define ZQPRB_ERR_READBLK_INVALID_ADD 16052u
#define ZQPRB_ERR_READBLK_INVALID_DSEEK 16053u
#define ZQPRB_ERR_READBLK_INVALID_DREAD 16054u
#define ZQPRB_ERR_WRITE_TOCSTRUCT_OPENERR 16061u
#define ZQPRB_ERR_WRITE_TOCSTRUCT_WRERR 16062u
#define ZQPRB_ERR_READ_TOCSTRUCT_OPENERR 16063u
#define ZQPRB_ERR_READ_TOCSTRUCT_RDERR 16064u
#define ZQPRB_ERR_DEFRAG_MSG12 16080u
#define ZQPRB_ERR_DEFRAG_MSG15 16081u
#define ZQPRB_ERR_DEFRAG_MSG25 16082u
#define ZQPRB_ERR_DEFRAG_MSG30 16083u
#define ZQPRB_ERR_DEFRAG_MSG31 16084u
#define ZQPRB_ERR_DEFRAG_MSG32 16085u
#define ZQPRB_ERR_DEFRAG_MSG35 16086u
#define ZQPRB_ERR_DEFRAG_MSG36 16087u
#define ZQPRB_ERR_DEFRAG_MSG40 16088u
#define ZQPRB_ERR_DEFRAG_MSG43 16089u
#define ZQPRB_ERR_DEFRAG_MSG44 16090u
#define ZQPRB_ERR_DEFRAG_MSG45 16091u
#define ZQPRB_ERR_DEFRAG_MSG70 16092u
#define ZQPRB_ERR_DEFRAG_MSG71 16093u

// Disk states of TocDisk.DiskStatus.
#define KV_DISK_STATUS_EMPTY 0u
#define KV_DISK_STATUS_BASIC 1u
#define KV_DISK_STATUS_DYNAMIC 2u

// One volume of a disk: 872 bytes, little-endian, part of the struct.toc file.
typedef struct TocVolume {
    UINT32 VolNo;                   // index within the disk; 0 is the boot-record entry
    WCHAR Name[KV_TOC_TEXT_UNITS];  // image file name on the backup server
    UINT32 Padding1;
    UINT64 Lba;         // first sector on the disk
    UINT64 NSect;       // size in sectors
    WCHAR DriveLetter;  // upper-case letter, 0 when none
    WORD Padding2;
    UINT32 FSID;                     // normalised MBR partition type
    WCHAR Label[KV_TOC_TEXT_UNITS];  // volume label, GPT name or fixed text
    UINT64 FreeSpace;                // free bytes of the mounted volume
    UINT32 VolumeSerial;
    UINT32 SectorSize;
    UINT32 ClusterSize;
    UINT32 TotalClusters;  // cluster-sized units up to the FAT data area's end
    UINT64 Blocks64K;
    UINT64 VolByteOffset;              // FAT data-area offset, else 0
    WCHAR VssSnap[KV_TOC_TEXT_UNITS];  // run time: snapshot device path
    UINT32 Reserved;                   // always 0xFFFFFFFF
    UINT32 Padding3;
    UINT64 MapFileOffset;  // run time: byte offset of diskmap.cib
    UINT32 ClusterBitmap;  // run time: the service's key of its bitmap
    UINT32 ChangeMap;      // run time: the service's key of its change map
    UINT32 UsedClusters;   // run time
    UINT32 Padding4;
} TocVolume;

// One physical disk: 45,896 bytes.
typedef struct TocDisk {
    WCHAR Signature[KV_TOC_TEXT_UNITS];  // MBR signature or GPT disk GUID
    WCHAR SerialNo[KV_TOC_TEXT_UNITS];   // never filled
    UINT32 BusType;
    UINT32 Padding1;
    UINT64 Capacity;  // bytes
    UINT32 WinDiskNo;
    UINT32 VolumeCount;
    UINT32 Selected;
    UINT32 DiskStatus;
    UINT32 SectorSize;
    UINT32 Padding2;
    TocVolume Volumes[KV_TOC_MAX_VOLUMES];
} TocDisk;

// The table of contents: 458,968 bytes, also the whole of the struct.toc file.
typedef struct TocDataStruct {
    UINT32 DiskCount;
    UINT32 Reserved;
    TocDisk Disks[KV_TOC_MAX_DISKS];
} TocDataStruct;

KV_ASSERT_SIZE(TocVolume, 872);
KV_ASSERT_OFFSET(TocVolume, VolNo, 0);
KV_ASSERT_OFFSET(TocVolume, Name, 4);
KV_ASSERT_OFFSET(TocVolume, Padding1, 260);
KV_ASSERT_OFFSET(TocVolume, Lba, 264);
KV_ASSERT_OFFSET(TocVolume, NSect, 272);
KV_ASSERT_OFFSET(TocVolume, DriveLetter, 280);
KV_ASSERT_OFFSET(TocVolume, Padding2, 282);
KV_ASSERT_OFFSET(TocVolume, FSID, 284);
KV_ASSERT_OFFSET(TocVolume, Label, 288);
KV_ASSERT_OFFSET(TocVolume, FreeSpace, 544);
KV_ASSERT_OFFSET(TocVolume, VolumeSerial, 552);
KV_ASSERT_OFFSET(TocVolume, SectorSize, 556);
KV_ASSERT_OFFSET(TocVolume, ClusterSize, 560);
KV_ASSERT_OFFSET(TocVolume, TotalClusters, 564);
KV_ASSERT_OFFSET(TocVolume, Blocks64K, 568);
KV_ASSERT_OFFSET(TocVolume, VolByteOffset, 576);
KV_ASSERT_OFFSET(TocVolume, VssSnap, 584);
KV_ASSERT_OFFSET(TocVolume, Reserved, 840);
KV_ASSERT_OFFSET(TocVolume, Padding3, 844);
KV_ASSERT_OFFSET(TocVolume, MapFileOffset, 848);
KV_ASSERT_OFFSET(TocVolume, ClusterBitmap, 856);
KV_ASSERT_OFFSET(TocVolume, ChangeMap, 860);
KV_ASSERT_OFFSET(TocVolume, UsedClusters, 864);
KV_ASSERT_OFFSET(TocVolume, Padding4, 868);

KV_ASSERT_SIZE(TocDisk, 45896);
KV_ASSERT_OFFSET(TocDisk, Signature, 0);
KV_ASSERT_OFFSET(TocDisk, SerialNo, 256);
KV_ASSERT_OFFSET(TocDisk, BusType, 512);
KV_ASSERT_OFFSET(TocDisk, Padding1, 516);
KV_ASSERT_OFFSET(TocDisk, Capacity, 520);
KV_ASSERT_OFFSET(TocDisk, WinDiskNo, 528);
KV_ASSERT_OFFSET(TocDisk, VolumeCount, 532);
KV_ASSERT_OFFSET(TocDisk, Selected, 536);
KV_ASSERT_OFFSET(TocDisk, DiskStatus, 540);
KV_ASSERT_OFFSET(TocDisk, SectorSize, 544);
KV_ASSERT_OFFSET(TocDisk, Padding2, 548);
KV_ASSERT_OFFSET(TocDisk, Volumes, 552);

KV_ASSERT_SIZE(TocDataStruct, 458968);
KV_ASSERT_OFFSET(TocDataStruct, DiskCount, 0);
KV_ASSERT_OFFSET(TocDataStruct, Reserved, 4);
KV_ASSERT_OFFSET(TocDataStruct, Disks, 8);

KV_BEGIN_C

// Builds the table of the machine's disks. Mode 0 every disk, 1 no removable
// disk, 2 only removable disks; other values as 0. Returns 0, or 1 when the
// working memory cannot be had.
KV_EXPORT UINT32 ZQPRB_GenerateTocDataStructure(TocDataStruct* toc, UINT32 mode);
// Sets Selected on disk i where character i of the text is '1'.
KV_EXPORT UINT32 ZQPRB_MarkTocSelected(TocDataStruct* toc, const WCHAR* selection);
// Space, identity and FAT data-area offset of a mounted volume; null out-pointers
// are skipped; label holds 512 units.
KV_EXPORT UINT32 ZQPRB_getvolinfo(const WCHAR* volumePath, UINT32* bytesPerSector,
                                  UINT32* sectorsPerCluster, UINT32* clusterSize,
                                  UINT32* totalClusters, UINT32* freeClusters,
                                  UINT64* dataAreaOffset, UINT32* serial, WCHAR* label);
// Byte offset of the FAT data area of a volume device (fatWidth 16, else 32).
KV_EXPORT UINT32 ZQPRB_getbyteoffset(const WCHAR* volumeDevice, UINT32 sectorSize, UINT32 fatWidth,
                                     UINT64* byteOffset);

// Text table (toc.toc, dsk.toc, new.toc). Mode 0 the selected disks, 1 the basic
// disks, other values every disk.
KV_EXPORT UINT32 ZQPRB_GenerateTocFile(const WCHAR* path, const TocDataStruct* toc, UINT32 mode);
// Binary table (struct.toc).
KV_EXPORT UINT32 ZQPRB_WriteTocDataStruct(const TocDataStruct* toc, const WCHAR* path);
KV_EXPORT UINT32 ZQPRB_ReadTocDataStruct(TocDataStruct* toc, const WCHAR* path);
// 0 equal, 16007 different, 16006 when a file cannot be opened.
KV_EXPORT UINT32 ZQPRB_TocCompare(const WCHAR* pathA, const WCHAR* pathB);
KV_EXPORT UINT32 ZQPRB_PrintTocStructure(const TocDataStruct* toc);
// 1 when a volume of this partition type can be snapshotted.
KV_EXPORT UINT32 ZQPRB_CheckVSSFSID(UINT32 fsid);

// --- Cluster bitmaps, file extents and block reads ---
// A bitmap is a byte buffer read as little-endian 32-bit words: bit i is bit
// (i mod 32) of word i / 32, set when cluster-sized unit i of the volume is in
// use. The library allocates it; the caller frees it with ZQPRB_freebitmap,
// also after 16023 (an incomplete bitmap is still handed out).

// The cluster bitmap of a volume or shadow-copy device. A non-zero front offset
// (the FAT data area) prefixes the units in front of it as set bits, and a used
// cluster sets every unit it overlaps (two when the data area is off a unit
// boundary). 0, 16021 (device), 16022 (memory), 16023 (incomplete), 16024 (no
// bitmap; also cluster size 0).
KV_EXPORT UINT32 ZQPRB_getbitmap(const WCHAR* devicePath, UINT64 frontOffset, UINT32 clusterSize,
                                 BYTE** bitmap, UINT32* bitCount, UINT32* byteCount);
// A zeroed bitmap with one bit per unit of the volume (FAT prefix included).
KV_EXPORT UINT32 ZQPRB_makebitmap(const WCHAR* volumePath, BYTE** bitmap, UINT32* bitCount,
                                  UINT32* byteCount);
// Frees the bitmap (if any) and clears the reference.
KV_EXPORT UINT32 ZQPRB_freebitmap(BYTE** bitmap);
// Sets (mode 1) the bits of every unit an open file's clusters overlap, or
// clears (other modes) those of the units they cover whole, in a bitmap of
// bitCount bits. Nothing is changed unless every extent was read and lies
// inside the bitmap. 0, 16031 (handle), 16034 (no clusters, an extent
// error or outside the bitmap, cluster size 0).
KV_EXPORT UINT32 ZQPRB_getlcnmap(HANDLE file, UINT64 frontOffset, UINT32 clusterSize, UINT32 mode,
                                 BYTE* bitmap, UINT32 bitCount, UINT32* count);
// Counts the set bits and runs of a bitmap; writes the first `room` runs (start,
// exclusive end) to the arrays that are not null. 0, 16032.
KV_EXPORT UINT32 ZQPRB_getlcnmapcount(const BYTE* bitmap, UINT32 bitCount, UINT32 room,
                                      UINT32* setBits, UINT32* runs, UINT64* runStarts,
                                      UINT64* runEnds);
// The clusters of a file ("X:\..." or "\\.\X:\...") as a bitmap of units (when
// asked for) and its runs of clusters as byte offsets from the start of the
// volume. 0, 16031, 16033, 16034, 16035 (more runs than room), or a code of
// ZQPRB_getvolinfo.
KV_EXPORT UINT32 ZQPRB_getlcnfile_dep(const WCHAR* filePath, BYTE** bitmap, UINT32* bitCount,
                                      UINT32 room, UINT64* runStarts, UINT64* runEnds,
                                      UINT32* clustersUsed, UINT32* runs);
// One 64 KiB block of a volume with only its used clusters read; the rest is
// zero. With nextCluster the block starts at firstCluster, else at block
// blockNo. badRead is set to 1 on a read that needed the per-cluster fall-back
// and never reset. 0, 16052 (past the bitmap, cluster size 0 or above 64 KiB),
// 16053 (seek).
KV_EXPORT UINT32 ZQPRB_readblock(HANDLE volume, const BYTE* bitmap, UINT32 bitCount,
                                 UINT32 clusterSize, UINT32 firstCluster, UINT64 blockNo,
                                 BYTE* buffer, UINT32* nextCluster, UINT64* nextBlock,
                                 UINT32* usedClusters, UINT32* reads, UINT32* badRead);
// One 64 KiB block of raw sectors of a range (512-byte sectors); unreadable
// units and the tail past the range's end are zero. 0, 16052 (block past the
// range), 16053.
KV_EXPORT UINT32 ZQPRB_readrawblock(HANDLE device, UINT64 sectorCount, UINT64 firstSector,
                                    UINT64 blockNo, UINT32* badRead, BYTE* buffer);
// Reads length bytes at an offset; when that fails, sets badRead and reads unit
// by unit, leaving unreadable units zero. 0, 16053.
KV_EXPORT UINT32 ZQPRB_lowread(HANDLE handle, INT64 offset, UINT32 length, UINT32 unit,
                               UINT32* badRead, BYTE* buffer);
// Opens a file ("X:\...") with its clusters pinned until the handle is closed
// with ZQPRB_CloseProtFileHandle. 0, 16041 to 16045.
KV_EXPORT UINT32 ZQPRB_OpenProtFileHandle(const WCHAR* filePath, HANDLE* pinned);
KV_EXPORT UINT32 ZQPRB_CloseProtFileHandle(HANDLE* pinned);

// --- Defragmenter ---
// Defragments the volume of a path, or every fixed drive for an empty or null
// path. Mode 1 defragment, 2 optimise, 3 optimise with gap growing, 4 compact
// (others: 3); speed 1 to 100 percent (others: 100). Returns the last error:
// 0 or 16080 to 16093.
KV_EXPORT UINT32 ZQPRB_defrag(const WCHAR* path, UINT32 mode, UINT32 speed);
// Makes a file hold at most allowedRuns runs of clusters; runs receives the
// count. 0, 16051 (still more runs), or a code of ZQPRB_getlcnfile_dep.
KV_EXPORT UINT32 ZQPRB_defragfile(const WCHAR* filePath, UINT32 allowedRuns, UINT32* runs);

// Names: static texts, or null for a value without a name.
KV_EXPORT const WCHAR* ZQPRB_ErrCodeToStr(UINT32 code);
KV_EXPORT const WCHAR* ZQPRB_DiskTypeToStr(UINT32 busType);
KV_EXPORT const WCHAR* ZQPRB_DiskStatToStr(UINT32 diskStatus);

KV_END_C

// ZQPRB_sctowc and ZQPRB_wctosc: the byte-for-code text conversions every
// library of the system exports.
KV_DECLARE_CRT_TEXT_CONVERSIONS(ZQPRB);
