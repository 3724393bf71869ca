// Creating the change-map file "X:\diskmap.cib": the driver later writes the map
// and its trailer straight to the file's clusters on the volume, so the file is
// made large enough in whole 64 KB blocks, zero-filled and uncompressed.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include "control_buffer.h"
#include "platform_calls.h"

using namespace kvupper;

namespace {

// Blocks the map and its trailer take.
UINT32 MapFileBlocks(UINT32 mapBytes) {
    const UINT64 bytes = static_cast<UINT64>(mapBytes) + sizeof(MapTrailer);
    return static_cast<UINT32>((bytes + ZQFLTR_BLOCK_SIZE - 1) / ZQFLTR_BLOCK_SIZE);
}

// The file opened must be an ordinary file of its own: the zeros written below
// would otherwise land in whatever a reparse point or another name leads to.
bool IsPlainSingleFile(const PlatformCalls& calls, HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!calls.getFileInformation(file, &info))
        return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && info.nNumberOfLinks <= 1;
}

// Opens the existing file for its attributes only (no data access, so a
// read-only file opens too) and looks at it.
bool ExistingFileIsPlain(const PlatformCalls& calls, const WCHAR* path) {
    HANDLE file = calls.createFile(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr)
        return false;
    const bool plain = IsPlainSingleFile(calls, file);
    calls.closeHandle(file);
    return plain;
}

UINT32 ZeroFill(const PlatformCalls& calls, HANDLE file, UINT32 blocks) {
    ControlBuffer zeros = NewControlBuffer();
    if (zeros == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    for (UINT32 i = 0; i < blocks; ++i) {
        DWORD written = 0;
        if (!calls.writeFile(file, zeros.get(), ZQFLTR_BLOCK_SIZE, &written, nullptr) ||
            written != ZQFLTR_BLOCK_SIZE)
            return ZQFLTR_ERR_MAPFILE_WRITE;
    }
    return ZQFLTR_SUCCESS;
}

}  // namespace

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_createmapfile(WCHAR letter, HANDLE handle) {
    MapQueryInfo info;
    const UINT32 queried = ZQFLTR_mapquery(letter, handle, &info);
    if (queried != ZQFLTR_SUCCESS)
        return queried;
    // Without a map the file's size is unknown; one made now would be too small
    // for the driver's saves on a large volume.
    if (info.MapByteCnt == 0)
        return ZQFLTR_ERR_IOCTL_INVALID_INPUT;
    const UINT32 blocks = MapFileBlocks(info.MapByteCnt);

    const PlatformCalls& calls = Platform();
    WCHAR path[] = u"?:\\" ZQFLTR_MAP_FILE_NAME;
    path[0] = letter;
    // An existing file is looked at through a handle of its own before any of
    // its attributes change: a name that leads elsewhere is left as it was.
    const DWORD previousAttributes = calls.getFileAttributes(path);
    if (previousAttributes != INVALID_FILE_ATTRIBUTES && !ExistingFileIsPlain(calls, path))
        return ZQFLTR_ERR_MAPFILE_INVALID_HANDLE;
    // An existing read-only file must be opened for writing; every failure from
    // here gives it its attributes back.
    calls.setFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
    auto restoreAttributes = [&] {
        if (previousAttributes != INVALID_FILE_ATTRIBUTES)
            calls.setFileAttributes(path, previousAttributes);
    };
    HANDLE file = calls.createFile(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS,
        FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        restoreAttributes();
        return ZQFLTR_ERR_MAPFILE_INVALID_HANDLE;
    }
    // The name may have changed hands since it was looked at.
    if (!IsPlainSingleFile(calls, file)) {
        calls.closeHandle(file);
        restoreAttributes();
        return ZQFLTR_ERR_MAPFILE_INVALID_HANDLE;
    }

    USHORT compression = COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    calls.deviceIoControl(file, FSCTL_SET_COMPRESSION, &compression, sizeof compression, nullptr, 0,
                          &returned, nullptr);

    const UINT32 filled = ZeroFill(calls, file, blocks);
    if (filled != ZQFLTR_SUCCESS) {
        calls.closeHandle(file);
        restoreAttributes();
        return filled;
    }
    calls.flushFileBuffers(file);
    calls.closeHandle(file);
    calls.setFileAttributes(path, ZQFLTR_MAP_FILE_ATTRIBUTES);
    return ZQFLTR_SUCCESS;
}
