// The library's pair of byte-for-code text conversions.
#include <kvDiskProbe.h>
#include <win32/wtext.h>

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_sctowc(WCHAR* out, size_t outUnits, const char* text) {
    return static_cast<UINT32>(KvNarrowToWide(out, outUnits, text));
}

KV_EXTERN_C KV_EXPORT UINT32 ZQPRB_wctosc(char* out, size_t outBytes, const WCHAR* text) {
    return static_cast<UINT32>(KvWideToNarrow(out, outBytes, text));
}
