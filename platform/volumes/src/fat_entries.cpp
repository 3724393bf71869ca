#include "fat_entries.h"

#include <win32/wtext.h>

#include <algorithm>
#include <cstring>

namespace kv::volumes {

uint16_t ReadU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::u16string TrimmedLatin(const unsigned char* bytes, size_t length) {
    std::u16string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char16_t>(bytes[i]));
    }
    while (!text.empty() && text.back() == u' ') {
        text.pop_back();
    }
    return text;
}

// 100-ns units since 1601 of a FAT date and time.
uint64_t FatTime(uint16_t date, uint16_t time) {
    if (date == 0) {
        return 0;
    }
    int year = 1980 + (date >> 9);
    const int month = std::clamp((date >> 5) & 15, 1, 12);
    const int day = std::max(date & 31, 1);
    // Days since 1970-01-01 of a civil date, then moved to 1601-01-01.
    year -= month <= 2;
    const int era = year / 400;
    const int yoe = year - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t daysFrom1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
    const int64_t daysFrom1601 = daysFrom1970 + 134774;
    const int64_t seconds =
        daysFrom1601 * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    return static_cast<uint64_t>(seconds) * 10000000ull;
}

DWORD WindowsAttributes(uint8_t fat) {
    DWORD attributes = fat & 0x37u;  // read-only, hidden, system, directory, archive
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

void DecodeFolder(const std::vector<unsigned char>& bytes, const std::vector<uint64_t>& unitOffsets,
                  uint32_t unit, bool fat32, std::vector<FatEntry>* entries,
                  std::optional<std::u16string>* label) {
    std::u16string longName;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        const unsigned char* e = &bytes[at];
        if (e[0] == 0x00) {
            break;
        }
        if (e[0] == 0xE5) {
            longName.clear();
            continue;
        }
        const uint8_t attributes = e[11];
        if (attributes == kFatAttrLongName) {
            // Long-name pieces come last piece first.
            std::u16string piece;
            for (int offset : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                const char16_t c = ReadU16(e + offset);
                if (c == 0 || c == 0xFFFF) {
                    break;
                }
                piece.push_back(c);
            }
            longName = (e[0] & 0x40) ? piece : piece + longName;
            continue;
        }
        if ((attributes & kFatAttrVolumeLabel) != 0) {
            if (label != nullptr) {
                *label = TrimmedLatin(e, 11);
            }
            longName.clear();
            continue;
        }
        FatEntry entry;
        unsigned char base[8];
        std::memcpy(base, e, 8);
        if (base[0] == 0x05) {
            base[0] = 0xE5;
        }
        std::u16string shortName = TrimmedLatin(base, 8);
        std::u16string extension = TrimmedLatin(e + 8, 3);
        if ((e[12] & 0x08) != 0) {
            for (auto& c : shortName) {
                c = KvWcharLower(c);
            }
        }
        if ((e[12] & 0x10) != 0) {
            for (auto& c : extension) {
                c = KvWcharLower(c);
            }
        }
        if (!extension.empty()) {
            shortName += u"." + extension;
        }
        entry.name = longName.empty() ? shortName : longName;
        longName.clear();
        if (entry.name == u"." || entry.name == u"..") {
            continue;
        }
        entry.attributes = attributes;
        entry.firstCluster = (static_cast<uint32_t>(ReadU16(e + 20)) << 16) | ReadU16(e + 26);
        if (!fat32) {
            entry.firstCluster &= 0xFFFF;
        }
        entry.size = ReadU32(e + 28);
        entry.createTime = ReadU16(e + 14);
        entry.createDate = ReadU16(e + 16);
        entry.accessDate = ReadU16(e + 18);
        entry.writeTime = ReadU16(e + 22);
        entry.writeDate = ReadU16(e + 24);
        entry.location = unitOffsets[at / unit] + at % unit;
        entries->push_back(std::move(entry));
    }
}

}  // namespace kv::volumes
