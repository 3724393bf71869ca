// The library's own diagnostic log, diskio.log in the data folder: one line per
// probe event with a log code (the place), an internal code (named) and a text.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

// Internal codes of the probe steps; they never leave the library.
enum InternalCode : UINT32 {
    KVZ_SUCCESS = 0,
    KVZ_FAILURE = 1,
    KVZ_PARAM_INVALID = 999,
    KVZ_INFORMATION = 1000,
    KVZ_FS_INVALID_PATH = 9100,
    KVZ_FS_INVALID_HANDLE = 9101,
    KVZ_FS_FILEOPEN = 9102,
    KVZ_FS_FILECREATE = 9103,
    KVZ_FS_FILEDELETE = 9104,
    KVZ_FS_DIRCREATE = 9105,
    KVZ_FS_FILESIZE = 9106,
    KVZ_FS_FILESTATERR = 9107,
    KVZ_FS_FILEACCESS = 9108,
    KVZ_FS_PERMISSIONS = 9109,
    KVZ_DISK_IOCTL_SKBOOTSECT = 160000,
    KVZ_DISK_IOCTL_RDBOOTSECT = 160001,
    KVZ_DISK_IOCTL_DRIVELAYOUT = 160002,
    KVZ_DISK_IOCTL_SQPROPERTY = 160003,
    KVZ_DISK_IOCTL_GEOMETRY = 160004,
    KVZ_DISK_IOCTL_VOLEXTENTS = 160005,
    KVZ_DISK_IOCTL_VOLSPACE = 160006,
    KVZ_DISK_IOCTL_VOLINFO = 160007,
    KVZ_DISK_INVALID_DISK = 160008,
    KVZ_DISK_CHANGE_DETECTED = 160009,
    KVZ_DISK_CHANGE_UNSELECTED = 160010,
    KVZ_DISK_PROTCLUST_IOCTL = 160011,
    KVZ_DISK_PROTCLUST_FUNC = 160012,
    KVZ_DISK_DEFRAG_EXCEED_MAXFRAGS = 160013,
    KVZ_DISK_READ_INVALIDADD = 160014,
    KVZ_DISK_READ_INVALIDALIGN = 160015,
    KVZ_DISK_READ_SEEK = 160016,
    KVZ_DISK_ERR_NOMEM = 160017,
    KVZ_DISK_BITMAP_INVALID = 160018,
};

// Code a disk without partition table is reported with; it has no name.
constexpr UINT32 kNoPartitionTableCode = 10021;

constexpr size_t kDiskLogTextUnits = 512;
constexpr size_t kDiskLogPathUnits = 512;

// The name of an internal code, or null when it has none.
const WCHAR* InternalCodeName(UINT32 code);

// One complete line, CR LF included, into out (always terminated). Returns the
// length of the line, or 0 when it does not fit.
size_t FormatDiskLogLine(char* out, size_t capacity, const SYSTEMTIME& localTime, UINT32 logCode,
                         UINT32 internalCode, const WCHAR* text);

// Where expanded events go: the library installs the diskio.log writer; tests
// may put their own in its place. Returns the previous one.
using DiskLogSink = void (*)(UINT32 logCode, UINT32 internalCode, const WCHAR* text);
DiskLogSink SetDiskLogSink(DiskLogSink sink);

// Expands one event and hands it to the sink; format may be null or empty
// (then the text is " - ").
void WriteDiskLog(UINT32 logCode, UINT32 internalCode, const WCHAR* format, ...);

}  // namespace kvprobe
