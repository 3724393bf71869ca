// kvUpper: the user-mode control of the change-tracking filters. It sends the
// filter control codes to the lower volume filter through a handle on the
// volume, asks the file-system minifilter for its defrag flag through its port,
// creates the change-map file "diskmap.cib" and names its result codes.
//
// Every export has C linkage. Those that do work return 0 or one of the
// ZQFLTR_ERR_* codes below. `letter` is the drive letter of the volume;
// `handle` is an open handle on that volume, or INVALID_HANDLE_VALUE (-1) to let
// the library open the volume for the one call. The library keeps no state
// between calls and may be called from several threads at once.
#pragma once

#include <kv/crt_text_exports.h>
#include <kv/layout.h>
#include <kv/win_types.h>

// --- result codes ---
#define ZQFLTR_SUCCESS 0u
#define ZQFLTR_ERR_IOCTL_INVALID_CODE 20001u      // not a code the library sends
#define ZQFLTR_ERR_IOCTL_INVALID_HANDLE 20002u    // the volume could not be opened
#define ZQFLTR_ERR_IOCTL_INVALID_BUFFER 20003u    // a null pointer, or no memory for a buffer
#define ZQFLTR_ERR_IOCTL_INVALID_INPUT 20004u     // volume number, map offset or length refused
#define ZQFLTR_ERR_IOCTL_FAIL 20005u              // the request failed or brought nothing
#define ZQFLTR_ERR_MAPFILE_INVALID_HANDLE 20006u  // the map file could not be opened or is refused
#define ZQFLTR_ERR_MAPFILE_WRITE 20007u           // a write of the map file failed or was short
#define ZQFLTR_ERR_FSF_INVALID_PORT 20008u        // the minifilter's port could not be connected
#define ZQFLTR_ERR_FSF_INVALID_RETVAL 20009u      // the port message failed or the reply was short
#define ZQFLTR_ERR_FSF_INVALID_ERR 20010u         // the minifilter answered with an error

#define ZQFLTR_VERSION_CHARS 512u
#define ZQFLTR_DISK_BUFFER_BYTES 4096u  // the buffer of ZQFLTR_diskread / ZQFLTR_diskwrite
#define ZQFLTR_COW_BUFFER_BYTES 65536u  // the buffer of ZQFLTR_mapquery_cow / ZQFLTR_mapset_cow
#define ZQFLTR_MAP_FILE_NAME u"diskmap.cib"
// Attributes the map file is left with: read-only, hidden, system, not indexed.
#define ZQFLTR_MAP_FILE_ATTRIBUTES 0x2007u

// The lower filter's view of one volume, as ZQFLTR_mapquery answers it.
typedef struct MapQueryInfo {
    WCHAR Version[ZQFLTR_VERSION_CHARS];  // the driver's version, e.g. u"4.2.9.0"
    UINT32 VolumeNumber;                  // 0-26, or 27 until ZQFLTR_mapset
    UINT32 Watch;                         // 1 while the split is armed
    UINT32 Generation;
    UINT64 VolLen;         // bytes of the volume
    UINT64 BlockCount;     // 64 KB blocks of the volume
    UINT32 MapUlongCnt;    // 32-bit words of the map
    UINT32 MapByteCnt;     // bytes of the map (0: no map yet)
    UINT64 MapFileOffset;  // byte offset of diskmap.cib's data on the volume
    UINT32 MapStatus;      // 0 OK, 1 not a shutdown save, 2 bad signature, 3 read error
} MapQueryInfo;
KV_ASSERT_OFFSET(MapQueryInfo, VolumeNumber, 1024);
KV_ASSERT_OFFSET(MapQueryInfo, VolLen, 1040);
KV_ASSERT_OFFSET(MapQueryInfo, MapByteCnt, 1060);
KV_ASSERT_OFFSET(MapQueryInfo, MapFileOffset, 1064);
KV_ASSERT_OFFSET(MapQueryInfo, MapStatus, 1072);
KV_ASSERT_SIZE(MapQueryInfo, 1080);

KV_BEGIN_C

// The driver's version and map state. A failure leaves the record zeroed.
KV_EXPORT UINT32 ZQFLTR_mapquery(WCHAR letter, HANDLE handle, MapQueryInfo* info);
// Tells the driver the volume's number (0-26) and where its map file's data
// starts on the volume (not 0).
KV_EXPORT UINT32 ZQFLTR_mapset(WCHAR letter, HANDLE handle, UINT32 volumeNumber,
                               UINT64 mapFileOffset);
