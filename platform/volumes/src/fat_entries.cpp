/*
 * Converts between the on-disk bytes of FAT folder entries and FatEntry values, and between FAT's
 * packed 16-bit dates and times and 100-ns ticks since 1601. DecodeFolder walks a folder's 32-byte
 * slots and gathers long-name pieces until the short entry that follows them. It records each
 * entry's volume byte offset, so the 32 bytes from EncodeShortEntry can later be written back to
 * the same place. ReadU16 and ReadU32 read the little-endian fields. FatTime and ToFatTime run the
 * same day-count arithmetic in opposite directions, and FatNow feeds the current clock through
 * ToFatTime.
 */
#include "fat_entries.h"

#include <win32/wtext.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kv::volumes {

uint16_t ReadU16(const unsigned char* p) {
    // Little-endian: the byte at p is the low one.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Each byte becomes the code unit of the same value, so bytes above 0x7F map to Latin-1
// characters. Only trailing spaces are dropped, so an all-blank field gives an empty string.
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
    // A zero date means the field was never set, and it maps to 0 rather than to 1980-01-01.
    if (date == 0) {
        return 0;
    }
    // The date packs year minus 1980 in bits 9-15, the month in bits 5-8 and the day in bits 0-4.
    // Out-of-range months are clamped to 1..12, and a zero day becomes 1.
    int year = 1980 + (date >> 9);
    const int month = std::clamp((date >> 5) & 15, 1, 12);
    const int day = std::max(date & 31, 1);
    // Days since 1970-01-01 of a civil date, then moved to 1601-01-01.
    year -= month <= 2;
    // The year counts from March, so January and February belong to the previous year; 146097 is
    // the number of days in a 400-year era. Example: 2000-03-15 gives era 5, yoe 0, doy 14, doe
    // 14, and 5*146097 + 14 - 719468 = 11031 days from 1970.
    const int era = year / 400;
    const int yoe = year - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t daysFrom1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
    // 134774 is the number of days from 1601-01-01 to 1970-01-01, which moves the count to the
    // Windows epoch.
    const int64_t daysFrom1601 = daysFrom1970 + 134774;
    // The time packs hours in bits 11-15, minutes in bits 5-10 and seconds divided by 2 in bits
    // 0-4, so the seconds always come back even.
    const int64_t seconds =
        daysFrom1601 * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    return static_cast<uint64_t>(seconds) * 10000000ull;
}

