/*
 * Text helpers shared by the machine stores: name folding for comparisons that ignore case,
 * percent-escaping that keeps free text inside one space-separated field, hex encoding of byte
 * vectors, and splitting and trimming of string views. EscapeField and UnescapeField, and HexBytes
 * and ParseHexBytes, are inverse pairs built on kHexDigits and HexValue. SplitText and TrimText
 * return views into their input, so that text must outlive the results.
 */
#include <winsim_machine/machine_text.h>

#include <win32/wtext.h>

namespace kv::machine {

// Each UTF-16 unit is uppercased on its own, so names differing only in case fold to the same
// string.
std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) {
        c = KvWcharUpper(c);
    }
    return folded;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string EscapeField(std::u16string_view text) {
    std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        // Control bytes, DEL, '%' and space become %XX in uppercase hex, so "a b%" becomes
        // "a%20b%25"; UTF-8 multibyte bytes are all 0x80 or above and are copied as they are.
        if (c < 0x20 || c == 0x7F || c == '%' || c == ' ') {
            out.push_back('%');
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool UnescapeField(std::string_view field, std::u16string* text) {
    std::string utf8;
    utf8.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            utf8.push_back(field[i]);
            continue;
        }
        // A '%' needs two more characters: "%4" at the end fails, while "%41" gives "A".
        if (i + 2 >= field.size()) {
            return false;
        }
        int high = HexValue(field[i + 1]);
        int low = HexValue(field[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        // Lowercase hex digits are also accepted, though EscapeField only writes uppercase.
        utf8.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    *text = ToUtf16(utf8);
    return true;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

bool ParseHexBytes(std::string_view hex, std::vector<uint8_t>* bytes) {
    // Odd lengths fail before bytes is cleared; "0aFF" gives {0x0A, 0xFF}.
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    bytes->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexValue(hex[i]);
        int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// n separators give n+1 pieces: "a,,b" gives "a", "", "b", a trailing separator gives a trailing
// empty piece, and empty text gives one empty piece.
std::vector<std::string_view> SplitText(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Only space, tab, CR and LF are removed, from both ends.
std::string_view TrimText(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t' ||
                                   text[begin] == '\r' || text[begin] == '\n')) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kv::machine
