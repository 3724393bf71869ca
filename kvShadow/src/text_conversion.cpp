// The byte-for-code text conversion pair that every library of the system exports.
#include <kvShadow.h>
#include <win32/wtext.h>

KV_EXTERN_C KV_EXPORT int ZQVSS_sctowc(WCHAR* out, size_t outChars, const char* text) {
    return KvNarrowToWide(out, outChars, text);
}

KV_EXTERN_C KV_EXPORT int ZQVSS_wctosc(char* out, size_t outBytes, const WCHAR* text) {
    return KvWideToNarrow(out, outBytes, text);
}
