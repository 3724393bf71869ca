// The copy-on-write controls. The lower filter refuses them; they are sent as
// they are so that a caller sees the driver's answer.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include "send_filter_ioctl.h"

using namespace kvupper;

// A null output buffer is refused with the invalid-buffer code before any request is sent.
// Otherwise the query sends no input and the caller's buffer as the output.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapquery_cow(WCHAR letter, HANDLE handle, BYTE* output) {
    if (output == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    return SendFilterIoctl(nullptr, output, letter, handle, ZQFLTR_IOCTL_MAPQUERY_COW);
}

// Mirrors the query: a null input is refused before sending, and only the caller's input buffer
// goes out.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapset_cow(WCHAR letter, HANDLE handle, const BYTE* input) {
    if (input == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    return SendFilterIoctl(input, nullptr, letter, handle, ZQFLTR_IOCTL_MAPSET_COW);
}

// This and the three controls after it carry no buffer either way. Their result is whatever
// SendFilterIoctl returns for the request.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapreset_cow(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_MAPRESET_COW);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_snapshot_cow(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_SNAPSHOT_COW);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_snapint_cow(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_SNAPINT_COW);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_stopthreads_cow(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_STOPTHREADS_COW);
}
