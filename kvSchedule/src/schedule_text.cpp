#include "schedule_text.h"

#include <cstdint>

namespace kvschedule {
namespace {

unsigned char ByteAt(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

bool StartsWith(const std::string& bytes, const char* mark, size_t length) {
    return bytes.size() >= length && bytes.compare(0, length, mark, length) == 0;
}

enum class SurrogateRule {
    // A high surrogate must be followed by a low one; a low one alone is a fault.
    Strict,
    // Any surrogate followed by a low one makes a pair, computed as a high one's
    // pair would be; a surrogate followed by anything else is a fault.
    AnyFirst,
};

// UTF-16 of either order from `start`; nothing on an odd length or a
// surrogate without its partner.
std::optional<std::u32string> DecodeUtf16(const std::string& bytes, size_t start, bool bigEndian,
                                          SurrogateRule rule) {
    if ((bytes.size() - start) % 2 != 0) {
        return std::nullopt;
    }
    auto unit = [&](size_t at) {
        const uint32_t a = ByteAt(bytes, at);
        const uint32_t b = ByteAt(bytes, at + 1);
        return bigEndian ? (a << 8) | b : (b << 8) | a;
    };
    auto isLow = [](uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::u32string text;
    for (size_t i = start; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        const bool opensPair =
            rule == SurrogateRule::Strict ? u >= 0xD800 && u <= 0xDBFF : u >= 0xD800 && u <= 0xDFFF;
        if (opensPair) {
            if (i + 3 >= bytes.size() || !isLow(unit(i + 2))) {
                return std::nullopt;
            }
            u = ((u - 0xD7C0) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (isLow(u)) {
            return std::nullopt;
        }
        text += static_cast<char32_t>(u);
    }
    return text;
}

// UTF-32 of either order from `start`, every value taken as it stands.
std::optional<std::u32string> DecodeUtf32(const std::string& bytes, size_t start, bool bigEndian) {
    if ((bytes.size() - start) % 4 != 0) {
        return std::nullopt;
    }
    std::u32string text;
    for (size_t i = start; i < bytes.size(); i += 4) {
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t byte = ByteAt(bytes, bigEndian ? i + k : i + 3 - k);
            value = (value << 8) | byte;
        }
        text += static_cast<char32_t>(value);
    }
    return text;
}

enum class Utf8Fault { None, Bad, CutShort };

// UTF-8 as the agent takes it: the lead byte says the length (C0, C1 and F5
// to FF lead nothing), the rest must be continuation bytes; the value itself
// is not checked further. A sequence the text ends in the middle of is
// CutShort (`at` its first byte), any other fault Bad.
std::u32string DecodeLenientUtf8(const std::string& bytes, size_t start, Utf8Fault& fault,
                                 size_t& at) {
    fault = Utf8Fault::None;
    std::u32string text;
    size_t i = start;
    while (i < bytes.size()) {
        const unsigned char lead = ByteAt(bytes, i);
        size_t extra = 0;
        uint32_t value = 0;
        if (lead < 0x80) {
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            value = lead & 0x07;
        } else {
            fault = Utf8Fault::Bad;
            return {};
        }
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= bytes.size()) {
                fault = Utf8Fault::CutShort;
                at = i;
                return {};
            }
            const unsigned char next = ByteAt(bytes, i + k);
            if ((next & 0xC0) != 0x80) {
                fault = Utf8Fault::Bad;
                return {};
            }
            value = (value << 6) | (next & 0x3F);
        }
        text += static_cast<char32_t>(value);
        i += extra + 1;
    }
    return text;
}

// UTF-8 as the runner takes it: the shortest form of a Unicode scalar value.
bool ValidStrictUtf8(const std::string& bytes, size_t start) {
    size_t i = start;
    while (i < bytes.size()) {
        const unsigned char lead = ByteAt(bytes, i);
        size_t extra = 0;
        uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = ByteAt(bytes, i + k);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kShortest[4] = {0, 0x80, 0x800, 0x10000};
        if (value < kShortest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

void AppendUtf8(std::string& out, uint32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((value >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

}  // namespace

TextMark DetectTextMark(const std::string& bytes) {
    const size_t n = bytes.size();
    if (n == 0) {
        return TextMark::None;
    }
    const unsigned char b0 = ByteAt(bytes, 0);
    if (n == 1) {
        return b0 == 0x00 || b0 == 0xFF || b0 == 0xFE || b0 == 0xEF ? TextMark::Undecided
                                                                    : TextMark::None;
    }
    const unsigned char b1 = ByteAt(bytes, 1);
    if (n <= 3) {
        if (b0 == 0xEF && b1 == 0xBB) {
            return n == 3 ? (ByteAt(bytes, 2) == 0xBF ? TextMark::Utf8 : TextMark::None)
                          : TextMark::Undecided;
        }
        if (b0 == 0xFE && b1 == 0xFF) {
            return TextMark::Utf16Be;
        }
        if (b0 == 0xFF && b1 == 0xFE) {
            return n == 3 && ByteAt(bytes, 2) != 0x00 ? TextMark::Utf16Le : TextMark::Undecided;
        }
        if (b0 == 0x00 && b1 == 0x00) {
            return n == 3 && ByteAt(bytes, 2) != 0xFE ? TextMark::None : TextMark::Undecided;
        }
        return TextMark::None;
    }
    if (StartsWith(bytes, "\xEF\xBB\xBF", 3)) {
        return TextMark::Utf8;
    }
    if (StartsWith(bytes, "\x00\x00\xFE\xFF", 4)) {
        return TextMark::Utf32Be;
    }
    if (StartsWith(bytes, "\xFF\xFE\x00\x00", 4)) {
        return TextMark::Utf32Le;
    }
    if (b0 == 0xFE && b1 == 0xFF) {
        return TextMark::Utf16Be;
    }
    if (b0 == 0xFF && b1 == 0xFE) {
        return TextMark::Utf16Le;
    }
    return TextMark::None;
}

size_t TextMarkLength(TextMark mark) {
    switch (mark) {
        case TextMark::Utf8:
            return 3;
        case TextMark::Utf16Le:
        case TextMark::Utf16Be:
            return 2;
        case TextMark::Utf32Le:
        case TextMark::Utf32Be:
            return 4;
        default:
            return 0;
    }
}

std::optional<std::u32string> DecodeAsAgentReads(const std::string& bytes) {
    const TextMark mark = DetectTextMark(bytes);
    const size_t start = TextMarkLength(mark);
    switch (mark) {
        case TextMark::Undecided:
            return std::nullopt;
        case TextMark::Utf16Le:
        case TextMark::Utf16Be:
            return DecodeUtf16(bytes, start, mark == TextMark::Utf16Be, SurrogateRule::AnyFirst);
        case TextMark::Utf32Le:
        case TextMark::Utf32Be:
            return DecodeUtf32(bytes, start, mark == TextMark::Utf32Be);
        case TextMark::Utf8:
        case TextMark::None:
            break;
    }
    Utf8Fault fault = Utf8Fault::None;
    size_t cutAt = 0;
    std::u32string text = DecodeLenientUtf8(bytes, start, fault, cutAt);
    if (fault == Utf8Fault::None) {
        return text;
    }
    // Bytes without a mark that are no UTF-8 are ANSI, except a text that
    // ends inside a sequence starting within its first three bytes with only
    // zero bytes before it: that reads as nothing, as the agent's reading
    // always did.
    const bool zerosBeforeEarlyCut =
        fault == Utf8Fault::CutShort && cutAt < 3 && bytes.find_first_not_of('\0', start) >= cutAt;
    if (mark == TextMark::Utf8 || zerosBeforeEarlyCut) {
        return std::nullopt;
    }
    // ANSI: each byte is the character of the same number.
    text.clear();
    for (const char c : bytes) {
        text += static_cast<char32_t>(static_cast<unsigned char>(c));
    }
    return text;
}

std::optional<std::string> DecodeAsRunnerReads(const std::string& bytes) {
    // The runner knows the UTF-16 marks and the UTF-8 mark only: a UTF-32 LE
    // mark reads as UTF-16 LE, any other first bytes as no mark.
    TextMark mark = DetectTextMark(bytes);
    if (StartsWith(bytes, "\xFF\xFE", 2)) {
        mark = TextMark::Utf16Le;
    } else if (mark != TextMark::Utf16Be && mark != TextMark::Utf8) {
        mark = TextMark::None;
    }
    const size_t start = TextMarkLength(mark);
    if (mark == TextMark::Utf16Le || mark == TextMark::Utf16Be) {
        const auto text =
            DecodeUtf16(bytes, start, mark == TextMark::Utf16Be, SurrogateRule::Strict);
        if (!text) {
            return std::nullopt;
        }
        return Utf8Of(*text);
    }
    if (!ValidStrictUtf8(bytes, start)) {
        return std::nullopt;
    }
    return bytes.substr(start);
}

std::vector<std::u32string> SplitTextLines(const std::u32string& text) {
    std::vector<std::u32string> lines;
    std::u32string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'\r' || c == U'\n') {
            lines.push_back(line);
            line.clear();
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::string> FirstTextLine(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string Utf8Of(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        AppendUtf8(out, static_cast<uint32_t>(c));
    }
    return out;
}

std::u32string CodePointsOf(const std::string& text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = ByteAt(text, i);
        const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        uint32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
        bool whole = extra > 0 && i + extra < text.size();
        for (size_t k = 1; whole && k <= extra; ++k) {
            const unsigned char next = ByteAt(text, i + k);
            whole = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        if (!whole) {
            out += static_cast<char32_t>(lead);
            ++i;
            continue;
        }
        out += static_cast<char32_t>(value);
        i += extra + 1;
    }
    return out;
}

}  // namespace kvschedule
