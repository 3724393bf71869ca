// Copying the snapshot map out of the driver, chunk by chunk.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "control_buffer.h"
#include "send_filter_ioctl.h"

using namespace kvupper;

namespace {

// The map bytes a MAPGET reply carries: its own length, but never more than a
// chunk, than the bytes that came back after the header, or than `wanted`.
UINT32 ReplyBytes(const BYTE* reply, DWORD returned, UINT32 wanted) {
    // A reply no longer than the header carries no map bytes. Zero tells CopyMap that the map has
    // ended.
    if (returned <= MAP_CHUNK_DATA_OFFSET)
        return 0;
    MapChunkHeader header;
    std::memcpy(&header, reply, sizeof header);
    // The header's Length is not trusted alone. For example, a Length of 70,000 is cut to
    // ZQFLTR_MAPGET_CHUNK, and near the end it is cut to the bytes still wanted.
    return std::min({header.Length, ZQFLTR_MAPGET_CHUNK,
                     static_cast<UINT32>(returned - MAP_CHUNK_DATA_OFFSET), wanted});
}

// Repeats MAPGET requests, each appending the bytes of one reply, until `length` bytes are in
// `buffer`. Any send failure or empty reply stops the copy and returns its code.
UINT32 CopyMap(WCHAR letter, HANDLE handle, UINT32 length, BYTE* buffer) {
    ControlBuffer input = NewControlBuffer();
    ControlBuffer output = NewControlBuffer();
    if (input == nullptr || output == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    UINT32 copied = 0;
    while (copied < length) {
        // `copied` goes in the header's first field, so each request continues where the last one
        // stopped.
        MapChunkHeader request{copied, 0};
        std::memcpy(input.get(), &request, sizeof request);
        DWORD returned = 0;
        const UINT32 result = SendFilterIoctl(input.get(), output.get(), letter, handle,
                                              ZQFLTR_IOCTL_MAPGET, &returned);
        if (result != ZQFLTR_SUCCESS)
            return result;
        // A reply without bytes means the map ends before `length`: the copy
        // cannot be completed.
        const UINT32 bytes = ReplyBytes(output.get(), returned, length - copied);
        if (bytes == 0)
            return ZQFLTR_ERR_IOCTL_FAIL;
        // Map bytes start after the header, at MAP_CHUNK_DATA_OFFSET.
        std::memcpy(buffer + copied, output.get() + MAP_CHUNK_DATA_OFFSET, bytes);
        copied += bytes;
    }
    return ZQFLTR_SUCCESS;
}

}  // namespace

// The buffer is zeroed on entry and again on failure, so a caller never sees a partial map. Every
// failure except INVALID_BUFFER is reported as ZQFLTR_ERR_IOCTL_FAIL.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapget(WCHAR letter, HANDLE handle, UINT32 length,
                                           BYTE* buffer) {
    if (buffer == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    if (length == 0)
        return ZQFLTR_ERR_IOCTL_INVALID_INPUT;
    std::memset(buffer, 0, length);
    const UINT32 result = CopyMap(letter, handle, length, buffer);
    if (result != ZQFLTR_SUCCESS) {
        std::memset(buffer, 0, length);
        return result == ZQFLTR_ERR_IOCTL_INVALID_BUFFER ? result : ZQFLTR_ERR_IOCTL_FAIL;
    }
    return ZQFLTR_SUCCESS;
}

// Queries the map size, allocates it with malloc and copies the map in; the caller releases it
// with ZQFLTR_mapgetfree. The outputs are cleared first, so any failure leaves zeros and a null
// map.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapgetmalloc(WCHAR letter, HANDLE handle, UINT32* mapBytes,
                                                 UINT64* blockCount, void** map) {
    if (mapBytes == nullptr || blockCount == nullptr || map == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    *mapBytes = 0;
    *blockCount = 0;
    *map = nullptr;
    MapQueryInfo info;
    UINT32 result = ZQFLTR_mapquery(letter, handle, &info);
    if (result != ZQFLTR_SUCCESS)
        return result;
    // A volume without a map gives zero bytes and is refused instead of making a zero-byte
    // allocation.
    if (info.MapByteCnt == 0)
        return ZQFLTR_ERR_IOCTL_INVALID_INPUT;
    BYTE* copy = static_cast<BYTE*>(std::malloc(info.MapByteCnt));
    if (copy == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    result = ZQFLTR_mapget(letter, handle, info.MapByteCnt, copy);
    if (result != ZQFLTR_SUCCESS) {
        std::free(copy);
        return result;
    }
    *mapBytes = info.MapByteCnt;
    *blockCount = info.BlockCount;
    *map = copy;
    return ZQFLTR_SUCCESS;
}

// Accepts a null pointer or a null *map and returns success; after freeing, *map is nulled so a
// second call does nothing.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapgetfree(void** map) {
    if (map != nullptr && *map != nullptr) {
        std::free(*map);
        *map = nullptr;
    }
    return ZQFLTR_SUCCESS;
}
