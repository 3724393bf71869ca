// The change-tracking filter's control codes and the records that cross them,
// and the layout of the change-map file "diskmap.cib". Shared by the lower
// filter driver, the filter control library and the backup service.
//
// Change-map bit order (driver maps, the map file and the service's copy alike):
// block b (64 KB each) is bit b mod 32 of little-endian 32-bit word b / 32, that is
// byte b / 8, bit b mod 8.
#pragma once

#include "disk_ioctl.h"
#include "layout.h"
#include "win_types.h"

#define ZQFLTR_CODE(function) \
    CTL_CODE(FILE_DEVICE_UNKNOWN, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define ZQFLTR_IOCTL_MAPQUERY_COW ZQFLTR_CODE(0x910)     // 0x222440
#define ZQFLTR_IOCTL_MAPSET_COW ZQFLTR_CODE(0x911)       // 0x222444
#define ZQFLTR_IOCTL_MAPRESET_COW ZQFLTR_CODE(0x912)     // 0x222448
#define ZQFLTR_IOCTL_MAPSAVE ZQFLTR_CODE(0x913)          // 0x22244C
#define ZQFLTR_IOCTL_MAPREAD ZQFLTR_CODE(0x914)          // 0x222450
#define ZQFLTR_IOCTL_SNAPSHOT_COW ZQFLTR_CODE(0x915)     // 0x222454
#define ZQFLTR_IOCTL_SNAPINT_COW ZQFLTR_CODE(0x916)      // 0x222458
#define ZQFLTR_IOCTL_STOPTHREADS_COW ZQFLTR_CODE(0x917)  // 0x22245C
#define ZQFLTR_IOCTL_DISKREAD ZQFLTR_CODE(0x918)         // 0x222460
#define ZQFLTR_IOCTL_DISKWRITE ZQFLTR_CODE(0x919)        // 0x222464
#define ZQFLTR_IOCTL_MAPQUERY ZQFLTR_CODE(0x920)         // 0x222480
#define ZQFLTR_IOCTL_MAPSET ZQFLTR_CODE(0x921)           // 0x222484
#define ZQFLTR_IOCTL_MAPGET ZQFLTR_CODE(0x922)           // 0x222488
#define ZQFLTR_IOCTL_SNAPFORWARD ZQFLTR_CODE(0x923)      // 0x22248C
#define ZQFLTR_IOCTL_SNAPROLLBACK ZQFLTR_CODE(0x924)     // 0x222490
#define ZQFLTR_IOCTL_VSSWATCH ZQFLTR_CODE(0x925)         // 0x222494
#define ZQFLTR_IOCTL_VSSCANCEL ZQFLTR_CODE(0x926)        // 0x222498

// Every filter control code carries an input and an output buffer of this size.
#define ZQFLTR_IO_BUFFER_SIZE 65536u

#define ZQFLTR_BLOCK_SIZE 65536u       // bytes of volume per map bit
#define ZQFLTR_DISK_IO_SIZE 4096u      // bytes moved by DISKREAD and DISKWRITE
#define ZQFLTR_DISK_IO_DATA_OFFSET 8u  // where those bytes start in the buffer
#define ZQFLTR_MAPGET_CHUNK 32768u     // most map bytes one MAPGET returns
#define ZQFLTR_MAX_VOLUME_NUMBER 26u   // highest number MAPSET accepts
#define ZQFLTR_NO_VOLUME_NUMBER 27u    // the number until MAPSET sets one
#define ZQFLTR_DRIVER_VERSION "4.2.9.0"

// Outcome of the last map-file read.
#define ZQFLTR_MAP_OK 0u
#define ZQFLTR_MAP_ERR_INIT 1u  // read, but the last save was not a shutdown save
#define ZQFLTR_MAP_ERR_SIG 2u   // signature did not match; nothing merged
#define ZQFLTR_MAP_ERR_READ 3u  // the file could not be read; nothing merged

// Output of MAPQUERY, input of MAPSET (only VolumeNumber and MapFileOffset are
// read), at the start of the 65,536-byte buffer.
typedef struct MapQueryBlock {
    char Version[512];  // 8-bit text ending in a NUL
    UINT32 VolumeNumber;
    UINT32 Watch;
    UINT32 Generation;
    UINT32 Unused;
    UINT64 VolLen;
    UINT64 BlockCount;
    UINT32 MapUlongCnt;
    UINT32 MapByteCnt;
    UINT64 MapFileOffset;
    UINT32 MapStatus;
} MapQueryBlock;
KV_ASSERT_OFFSET(MapQueryBlock, VolumeNumber, 512);
KV_ASSERT_OFFSET(MapQueryBlock, Watch, 516);
KV_ASSERT_OFFSET(MapQueryBlock, Generation, 520);
KV_ASSERT_OFFSET(MapQueryBlock, VolLen, 528);
KV_ASSERT_OFFSET(MapQueryBlock, BlockCount, 536);
KV_ASSERT_OFFSET(MapQueryBlock, MapUlongCnt, 544);
KV_ASSERT_OFFSET(MapQueryBlock, MapByteCnt, 548);
KV_ASSERT_OFFSET(MapQueryBlock, MapFileOffset, 552);
KV_ASSERT_OFFSET(MapQueryBlock, MapStatus, 560);
#define MAP_QUERY_BLOCK_WRITTEN_BYTES 564u  // the driver writes nothing after these

// Input and output of MAPGET: the requested offset into the snapshot map, the
// length served and up to 32,768 map bytes (zeros after the length).
typedef struct MapChunkHeader {
    UINT32 Offset;
    UINT32 Length;
} MapChunkHeader;
KV_ASSERT_SIZE(MapChunkHeader, 8);
#define MAP_CHUNK_DATA_OFFSET 8u

// diskmap.cib: the map (MapByteCnt bytes), then this trailer, then zeros up to
// the next multiple of 65,536 bytes.
#define MAP_SIGNATURE_LENGTH 15u
// The fixed 15-letter signature of the map file; the recovered-disk marker at the
// start of the file begins with it too.
#define MAP_FILE_SIGNATURE "KvChgMapTrailer"
#define MAP_FILE_RECOVERED_TEXT "rEcOvErEd"

typedef struct MapTrailer {
    BYTE CleanFlag;  // 1 = saved at system shutdown
    BYTE Zero[495];
    char Signature[MAP_SIGNATURE_LENGTH];
    BYTE Terminator;  // 0
} MapTrailer;
KV_ASSERT_SIZE(MapTrailer, 512);
KV_ASSERT_OFFSET(MapTrailer, Signature, 496);
KV_ASSERT_OFFSET(MapTrailer, Terminator, 511);

#ifdef __cplusplus
static_assert(sizeof(MAP_FILE_SIGNATURE) == MAP_SIGNATURE_LENGTH + 1, "15 letters");
static_assert(ZQFLTR_IOCTL_MAPSAVE == 0x22244C && ZQFLTR_IOCTL_VSSCANCEL == 0x222498 &&
                  ZQFLTR_IOCTL_MAPQUERY_COW == 0x222440 && ZQFLTR_IOCTL_MAPQUERY == 0x222480,
              "filter control code values");
#endif
