// The pair of narrow/wide text conversions that every library of the system
// exports under its own prefix (PREFIX_sctowc and PREFIX_wctosc). They are
// written once here; a library declares them in its public header with
// KV_DECLARE_CRT_TEXT_CONVERSIONS(PREFIX) and defines them in one of its
// sources with KV_DEFINE_CRT_TEXT_CONVERSIONS(PREFIX).
//
// Both convert in the C run time's default ("C") locale, which the libraries
// never change: each byte becomes the character of the same code and back.
//   PREFIX_sctowc(out, outChars, text): out holds outChars WCHARs, terminator
//     included.
//   PREFIX_wctosc(out, outBytes, text): out holds outBytes bytes, terminator
//     included.
// Results (kv/crt_errors.h): 0; 80 when the text was cut to fit (still
// terminated); 42 from wctosc for a character above 255, with out left empty;
// 22 for a null or empty out-buffer or a null text.
#pragma once

#include <kv/win_types.h>
#include <win32/wtext.h>

#define KV_DECLARE_CRT_TEXT_CONVERSIONS(PREFIX)                                               \
    KV_EXTERN_C KV_EXPORT int PREFIX##_sctowc(WCHAR* out, size_t outChars, const char* text); \
    KV_EXTERN_C KV_EXPORT int PREFIX##_wctosc(char* out, size_t outBytes, const WCHAR* text)

#define KV_DEFINE_CRT_TEXT_CONVERSIONS(PREFIX)                                                 \
    KV_EXTERN_C KV_EXPORT int PREFIX##_sctowc(WCHAR* out, size_t outChars, const char* text) { \
        return KvNarrowToWide(out, outChars, text);                                            \
    }                                                                                          \
    KV_EXTERN_C KV_EXPORT int PREFIX##_wctosc(char* out, size_t outBytes, const WCHAR* text) { \
        return KvWideToNarrow(out, outBytes, text);                                            \
    }                                                                                          \
    static_assert(true, "")