// Copies the first `length` bytes of the snapshot map into `buffer`, in chunks
// of at most 32,768 bytes. A failure, or a map shorter than `length`, leaves the
// buffer zeroed and returns ZQFLTR_ERR_IOCTL_FAIL.
KV_EXPORT UINT32 ZQFLTR_mapget(WCHAR letter, HANDLE handle, UINT32 length, BYTE* buffer);
// A heap copy of the whole snapshot map with its size and block count; free it
// with ZQFLTR_mapgetfree only. On failure the outputs are 0 and null.
KV_EXPORT UINT32 ZQFLTR_mapgetmalloc(WCHAR letter, HANDLE handle, UINT32* mapBytes,
                                     UINT64* blockCount, void** map);
// Frees a copy of ZQFLTR_mapgetmalloc and sets `*map` to null. Always 0.
KV_EXPORT UINT32 ZQFLTR_mapgetfree(void** map);
KV_EXPORT UINT32 ZQFLTR_vsswatch(WCHAR letter, HANDLE handle);      // arm the split
KV_EXPORT UINT32 ZQFLTR_vsscancel(WCHAR letter, HANDLE handle);     // disarm, clear snapshot map
KV_EXPORT UINT32 ZQFLTR_snapforward(WCHAR letter, HANDLE handle);   // split now
KV_EXPORT UINT32 ZQFLTR_snaprollback(WCHAR letter, HANDLE handle);  // merge snapshot map back
KV_EXPORT UINT32 ZQFLTR_mapsave(WCHAR letter, HANDLE handle);       // save the map to the file
// Merges the saved map into the live map. It fails also when the file was read
// but not saved at shutdown: ZQFLTR_mapquery's MapStatus tells which.
KV_EXPORT UINT32 ZQFLTR_mapread(WCHAR letter, HANDLE handle);
// Reads or writes 4,096 bytes of the volume at `offset` below the file system.
KV_EXPORT UINT32 ZQFLTR_diskread(WCHAR letter, HANDLE handle, UINT64 offset, BYTE* buffer);
KV_EXPORT UINT32 ZQFLTR_diskwrite(WCHAR letter, HANDLE handle, UINT64 offset, const BYTE* data);
// Creates (or reuses) "X:\diskmap.cib", large enough for the volume's map and its
// trailer in whole 64 KB blocks, zero-filled, uncompressed, and leaves it with
// ZQFLTR_MAP_FILE_ATTRIBUTES. ZQFLTR_ERR_IOCTL_INVALID_INPUT when the volume has
// no map yet; ZQFLTR_ERR_MAPFILE_INVALID_HANDLE when an existing file is a
// reparse point or has more than one name.
KV_EXPORT UINT32 ZQFLTR_createmapfile(WCHAR letter, HANDLE handle);
// The minifilter's defrag flag (1 when clusters were moved); a non-zero `reset`
// clears it after answering.
KV_EXPORT UINT32 ZQFLTR_FSF_defragflag(UINT32 reset, UINT32* flag);

// Copy-on-write controls: the driver does not serve them, so a volume with the
// filter answers ZQFLTR_ERR_IOCTL_FAIL.
KV_EXPORT UINT32 ZQFLTR_mapquery_cow(WCHAR letter, HANDLE handle, BYTE* output);
KV_EXPORT UINT32 ZQFLTR_mapset_cow(WCHAR letter, HANDLE handle, const BYTE* input);
KV_EXPORT UINT32 ZQFLTR_mapreset_cow(WCHAR letter, HANDLE handle);
KV_EXPORT UINT32 ZQFLTR_snapshot_cow(WCHAR letter, HANDLE handle);
KV_EXPORT UINT32 ZQFLTR_snapint_cow(WCHAR letter, HANDLE handle);
KV_EXPORT UINT32 ZQFLTR_stopthreads_cow(WCHAR letter, HANDLE handle);

// The name of a result code ("ZQFLTR_SUCCESS", ...), or null for any other code.
KV_EXPORT const WCHAR* ZQFLTR_ErrCodeToStr(UINT32 code);

KV_END_C

KV_DECLARE_CRT_TEXT_CONVERSIONS(ZQFLTR);
