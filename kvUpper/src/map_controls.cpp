// The map controls that carry no data: arming and releasing the split, saving
// and reading the map file.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>

#include "send_filter_ioctl.h"

using namespace kvupper;

// Each of these exports sends its code with no input and a discarded reply, and returns
// SendFilterIoctl's result. A handle of INVALID_HANDLE_VALUE makes the send open the volume from
// `letter`.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_vsswatch(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_VSSWATCH);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_vsscancel(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_VSSCANCEL);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_snapforward(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_SNAPFORWARD);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_snaprollback(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_SNAPROLLBACK);
}

// Asks the driver to save its map; the driver writes into the file made by ZQFLTR_createmapfile.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapsave(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_MAPSAVE);
}

KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_mapread(WCHAR letter, HANDLE handle) {
    return SendFilterIoctl(nullptr, nullptr, letter, handle, ZQFLTR_IOCTL_MAPREAD);
}
