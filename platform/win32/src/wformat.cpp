/*
 * Implements printf-style formatting into narrow (char) or wide (WCHAR) buffers for the KvFormat
 * and KvVFormat entry points. FormatCore walks the format once and parses each directive into a
 * Spec of flags, width, precision, size and a narrow/wide override. It then reads the matching
 * argument from the va_list and hands it to PutInteger, PutFloating or PutText. All output passes
 * through a Sink, which stores characters only while room for a terminator remains but keeps
 * counting, so the result is the full length the output needed, as snprintf reports it. A null
 * format or an unrecognised conversion yields -1.
 */
#include <win32/wformat.h>
#include <win32/wtext.h>

#include <stdio.h>
#include <string.h>

#include <type_traits>

namespace {

// Writes characters into a bounded buffer while counting the whole output.
template <typename Ch>
class Sink {
public:
    // With a null out nothing is stored but the count still grows, so a call can only measure;
    // capacity counts units including the terminator.
    Sink(Ch* out, size_t capacity) : out_(out), capacity_(capacity) {}

    void Put(char32_t c) {
        // The last slot is kept for Finish's terminator: with capacity 4 only indices 0 to 2 are
        // stored, while count_ keeps counting past them.
        if (out_ != nullptr && count_ + 1 < capacity_) {
            out_[count_] = static_cast<Ch>(c);
        }
        ++count_;
    }
    void Repeat(char32_t c, int n) {
        for (int i = 0; i < n; ++i) {
            Put(c);
        }
    }
    // Terminates at count_, or at capacity_ - 1 after truncation, and returns the untruncated
    // length; with capacity 0 nothing is written.
    int Finish() {
        if (out_ != nullptr && capacity_ > 0) {
            out_[count_ < capacity_ ? count_ : capacity_ - 1] = 0;
        }
        return static_cast<int>(count_);
    }

private:
    Ch* out_;
    size_t capacity_;
    size_t count_ = 0;
};

// One parsed directive; precision -1 means none was given, and size decides which type an integer
// argument is read as.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    enum class Size { Default, Char, Short, Long, LongLong, Size, Ptr } size = Size::Default;
    bool forceWide = false;    // l / w on s and c
    bool forceNarrow = false;  // h on s and c
};

// Pads an already formatted narrow body with spaces to spec.width, before it unless '-' was given;
// the zero flag plays no part here.
template <typename Ch>
void PutPadded(Sink<Ch>& sink, const Spec& spec, const char* body, size_t bodyLen) {
    int pad = spec.width > static_cast<int>(bodyLen) ? spec.width - static_cast<int>(bodyLen) : 0;
    if (!spec.left) {
        sink.Repeat(' ', pad);
    }
    for (size_t i = 0; i < bodyLen; ++i) {
        sink.Put(static_cast<unsigned char>(body[i]));
    }
    if (spec.left) {
        sink.Repeat(' ', pad);
    }
}

