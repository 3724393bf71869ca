// The change-tracking filter's control codes and the records that cross them,
// and the layout of the change-map file "diskmap.cib". Shared by the lower
// filter driver, the filter control library and the backup service.
//
// Change-map bit order (driver maps, the map file and the service's copy alike):
// block b (64 KB each) is bit b mod 32 of little-endian 32-bit word b / 32, that is
// byte b / 8, bit b mod 8.
#pragma once

#include "layout.h"
#include "win_types.h"

// Device type FILE_DEVICE_UNKNOWN (0x22), METHOD_BUFFERED, FILE_ANY_ACCESS; the
// function number is in the comment.
#define ZQFLTR_IOCTL_MAPQUERY_COW 0x222440u     // 0x910
#define ZQFLTR_IOCTL_MAPSET_COW 0x222444u       // 0x911
#define ZQFLTR_IOCTL_MAPRESET_COW 0x222448u     // 0x912
#define ZQFLTR_IOCTL_MAPSAVE 0x22244Cu          // 0x913
#define ZQFLTR_IOCTL_MAPREAD 0x222450u          // 0x914
#define ZQFLTR_IOCTL_SNAPSHOT_COW 0x222454u     // 0x915
#define ZQFLTR_IOCTL_SNAPINT_COW 0x222458u      // 0x916
#define ZQFLTR_IOCTL_STOPTHREADS_COW 0x22245Cu  // 0x917
#define ZQFLTR_IOCTL_DISKREAD 0x222460u         // 0x918
#define ZQFLTR_IOCTL_DISKWRITE 0x222464u        // 0x919
#define ZQFLTR_IOCTL_MAPQUERY 0x222480u         // 0x920
#define ZQFLTR_IOCTL_MAPSET 0x222484u           // 0x921
#define ZQFLTR_IOCTL_MAPGET 0x222488u           // 0x922
#define ZQFLTR_IOCTL_SNAPFORWARD 0x22248Cu      // 0x923
#define ZQFLTR_IOCTL_SNAPROLLBACK 0x222490u     // 0x924
#define ZQFLTR_IOCTL_VSSWATCH 0x222494u         // 0x925
#define ZQFLTR_IOCTL_VSSCANCEL 0x222498u        // 0x926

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
static_assert(ZQFLTR_IOCTL_MAPSAVE == ((0x22u << 16) | (0x913u << 2)) &&
                  ZQFLTR_IOCTL_VSSCANCEL == ((0x22u << 16) | (0x926u << 2)),
              "filter control codes: device type 0x22, buffered, any access");
#endif