// Keeps the FAT bits that share their values with Windows attributes and drops 0x08, the volume
// label bit. An entry with none of these bits set reports FILE_ATTRIBUTE_NORMAL.
DWORD WindowsAttributes(uint8_t fat) {
    DWORD attributes = fat & 0x37u;  // read-only, hidden, system, directory, archive
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

void ToFatTime(uint64_t ticks, uint16_t* date, uint16_t* time) {
    // 11644473600 is the number of seconds from 1601 to 1970. Ticks before 1970 fall to day 0 at
    // midnight, and from there to the 1980 floor below.
    const int64_t seconds = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
    int64_t days = seconds >= 0 ? seconds / 86400 : 0;
    const int64_t daySeconds = seconds >= 0 ? seconds % 86400 : 0;
    // The civil date of days since 1970-01-01.
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    // yoe is the year within the 400-year era. The subtractions take out leap days, so the last
    // day of a leap year stays in that year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
    // FAT has no date before 1980, so 1980-01-01 00:00:00 is written instead: month 1 in bits 5-8
    // and day 1.
    if (year < 1980) {
        *date = static_cast<uint16_t>((1 << 5) | 1);
        *time = 0;
        return;
    }
    // After 2107 the year field stops at 127, while the month and day are kept. Example time:
    // 12:30:15 packs as (12<<11)|(30<<5)|7, losing the odd second.
    const int y = std::min(year - 1980, 127);
    *date = static_cast<uint16_t>((y << 9) | (month << 5) | day);
    *time = static_cast<uint16_t>(((daySeconds / 3600) << 11) | (((daySeconds / 60) % 60) << 5) |
                                  ((daySeconds % 60) / 2));
}

void FatNow(uint16_t* date, uint16_t* time) {
    const uint64_t unixSeconds = static_cast<uint64_t>(std::time(nullptr));
    // time() counts seconds since 1970. Adding 11644473600 and scaling by 10^7 gives the tick form
    // that ToFatTime takes.
    ToFatTime((unixSeconds + 11644473600ull) * 10000000ull, date, time);
}

void EncodeShortEntry(const FatEntry& entry, bool fat32, unsigned char out[32]) {
    // Zeroing first leaves byte 13, and every other field not set here, as 0.
    std::memset(out, 0, 32);
    std::memcpy(out, entry.shortName, 11);
    out[11] = entry.attributes;
    out[12] = entry.caseBits;
    auto put16 = [out](int at, uint16_t v) {
        out[at] = static_cast<unsigned char>(v);
        out[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    put16(14, entry.createTime);
    put16(16, entry.createDate);
    put16(18, entry.accessDate);
    // Only FAT32 stores the high 16 bits of the first cluster at byte 20; on FAT12/16 that field
    // stays 0.
    put16(20, fat32 ? static_cast<uint16_t>(entry.firstCluster >> 16) : 0);
    put16(22, entry.writeTime);
    put16(24, entry.writeDate);
    put16(26, static_cast<uint16_t>(entry.firstCluster));
    // The 32-bit size is split into its low word at byte 28 and its high word at byte 30.
    put16(28, static_cast<uint16_t>(entry.size));
    put16(30, static_cast<uint16_t>(entry.size >> 16));
}

void DecodeFolder(const std::vector<unsigned char>& bytes, const std::vector<uint64_t>& unitOffsets,
                  uint32_t unit, bool fat32, std::vector<FatEntry>* entries,
                  std::optional<std::u16string>* label) {
    std::u16string longName;
    uint32_t longSlots = 0;
    // Slots are 32 bytes each; a trailing partial slot is ignored.
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        const unsigned char* e = &bytes[at];
        // A first byte of 0 marks the end of the folder, and no later slot is read.
        if (e[0] == 0x00) {
            break;
        }
        // 0xE5 marks a deleted slot. Any long name gathered so far is dropped, so it cannot attach
        // to a later entry.
        if (e[0] == 0xE5) {
            longName.clear();
            longSlots = 0;
            continue;
        }
        const uint8_t attributes = e[11];
        if (attributes == kFatAttrLongName) {
            // Long-name pieces come last piece first.
            std::u16string piece;
            // The 13 UTF-16 code units of a long-name slot sit at these byte offsets. A 0 ends the
            // name, and 0xFFFF is padding.
            for (int offset : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                const char16_t c = ReadU16(e + offset);
                if (c == 0 || c == 0xFFFF) {
                    break;
                }
                piece.push_back(c);
            }
            // Bit 0x40 marks the slot stored first, which holds the end of the name; it starts a
            // new name. Each later slot holds an earlier part and is put in front. Example: a slot
            // "txt" with 0x40 followed by a slot "readme." gives "readme.txt" with longSlots 2.
            longName = (e[0] & 0x40) ? piece : piece + longName;
            longSlots = (e[0] & 0x40) ? 1 : longSlots + 1;
            continue;
        }
        // A volume-label slot is not a file. Its 11 bytes become the label when the caller asked
        // for one, and it also ends any pending long name.
        if ((attributes & kFatAttrVolumeLabel) != 0) {
            if (label != nullptr) {
                *label = TrimmedLatin(e, 11);
            }
            longName.clear();
            longSlots = 0;
            continue;
        }
        FatEntry entry;
        unsigned char base[8];
        std::memcpy(base, e, 8);
        // A stored 0x05 stands for a name whose first byte is 0xE5, which would otherwise read as
        // a deleted slot.
        if (base[0] == 0x05) {
            base[0] = 0xE5;
        }
        std::u16string shortName = TrimmedLatin(base, 8);
        std::u16string extension = TrimmedLatin(e + 8, 3);
        // Case bits 0x08 and 0x10 ask for a lower-case base and a lower-case extension. They
        // change only the displayed name; the raw bytes are copied into shortName below.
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
        // A pending long name takes precedence over the 8.3 name. It is cleared here whether it
        // was used or not, so it never carries past this short entry.
        entry.name = longName.empty() ? shortName : longName;
        entry.longSlots = longName.empty() ? 0 : longSlots;
        longName.clear();
        longSlots = 0;
        // The "." and ".." entries are skipped, but only after the pending long name has been
        // cleared.
        if (entry.name == u"." || entry.name == u"..") {
            continue;
        }
        std::memcpy(entry.shortName, e, 11);
        entry.caseBits = e[12] & 0x18;
        entry.slot = static_cast<uint32_t>(at / 32);
        entry.attributes = attributes;
        // The high word at byte 20 is kept only on FAT32; on FAT12/16 it is masked off below.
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
        // This is the slot's volume offset: unit at/unit of the folder's bytes starts at
        // unitOffsets[at/unit]. Example: with 4096-byte units, at = 4160 lies 64 bytes into the
        // second unit. This offset also serves as the file id.
        entry.location = unitOffsets[at / unit] + at % unit;
        entries->push_back(std::move(entry));
    }
}

}  // namespace kv::volumes