template <typename Ch>
void PutInteger(Sink<Ch>& sink, const Spec& spec, unsigned long long magnitude, bool negative,
                char conv) {
    // Digits are collected least significant first; 72 bytes exceeds the 22 digits a 64-bit value
    // needs in octal, the smallest base used.
    char digits[72];
    int n = 0;
    unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : (conv == 'o' ? 8 : 10);
    const char* alphabet = (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
    // A do-while, so that zero still yields the single digit '0'.
    do {
        digits[n++] = alphabet[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // As in C, a zero value with precision 0 has no digits: %.0d of 0 gives only padding.
    if (spec.precision == 0 && n == 1 && digits[0] == '0') {
        n = 0;
    }
    // Precision is a minimum digit count: %.5d of 42 has n = 2 and gets 3 leading zeros.
    int precisionZeros = spec.precision > n ? spec.precision - n : 0;

    char prefix[3] = {0, 0, 0};
    int prefixLen = 0;
    bool signedConv = conv == 'd' || conv == 'i';
    if (signedConv) {
        if (negative) {
            prefix[prefixLen++] = '-';
        } else if (spec.plus) {
            prefix[prefixLen++] = '+';
        } else if (spec.space) {
            prefix[prefixLen++] = ' ';
        }
    } else if (spec.alt && n > 0 && (conv == 'x' || conv == 'X')) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = conv;
    } else if (spec.alt && conv == 'o' && precisionZeros == 0) {
        precisionZeros = 1;
    }

    int body = prefixLen + precisionZeros + n;
    int pad = spec.width > body ? spec.width - body : 0;
    // The zero flag is dropped with '-' or an explicit precision; otherwise zeros go between sign
    // and digits: %+06d of 42 has body 3, pad 3, giving '+00042'.
    bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad) {
        sink.Repeat(' ', pad);
    }
    for (int i = 0; i < prefixLen; ++i) {
        sink.Put(static_cast<unsigned char>(prefix[i]));
    }
    if (zeroPad) {
        sink.Repeat('0', pad);
    }
    sink.Repeat('0', precisionZeros);
    while (n > 0) {
        sink.Put(static_cast<unsigned char>(digits[--n]));
    }
    if (spec.left) {
        sink.Repeat(' ', pad);
    }
}

// Rebuilds a narrow printf format from the flags, with width and precision passed as '*'
// arguments, and lets snprintf render the value.
template <typename Ch>
void PutFloating(Sink<Ch>& sink, const Spec& spec, double value, char conv) {
    // Floating point is formatted by the C library on a narrow copy of the spec.
    char fmt[32];
    int k = 0;
    fmt[k++] = '%';
    if (spec.left)
        fmt[k++] = '-';
    if (spec.plus)
        fmt[k++] = '+';
    if (spec.space)
        fmt[k++] = ' ';
    if (spec.alt)
        fmt[k++] = '#';
    if (spec.zero)
        fmt[k++] = '0';
    fmt[k++] = '*';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = conv;
    fmt[k] = 0;
    char body[512];
    // 6 is C's default precision, passed explicitly because the built format always contains '.*'.
    int precision = spec.precision < 0 ? 6 : spec.precision;
    int len = snprintf(body, sizeof body, fmt, spec.width, precision, value);
    // An encoding error from snprintf leaves this directive empty.
    if (len < 0) {
        return;
    }
    // len is the length snprintf wanted; anything past 511 characters is dropped.
    size_t shown =
        static_cast<size_t>(len) < sizeof body ? static_cast<size_t>(len) : sizeof body - 1;
    // A default Spec, because snprintf has already applied width and flags.
    Spec plain;
    PutPadded(sink, plain, body, shown);
}

// Writes a narrow or wide string, cut to precision units and space-padded to width; a null pointer
// prints (null).
template <typename Ch, typename TextCh>
void PutText(Sink<Ch>& sink, const Spec& spec, const TextCh* text) {
    static const TextCh kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (text == nullptr) {
        text = kNull;
    }
    size_t len = 0;
    while (text[len] != 0 && (spec.precision < 0 || len < static_cast<size_t>(spec.precision))) {
        ++len;
    }
    int pad = spec.width > static_cast<int>(len) ? spec.width - static_cast<int>(len) : 0;
    if (!spec.left) {
        sink.Repeat(' ', pad);
    }
    for (size_t i = 0; i < len; ++i) {
        if constexpr (sizeof(TextCh) == 1) {
            // Narrow text is zero-extended byte by byte, so each byte becomes the code point of
            // the same value.
            sink.Put(static_cast<unsigned char>(text[i]));
        } else if constexpr (sizeof(Ch) == 1) {
            // Wide text into a narrow output: byte-for-code, '?' for what does not fit.
            sink.Put(text[i] > 0xFF ? u'?' : text[i]);
        } else {
            sink.Put(text[i]);
        }
    }
    if (spec.left) {
        sink.Repeat(' ', pad);
    }
}

// Arguments are read from args strictly in directive order, any '*' width and precision before the
// value they belong to.
template <typename Ch>
int FormatCore(Ch* out, size_t capacity, const Ch* format, va_list args) {
    Sink<Ch> sink(out, capacity);
    // A null format still terminates out, then reports -1.
    if (format == nullptr) {
        sink.Finish();
        return -1;
    }
    constexpr bool kWideOutput = sizeof(Ch) == 2;
    for (const Ch* p = format; *p != 0; ++p) {
        if (*p != '%') {
            // make_unsigned keeps narrow bytes above 0x7F from sign-extending into huge code
            // points.
            sink.Put(static_cast<char32_t>(static_cast<std::make_unsigned_t<Ch>>(*p)));
            continue;
        }
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '+') {
                spec.plus = true;
            } else if (*p == ' ') {
                spec.space = true;
            } else if (*p == '#') {
                spec.alt = true;
            } else if (*p == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            spec.width = va_arg(args, int);
            // A negative '*' width means left-justify, as in C.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.width = spec.width * 10 + (*p - '0');
                ++p;
            }
        }
        if (*p == '.') {
            ++p;
            // A '.' without digits means precision 0.
            spec.precision = 0;
            if (*p == '*') {
                // A negative value here acts as no precision, since every consumer tests precision
                // < 0.
                spec.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    spec.precision = spec.precision * 10 + (*p - '0');
                    ++p;
                }
            }
        }
        // Length modifiers, the Microsoft ones included.
        if (*p == 'h') {
            ++p;
            // h also selects narrow text for s and c, just as l or w selects wide.
            spec.forceNarrow = true;
            spec.size = Spec::Size::Short;
            if (*p == 'h') {
                ++p;
                spec.size = Spec::Size::Char;
            }
        } else if (*p == 'l') {
            ++p;
            spec.forceWide = true;
            spec.size = Spec::Size::Long;
            if (*p == 'l') {
                ++p;
                spec.size = Spec::Size::LongLong;
            }
        } else if (*p == 'w') {
            ++p;
            spec.forceWide = true;
        } else if (*p == 'z') {
            ++p;
            spec.size = Spec::Size::Size;
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                p += 3;
                spec.size = Spec::Size::LongLong;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 3;
                spec.size = Spec::Size::Long;
            } else {
                ++p;
                spec.size = Spec::Size::Ptr;
            }
        }
        Ch conv = *p;
        switch (conv) {
            case '%':
                sink.Put('%');
                break;
            case 'd':
            case 'i': {
                long long v;
                // Char and Short are read as int, since varargs promote them, then truncated: %hhd
                // of 300 prints 44.
                switch (spec.size) {
                    case Spec::Size::LongLong:
                        v = va_arg(args, long long);
                        break;
                    case Spec::Size::Size:
                    case Spec::Size::Ptr:
                        v = va_arg(args, ptrdiff_t);
                        break;
                    case Spec::Size::Char:
                        v = static_cast<signed char>(va_arg(args, int));
                        break;
                    case Spec::Size::Short:
                        v = static_cast<short>(va_arg(args, int));
                        break;
                    default:
                        v = va_arg(args, int);
                        break;  // Windows long is 32 bits
                }
                // Negating in unsigned arithmetic gives LLONG_MIN its magnitude
                // 9223372036854775808 without signed overflow.
                unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                                     : static_cast<unsigned long long>(v);
                PutInteger(sink, spec, magnitude, v < 0, static_cast<char>(conv));
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v;
                switch (spec.size) {
                    case Spec::Size::LongLong:
                        v = va_arg(args, unsigned long long);
                        break;
                    case Spec::Size::Size:
                    case Spec::Size::Ptr:
                        v = va_arg(args, size_t);
                        break;
                    case Spec::Size::Char:
                        v = static_cast<unsigned char>(va_arg(args, unsigned));
                        break;
                    case Spec::Size::Short:
                        v = static_cast<unsigned short>(va_arg(args, unsigned));
                        break;
                    default:
                        v = va_arg(args, unsigned);
                        break;
                }
                PutInteger(sink, spec, v, false, static_cast<char>(conv));
                break;
            }
            case 'p': {
                // Pointers print as uppercase hex zero-padded to 2 * sizeof(void*) digits, 16 on a
                // 64-bit build; precision and '-' are dropped.
                Spec pointer = spec;
                pointer.zero = true;
                pointer.precision = -1;
                if (pointer.width < static_cast<int>(2 * sizeof(void*))) {
                    pointer.width = 2 * sizeof(void*);
                }
                pointer.left = false;
                PutInteger(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false,
                           'p');
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                PutFloating(sink, spec, va_arg(args, double), static_cast<char>(conv));
                break;
            case 'c':
            case 'C': {
                // Lowercase c and s follow the output's width, uppercase C and S take the other
                // one; an h, l or w modifier then decides.
                bool wide = conv == 'c' ? kWideOutput : !kWideOutput;
                if (spec.forceWide)
                    wide = true;
                if (spec.forceNarrow)
                    wide = false;
                // The character arrives promoted to int; a zero ends the one-unit string at once,
                // so only padding is written.
                int raw = va_arg(args, int);
                if (wide) {
                    WCHAR text[2] = {static_cast<WCHAR>(raw), 0};
                    PutText(sink, spec, text);
                } else {
                    char text[2] = {static_cast<char>(raw), 0};
                    PutText(sink, spec, text);
                }
                break;
            }
            case 's':
            case 'S': {
                bool wide = conv == 's' ? kWideOutput : !kWideOutput;
                if (spec.forceWide)
                    wide = true;
                if (spec.forceNarrow)
                    wide = false;
                if (wide) {
                    PutText(sink, spec, va_arg(args, const WCHAR*));
                } else {
                    PutText(sink, spec, va_arg(args, const char*));
                }
                break;
            }
            default:
                // Also reached when the format ends right after '%' or its modifiers, since conv
                // is then the terminator.
                sink.Finish();
                return -1;
        }
    }
    return sink.Finish();
}

}  // namespace

// C linkage for the four entry points; each v-variant passes straight to FormatCore.
KV_BEGIN_C

int KvVFormatW(WCHAR* out, size_t capacity, const WCHAR* format, va_list args) {
    return FormatCore<WCHAR>(out, capacity, format, args);
}

// The varargs forms start a va_list and forward to their v-variant, which consumes it once.
int KvFormatW(WCHAR* out, size_t capacity, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = KvVFormatW(out, capacity, format, args);
    va_end(args);
    return n;
}

int KvVFormatA(char* out, size_t capacity, const char* format, va_list args) {
    return FormatCore<char>(out, capacity, format, args);
}

int KvFormatA(char* out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = KvVFormatA(out, capacity, format, args);
    va_end(args);
    return n;
}

KV_END_C
