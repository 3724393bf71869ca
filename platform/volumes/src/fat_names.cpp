/*
 * Checks long file names and derives their 8.3 short names, checksums and long-name slots for FAT
 * folders. CheckFatName validates a name; MakeShortName uses the name as it stands when it already
 * fits 8.3 and is free, and otherwise builds BASE~N forms until the caller's `taken` predicate
 * accepts one. When a long name is needed, ShortNameChecksum ties the long-name slots from
 * LongNameSlots to the chosen short name.
 */
#include "fat_names.h"

#include <algorithm>
#include <string_view>

namespace kv::volumes {

namespace {

constexpr std::u16string_view kReserved = u"\"*/:<>?\\|";
// Characters a short name may hold besides letters and digits.
constexpr std::string_view kShortSpecials = "!#$%&'()-@^_`{}~";

// Checks the upper-case form only; any character of 0x80 or above fails, so non-ASCII names always
// go through a generated short name.
bool IsShortChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           (c < 0x80 && kShortSpecials.find(static_cast<char>(c)) != std::string_view::npos);
}

// Only ASCII a to z are changed; every other character comes back as it was.
char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool IsLower(char16_t c) {
    return c >= u'a' && c <= u'z';
}

bool IsUpper(char16_t c) {
    return c >= u'A' && c <= u'Z';
}

// The case bit a part of an 8.3 name needs: 0 when it has no lower-case
// letter, `bit` when it has no upper-case one; false when it mixes both.
bool PartCase(std::u16string_view part, uint8_t bit, uint8_t* bits) {
    // A part with no letters, such as "123", changes no bit and counts as fitting.
    const bool lower = std::any_of(part.begin(), part.end(), IsLower);
    const bool upper = std::any_of(part.begin(), part.end(), IsUpper);
    if (lower && upper) {
        return false;
    }
    if (lower) {
        *bits = static_cast<uint8_t>(*bits | bit);
    }
    return true;
}

// Whether the name is an 8.3 name as it stands (case aside); its short form.
bool FitsShort(const std::u16string& name, ShortName* out) {
    // The first dot splits the name, so "a.b.c" gives the extension "b.c" and fails, as does "a."
    // with an empty extension.
    const size_t dot = name.find(u'.');
    const std::u16string_view base = std::u16string_view(name).substr(0, dot);
    const std::u16string_view ext = dot == std::u16string::npos
                                        ? std::u16string_view{}
                                        : std::u16string_view(name).substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 ||
        (dot != std::u16string::npos && ext.empty()) || ext.find(u'.') != std::u16string::npos) {
        return false;
    }
    for (std::u16string_view part : {base, ext}) {
        for (char16_t c : part) {
            if (!IsShortChar(Upper(c))) {
                return false;
            }
        }
    }
    // A name that mixes cases in one part keeps its case in a long name and
    // takes the upper-case form as its short name.
    uint8_t bits = 0;
    // "readme.TXT" gives bits 0x08 and no long name. "ReadMe.txt" mixes cases in its base, so it
    // gets "README  TXT", case bits 0, and needsLongName.
    const bool caseFits = PartCase(base, 0x08, &bits) && PartCase(ext, 0x10, &bits);
    out->bytes.fill(' ');
    for (size_t i = 0; i < base.size(); ++i) {
        out->bytes[i] = static_cast<uint8_t>(Upper(base[i]));
    }
    for (size_t i = 0; i < ext.size(); ++i) {
        out->bytes[8 + i] = static_cast<uint8_t>(Upper(ext[i]));
    }
    out->caseBits = caseFits ? bits : 0;
    out->needsLongName = !caseFits;
    return true;
}

// Upper case, blanks and dots dropped, other characters a short name cannot
// hold as '_'.
std::u16string ShortBasis(std::u16string_view part, size_t limit) {
    std::u16string out;
    for (char16_t c : part) {
        // The limit counts output characters, so dropped blanks and dots do not use it up.
        if (out.size() == limit) {
            break;
        }
        if (c == u' ' || c == u'.') {
            continue;
        }
        const char16_t upper = Upper(c);
        out.push_back(IsShortChar(upper) ? upper : u'_');
    }
    return out;
}

}  // namespace

