// Version report and the checks that have nothing left to do.
#include <kvShadow.h>

#include "windows_class.h"

#include <win32/wtext.h>

// Each out pointer that is non-null is filled and each null one is skipped, so a caller may ask
// for any subset; the call reports success in every case.
KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_getversion(WCHAR* version, UINT32* number, UINT32* winClass) {
    if (version != nullptr) {
        // The version text goes into at most 20 characters of the caller's buffer.
        KvWcsCopy(version, 20, u"1.1.6.0");
    }
    if (number != nullptr) {
        *number = 1;
    }
    if (winClass != nullptr) {
        *winClass = kvshadow::CurrentWindowsClass();
    }
    return ZQVSS_SUCCESS;
}

namespace {

// The check, COM setup and COM teardown exports all come here and only report success.
UINT32 NothingToDo() {
    return ZQVSS_SUCCESS;
}

}  // namespace

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_checkwin(void) {
    return NothingToDo();
}

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_com_init(void) {
    return NothingToDo();
}

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_com_uninit(void) {
    return NothingToDo();
}
