// The library's pair of byte-for-code text conversions; results are the run
// time's numbers (0, 80 cut to fit, 42 a character above 255).
#include <kvDiskProbe.h>
#include <win32/wtext.h>

KV_EXTERN_C KV_EXPORT int ZQPRB_sctowc(WCHAR* out, size_t outChars, const char* text) {
    return KvNarrowToWide(out, outChars, text);
}

KV_EXTERN_C KV_EXPORT int ZQPRB_wctosc(char* out, size_t outBytes, const WCHAR* text) {
    return KvWideToNarrow(out, outBytes, text);
}