// Refuses empty names, names over 255 characters, "." and "..", control characters, the reserved
// characters, and any name ending in a dot or blank.
DWORD CheckFatName(const std::u16string& name) {
    if (name.empty() || name.size() > 255 || name == u"." || name == u"..") {
        return ERROR_INVALID_NAME;
    }
    for (char16_t c : name) {
        if (c < 0x20 || kReserved.find(c) != std::u16string_view::npos) {
            return ERROR_INVALID_NAME;
        }
    }
    if (name.back() == u'.' || name.back() == u' ') {
        return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

DWORD MakeShortName(const std::u16string& name,
                    const std::function<bool(const std::array<uint8_t, 11>&)>& taken,
                    ShortName* shortName) {
    ShortName fitted;
    if (FitsShort(name, &fitted) && !taken(fitted.bytes)) {
        *shortName = fitted;
        return ERROR_SUCCESS;
    }
    // A leading dot never starts the extension.
    size_t start = 0;
    while (start < name.size() && name[start] == u'.') {
        ++start;
    }
    const std::u16string_view rest = std::u16string_view(name).substr(start);
    const size_t dot = rest.rfind(u'.');
    // The last dot starts the extension. "My Document.txt" gives the base "MYDOCUME" and the
    // extension "TXT", and the first try is "MYDOCU~1" "TXT".
    std::u16string base = ShortBasis(rest.substr(0, dot), 8);
    const std::u16string ext =
        dot == std::u16string_view::npos ? std::u16string{} : ShortBasis(rest.substr(dot + 1), 3);
    if (base.empty()) {
        base = u"_";
    }
    ShortName out;
    out.needsLongName = true;
    for (uint32_t n = 1; n < 1000000; ++n) {
        const std::u16string tail = u"~" + [n] {
            std::u16string digits;
            for (uint32_t v = n; v != 0; v /= 10) {
                digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
            }
            return digits;
        }();
        // The base is cut so that base plus tail fits 8: "~1" leaves 6 characters, "~10" leaves 5,
        // "~999999" leaves 1.
        const std::u16string head = base.substr(0, std::min(base.size(), 8 - tail.size()));
        const std::u16string full = head + tail;
        out.bytes.fill(' ');
        for (size_t i = 0; i < full.size(); ++i) {
            out.bytes[i] = static_cast<uint8_t>(full[i]);
        }
        for (size_t i = 0; i < ext.size(); ++i) {
            out.bytes[8 + i] = static_cast<uint8_t>(ext[i]);
        }
        if (!taken(out.bytes)) {
            *shortName = out;
            return ERROR_SUCCESS;
        }
    }
    // Reached only when every tail from ~1 to ~999999 is taken.
    return ERROR_FILE_EXISTS;
}

uint8_t ShortNameChecksum(const uint8_t* bytes) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        // Each step rotates the sum right by one bit and then adds the next byte, modulo 256.
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + bytes[i]);
    }
    return sum;
}

std::vector<std::array<uint8_t, 32>> LongNameSlots(const std::u16string& name, uint8_t checksum) {
    static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Each slot holds 13 UTF-16 units at fixed byte offsets. A 20-character name needs 2 slots; a
    // 13-character name fits exactly in 1 and gets no terminator.
    const size_t pieces = (name.size() + 12) / 13;
    std::vector<std::array<uint8_t, 32>> slots;
    for (size_t p = pieces; p-- > 0;) {
        std::array<uint8_t, 32> e{};
        // Slots are produced last piece first, and the first one carries 0x40 with its number. For
        // 20 characters, that is 0x42 holding characters 13 to 19, a 0, then 0xFFFF fill; then
        // 0x01 holding characters 0 to 12.
        e[0] = static_cast<uint8_t>((p + 1) | (p + 1 == pieces ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = checksum;
        for (int k = 0; k < 13; ++k) {
            const size_t at = p * 13 + static_cast<size_t>(k);
            const char16_t c = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
            e[static_cast<size_t>(kOffsets[k])] = static_cast<uint8_t>(c);
            e[static_cast<size_t>(kOffsets[k]) + 1] = static_cast<uint8_t>(c >> 8);
        }
        slots.push_back(e);
    }
    return slots;
}

}  // namespace kv::volumes
