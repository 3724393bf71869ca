// A formatter for the Windows-style format strings of the system's texts.
//
// Wide form (KvFormatW): %s and %ls take WCHAR text, %S and %hs take narrow text,
// %c takes a WCHAR, %C a narrow character. Narrow form (KvFormatA): %s takes narrow
// text, %S and %ls wide text, %c a narrow character, %C a WCHAR.
// Also: %d %i %u %x %X %o with h, hh, l, ll, I32, I64, I, z length; %p; %f %e %g;
// flags - + blank # 0; width and precision, also as *; %%.
// A null text argument prints "(null)".
//
// The output is always terminated within capacity (when capacity > 0). The result
// is the length of the whole output, without the terminator, as if there were
// room: a result >= capacity means the text was cut. A malformed format gives -1.
#pragma once

#include <stdarg.h>
#include <kv/win_types.h>

KV_BEGIN_C

KV_EXPORT int KvFormatW(WCHAR* out, size_t capacity, const WCHAR* format, ...);
KV_EXPORT int KvVFormatW(WCHAR* out, size_t capacity, const WCHAR* format, va_list args);
KV_EXPORT int KvFormatA(char* out, size_t capacity, const char* format, ...);
KV_EXPORT int KvVFormatA(char* out, size_t capacity, const char* format, va_list args);

KV_END_C
