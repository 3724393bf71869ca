// UTF-16 text helpers. WCHAR text is UTF-16; narrow text is either UTF-8
// (paths and texts handed to native libraries) or the byte-for-code form of
// the C run time's default locale, in which each byte is the character of the
// same code.
//
// Results are the Windows run time's numbers (kv/crt_errors.h): 0, 80 when the
// text was cut to fit (still terminated), 42 for a character that the target
// form cannot hold, 22 for a bad argument.
#pragma once

#include <kv/crt_errors.h>
#include <kv/win_types.h>

KV_BEGIN_C

KV_EXPORT size_t KvWcsLen(const WCHAR* text);
KV_EXPORT size_t KvWcsNLen(const WCHAR* text, size_t max);

// Copies src into dst (capacity in WCHARs, terminator included). A text that does
// not fit is cut and terminated, and the result is 80.
KV_EXPORT int KvWcsCopy(WCHAR* dst, size_t capacity, const WCHAR* src);
// Appends src to the text in dst under the same rule.
KV_EXPORT int KvWcsAppend(WCHAR* dst, size_t capacity, const WCHAR* src);

KV_EXPORT int KvWcsCmp(const WCHAR* a, const WCHAR* b);
KV_EXPORT int KvWcsNCmp(const WCHAR* a, const WCHAR* b, size_t count);
// Compares ignoring case (ASCII and Latin-1 letters, as file names on the
// system's volumes are compared).
KV_EXPORT int KvWcsICmp(const WCHAR* a, const WCHAR* b);
KV_EXPORT int KvWcsNICmp(const WCHAR* a, const WCHAR* b, size_t count);
KV_EXPORT WCHAR KvWcharUpper(WCHAR c);
KV_EXPORT WCHAR KvWcharLower(WCHAR c);

KV_EXPORT const WCHAR* KvWcsChr(const WCHAR* text, WCHAR c);
KV_EXPORT const WCHAR* KvWcsRChr(const WCHAR* text, WCHAR c);
KV_EXPORT const WCHAR* KvWcsStr(const WCHAR* text, const WCHAR* part);

// Byte-for-code conversions (the "C" locale of the run time).
KV_EXPORT int KvNarrowToWide(WCHAR* dst, size_t capacity, const char* src);
// A character above 255 leaves dst empty and gives 42.
KV_EXPORT int KvWideToNarrow(char* dst, size_t capacity, const WCHAR* src);

// UTF-8 <-> UTF-16. Unpaired surrogates and malformed UTF-8 give 42 with dst empty.
KV_EXPORT int KvUtf16ToUtf8(char* dst, size_t capacity, const WCHAR* src);
KV_EXPORT int KvUtf8ToUtf16(WCHAR* dst, size_t capacity, const char* src);

KV_END_C

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace kv {

// Convenience forms for the platform's own C++ code. Malformed input is
// replaced by U+FFFD (UTF-8 to UTF-16) or "?" (UTF-16 to UTF-8).
KV_EXPORT std::string ToUtf8(std::u16string_view text);
KV_EXPORT std::u16string ToUtf16(std::string_view text);

// Whether two names are the same when case is ignored (each character compared
// in upper case, as KvWcharUpper gives it): file, key and device names.
KV_EXPORT bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace kv
#endif
