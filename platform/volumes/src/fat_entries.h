// FAT directory entries: short names with their case bits, long names, dates,
// and the attributes Windows reports.
#pragma once

#include <kv/volumes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::volumes {

struct FatEntry {
    std::u16string name;
    uint8_t attributes = 0;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    uint16_t writeTime = 0;
    uint16_t writeDate = 0;
    uint16_t createTime = 0;
    uint16_t createDate = 0;
    uint16_t accessDate = 0;
    uint64_t location = 0;       // byte offset of the short entry on the volume: the file id
    uint8_t shortName[11] = {};  // the 8.3 name as stored (blank padded)
    uint8_t caseBits = 0;        // byte 12: lower-case base (0x08) and extension (0x10)
    uint32_t slot = 0;           // index of the short entry among the folder's 32-byte slots
    uint32_t longSlots = 0;      // long-name slots right before it
};

constexpr uint8_t kFatAttrVolumeLabel = 0x08;
constexpr uint8_t kFatAttrDirectory = 0x10;
constexpr uint8_t kFatAttrLongName = 0x0F;

uint16_t ReadU16(const unsigned char* p);
uint32_t ReadU32(const unsigned char* p);
// Latin-1 text without its trailing blanks.
std::u16string TrimmedLatin(const unsigned char* bytes, size_t length);
// 100-ns units since 1601 of a FAT date and time (0 for no date).
uint64_t FatTime(uint16_t date, uint16_t time);
DWORD WindowsAttributes(uint8_t fat);
// The FAT date and time of 100-ns units since 1601 (2-second steps; 1980 at the earliest).
void ToFatTime(uint64_t ticks, uint16_t* date, uint16_t* time);
// The FAT date and time of now.
void FatNow(uint16_t* date, uint16_t* time);
// The 32 bytes of an entry's short slot.
void EncodeShortEntry(const FatEntry& entry, bool fat32, unsigned char out[32]);

// The entries of a folder's bytes (without "." and ".."). The bytes were read
// in units of `unit` bytes, unit i from volume offset unitOffsets[i]. The
// volume label entry, when `label` is given, goes there.
void DecodeFolder(const std::vector<unsigned char>& bytes, const std::vector<uint64_t>& unitOffsets,
                  uint32_t unit, bool fat32, std::vector<FatEntry>* entries,
                  std::optional<std::u16string>* label);

}  // namespace kv::volumes
