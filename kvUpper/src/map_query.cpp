// The driver's view of a volume, and placing its map file.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include <cstring>

#include "control_buffer.h"
#include "send_filter_ioctl.h"

using namespace kvupper;

// `info` is zeroed before the send, so every failure leaves it all zeros. On success the reply is
// copied into a MapQueryBlock and then field by field into `info`, with the version widened.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapquery(WCHAR letter, HANDLE handle, MapQueryInfo* info) {
    if (info == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    std::memset(info, 0, sizeof *info);
    ControlBuffer output = NewControlBuffer();
    if (output == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    const UINT32 result =
        SendFilterIoctl(nullptr, output.get(), letter, handle, ZQFLTR_IOCTL_MAPQUERY);
    if (result != ZQFLTR_SUCCESS)
        return result;

    MapQueryBlock block;
    std::memcpy(&block, output.get(), sizeof block);
    // The driver's version text may lack a terminator, so the last byte is forced to one before it
    // is widened.
    block.Version[sizeof block.Version - 1] = '\0';  // at most 511 characters
    KvNarrowToWide(info->Version, ZQFLTR_VERSION_CHARS, block.Version);
    info->VolumeNumber = block.VolumeNumber;
    info->Watch = block.Watch;
    info->Generation = block.Generation;
    info->VolLen = block.VolLen;
    info->BlockCount = block.BlockCount;
    info->MapUlongCnt = block.MapUlongCnt;
    info->MapByteCnt = block.MapByteCnt;
    info->MapFileOffset = block.MapFileOffset;
    info->MapStatus = block.MapStatus;
    return ZQFLTR_SUCCESS;
}

// Writes only the volume number and map-file offset, at the same positions the MapQueryBlock reply
// uses, into an otherwise untouched input buffer. A zero offset or a volume number above
// ZQFLTR_MAX_VOLUME_NUMBER is refused before anything is sent.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapset(WCHAR letter, HANDLE handle, UINT32 volumeNumber,
                                           UINT64 mapFileOffset) {
    if (volumeNumber > ZQFLTR_MAX_VOLUME_NUMBER || mapFileOffset == 0)
        return ZQFLTR_ERR_IOCTL_INVALID_INPUT;
    ControlBuffer input = NewControlBuffer();
    if (input == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    std::memcpy(input.get() + offsetof(MapQueryBlock, VolumeNumber), &volumeNumber,
                sizeof volumeNumber);
    std::memcpy(input.get() + offsetof(MapQueryBlock, MapFileOffset), &mapFileOffset,
                sizeof mapFileOffset);
    return SendFilterIoctl(input.get(), nullptr, letter, handle, ZQFLTR_IOCTL_MAPSET);
}
