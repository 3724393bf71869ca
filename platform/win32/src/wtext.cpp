/*
 * Provides wide-string routines over WCHAR in the manner of the C runtime, plus conversions
 * between Latin-1, UTF-8 and UTF-16. The C functions report KV_CRT_OK, KV_CRT_EINVAL,
 * KV_CRT_STRUNCATE or KV_CRT_EILSEQ and leave a usable destination terminated. The UTF converters
 * decode one code point at a time with DecodeUtf8 or DecodeUtf16 and re-encode it with the other
 * format's encoder. Case mapping covers ASCII and Latin-1 only. The kv functions return standard
 * strings and replace bad input rather than fail.
 */
#include <win32/wtext.h>

#include <string.h>

#include "internal/ansi_text.h"

namespace {

// Latin-1 lowercase is a to z plus U+00E0 to U+00FE without the division sign U+00F7; each lies
// 0x20 above its capital.
bool IsLatinLower(WCHAR c) {
    return (c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
}
bool IsLatinUpper(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}

// Encodes one code point into UTF-8; returns the byte count.
size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    // E.g. U+00E9 gives 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    // No range check: within this file every value comes from a decoder that has already capped it
    // at U+10FFFF.
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Encodes one code point into UTF-16 (a surrogate pair above U+FFFF); returns
// the unit count.
size_t EncodeUtf16(char32_t cp, WCHAR* out) {
    if (cp >= 0x10000) {
        // U+1F600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
        out[0] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
        out[1] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        return 2;
    }
    out[0] = static_cast<WCHAR>(cp);
    return 1;
}

// Decodes one UTF-16 code point at text[i]; advances i. Returns false for an
// unpaired surrogate.
bool DecodeUtf16(const WCHAR* text, size_t& i, char32_t& cp) {
    // i moves past the first unit before any check, so on failure it has already skipped the bad
    // unit, and kv::ToUtf8's loop simply continues.
    char32_t c = text[i++];
    if (c >= 0xD800 && c <= 0xDBFF) {
        // A high surrogate at the end meets the terminator here and is reported unpaired.
        char32_t low = text[i];
        if (low < 0xDC00 || low > 0xDFFF) {
            return false;
        }
        ++i;
        cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        return false;
    }
    cp = c;
    return true;
}

// Decodes one UTF-8 code point at text[i]; advances i. Rejects overlong forms,
// surrogates and values above U+10FFFF.
bool DecodeUtf8(const unsigned char* text, size_t& i, char32_t& cp) {
    // On failure i is left at the bad byte; callers that go on must step past it themselves.
    unsigned char b = text[i];
    size_t extra;
    char32_t min;
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // A terminator fails the continuation test, so a sequence cut short at the end never reads
        // beyond it.
        unsigned char c = text[i + k];
        if ((c & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong C0 80 decodes to 0, below min 0x80, and ED A0 80 to U+D800, a surrogate; both are
    // rejected.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    i += extra + 1;
    return true;
}

// Copies src up to its terminator, one unit at a time through `widen`, cutting
// it to capacity - 1 units; dst is always terminated. An absent src leaves dst
// empty.
template <typename Unit, typename Widen>
int CopyTerminated(WCHAR* dst, size_t capacity, const Unit* src, Widen widen) {
    if (dst == nullptr || capacity == 0) {
        return KV_CRT_EINVAL;
    }
    if (src == nullptr) {
        dst[0] = 0;
        return KV_CRT_EINVAL;
    }
    size_t i = 0;
    for (; i + 1 < capacity && src[i] != 0; ++i) {
        dst[i] = widen(src[i]);
    }
    dst[i] = 0;
    // src[i] is the first unit not copied; a nonzero one means the copy was cut.
    return src[i] == 0 ? KV_CRT_OK : KV_CRT_STRUNCATE;
}

// The start of a conversion into a fresh buffer: a usable dst is emptied
// first, so that a failed conversion leaves an empty string. KV_CRT_OK to go on.
template <typename Out, typename In>
int StartConversion(Out* dst, size_t capacity, const In* src) {
    if (dst == nullptr || capacity == 0) {
        return KV_CRT_EINVAL;
    }
    dst[0] = 0;
    return src == nullptr ? KV_CRT_EINVAL : KV_CRT_OK;
}

}  // namespace

KV_BEGIN_C

size_t KvWcsLen(const WCHAR* text) {
    size_t n = 0;
    // No null check: text must be terminated.
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

size_t KvWcsNLen(const WCHAR* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    return n;
}

int KvWcsCopy(WCHAR* dst, size_t capacity, const WCHAR* src) {
    return CopyTerminated(dst, capacity, src, [](WCHAR c) { return c; });
}

int KvWcsAppend(WCHAR* dst, size_t capacity, const WCHAR* src) {
    if (dst == nullptr || capacity == 0) {
        return KV_CRT_EINVAL;
    }
    size_t used = KvWcsNLen(dst, capacity);
    // used == capacity means no terminator lies within capacity; the buffer is then terminated in
    // its last slot and reported truncated.
    if (used == capacity) {
        dst[capacity - 1] = 0;
        return KV_CRT_STRUNCATE;
    }
    // Appending is a copy into the room left after the existing text.
    return KvWcsCopy(dst + used, capacity - used, src);
}

int KvWcsCmp(const WCHAR* a, const WCHAR* b) {
    // SIZE_MAX stands for no limit; the loop ends at the first difference or at a shared
    // terminator.
    return KvWcsNCmp(a, b, SIZE_MAX);
}

int KvWcsNCmp(const WCHAR* a, const WCHAR* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            break;
        }
    }
    return 0;
}

WCHAR KvWcharUpper(WCHAR c) {
    // U+00FF has its capital at U+0178, outside Latin-1; KvWcharLower maps it back.
    if (c == 0xFF) {
        return 0x178;
    }
    return IsLatinLower(c) ? static_cast<WCHAR>(c - 0x20) : c;
}

WCHAR KvWcharLower(WCHAR c) {
    if (c == 0x178) {
        return 0xFF;
    }
    return IsLatinUpper(c) ? static_cast<WCHAR>(c + 0x20) : c;
}

int KvWcsICmp(const WCHAR* a, const WCHAR* b) {
    return KvWcsNICmp(a, b, SIZE_MAX);
}

int KvWcsNICmp(const WCHAR* a, const WCHAR* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        WCHAR ca = KvWcharLower(a[i]);
        WCHAR cb = KvWcharLower(b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

const WCHAR* KvWcsChr(const WCHAR* text, WCHAR c) {
    for (;; ++text) {
        // Tested before the terminator check, so searching for 0 returns the terminator's address.
        if (*text == c) {
            return text;
        }
        if (*text == 0) {
            return nullptr;
        }
    }
}

const WCHAR* KvWcsRChr(const WCHAR* text, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++text) {
        if (*text == c) {
            found = text;
        }
        if (*text == 0) {
            return found;
        }
    }
}

const WCHAR* KvWcsStr(const WCHAR* text, const WCHAR* part) {
    size_t n = KvWcsLen(part);
    // An empty part matches at the start of text.
    if (n == 0) {
        return text;
    }
    for (; *text != 0; ++text) {
        // KvWcsNCmp stops at text's terminator, so a tail shorter than part compares unequal.
        if (KvWcsNCmp(text, part, n) == 0) {
            return text;
        }
    }
    return nullptr;
}

int KvNarrowToWide(WCHAR* dst, size_t capacity, const char* src) {
    // Each byte is a Latin-1 character.
    return CopyTerminated(dst, capacity, src,
                          [](char c) { return static_cast<WCHAR>(static_cast<unsigned char>(c)); });
}

int KvWideToNarrow(char* dst, size_t capacity, const WCHAR* src) {
    if (int start = StartConversion(dst, capacity, src); start != KV_CRT_OK) {
        return start;
    }
    size_t n = KvWcsLen(src);
    // Every unit is checked before anything is written, so a unit above 0xFF leaves dst empty
    // rather than half-filled.
    for (size_t i = 0; i < n; ++i) {
        if (src[i] > 0xFF) {
            return KV_CRT_EILSEQ;
        }
    }
    size_t i = 0;
    for (; i + 1 < capacity && i < n; ++i) {
        dst[i] = static_cast<char>(src[i]);
    }
    dst[i] = 0;
    return i == n ? KV_CRT_OK : KV_CRT_STRUNCATE;
}

int KvUtf16ToUtf8(char* dst, size_t capacity, const WCHAR* src) {
    if (int start = StartConversion(dst, capacity, src); start != KV_CRT_OK) {
        return start;
    }
    size_t out = 0;
    size_t i = 0;
    while (src[i] != 0) {
        char32_t cp;
        if (!DecodeUtf16(src, i, cp)) {
            dst[0] = 0;
            return KV_CRT_EILSEQ;
        }
        char bytes[4];
        size_t n = EncodeUtf8(cp, bytes);
        // The + 1 keeps room for the terminator; cutting happens between code points, so a
        // multi-byte character is never split.
        if (out + n + 1 > capacity) {
            dst[out] = 0;
            // Keep scanning so that an illegal sequence further on still wins.
            while (src[i] != 0) {
                if (!DecodeUtf16(src, i, cp)) {
                    dst[0] = 0;
                    return KV_CRT_EILSEQ;
                }
            }
            return KV_CRT_STRUNCATE;
        }
        memcpy(dst + out, bytes, n);
        out += n;
    }
    dst[out] = 0;
    return KV_CRT_OK;
}

int KvUtf8ToUtf16(WCHAR* dst, size_t capacity, const char* src) {
    if (int start = StartConversion(dst, capacity, src); start != KV_CRT_OK) {
        return start;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(src);
    size_t out = 0;
    size_t i = 0;
    bool cut = false;
    while (text[i] != 0) {
        char32_t cp;
        if (!DecodeUtf8(text, i, cp)) {
            dst[0] = 0;
            return KV_CRT_EILSEQ;
        }
        WCHAR units[2];
        size_t n = EncodeUtf16(cp, units);
        // After the first code point that does not fit, later ones are still decoded, so bad input
        // still yields EILSEQ, but none is written, even a shorter one that would fit.
        if (cut || out + n + 1 > capacity) {
            cut = true;
            continue;
        }
        memcpy(dst + out, units, n * sizeof(WCHAR));
        out += n;
    }
    dst[out] = 0;
    return cut ? KV_CRT_STRUNCATE : KV_CRT_OK;
}

KV_END_C

namespace kv {

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    // The copy supplies a terminator for DecodeUtf16's look-ahead after a trailing high surrogate;
    // each unpaired surrogate becomes '?'.
    std::u16string copy(text);
    size_t i = 0;
    while (i < copy.size()) {
        char32_t cp;
        if (!DecodeUtf16(copy.c_str(), i, cp)) {
            out.push_back('?');
            continue;
        }
        char bytes[4];
        out.append(bytes, EncodeUtf8(cp, bytes));
    }
    return out;
}

// Equal length is required, then each unit is compared through KvWcharUpper, so U+00FF matches
// U+0178.
bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (KvWcharUpper(a[i]) != KvWcharUpper(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // The copy gives DecodeUtf8 a terminator to stop at; an invalid byte becomes U+FFFD and
    // decoding resumes at the next byte.
    std::string copy(text);
    const auto* p = reinterpret_cast<const unsigned char*>(copy.c_str());
    size_t i = 0;
    while (i < copy.size()) {
        char32_t cp;
        if (!DecodeUtf8(p, i, cp)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        WCHAR units[2];
        out.append(units, EncodeUtf16(cp, units));
    }
    return out;
}

}  // namespace kv

namespace kvw {

std::u16string AnsiToWide(LPCSTR text) {
    // A null pointer gives an empty string; otherwise the bytes are decoded as UTF-8 by
    // kv::ToUtf16.
    return text == nullptr ? std::u16string() : kv::ToUtf16(text);
}

}  // namespace kvw
