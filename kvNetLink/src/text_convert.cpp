// The library's text conversion pair and its line-end trimmer.
#include <kvNetLink.h>
#include <win32/wtext.h>

int ZQNET_sctowc(WCHAR* out, size_t outChars, const char* text) {
    return KvNarrowToWide(out, outChars, text);
}

int ZQNET_wctosc(char* out, size_t outBytes, const WCHAR* text) {
    return KvWideToNarrow(out, outBytes, text);
}

UINT32 ZQNET_chomp(WCHAR* text) {
    if (text == nullptr) {
        return ZQNET_SUCCESS;
    }
    for (WCHAR end : {u'\r', u'\n'}) {
        WCHAR* last = const_cast<WCHAR*>(KvWcsRChr(text, end));
        if (last != nullptr) {
            *last = 0;
        }
    }
    return ZQNET_SUCCESS;
}
