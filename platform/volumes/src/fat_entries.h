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
    uint64_t location = 0;  // byte offset of the short entry on the volume: the file id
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

// The entries of a folder's bytes (without "." and ".."). The bytes were read
// in units of `unit` bytes, unit i from volume offset unitOffsets[i]. The
// volume label entry, when `label` is given, goes there.
void DecodeFolder(const std::vector<unsigned char>& bytes, const std::vector<uint64_t>& unitOffsets,
                  uint32_t unit, bool fat32, std::vector<FatEntry>* entries,
                  std::optional<std::u16string>* label);

}  // namespace kv::volumes
