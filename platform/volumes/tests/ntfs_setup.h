// Changes made to a test image with libntfs-3g directly, independent of the
// layer: things the layer only has to detect (hard links, reparse points).
#pragma once

#include <cstdint>
#include <string>

namespace kv::volumes::test {

// Adds a second name `linkName` in the root for the root file `target`.
bool AddHardLink(const std::string& image, const std::string& target, const std::string& linkName);
// Marks the volume dirty, as Windows leaves it when it loses power.
bool MarkVolumeDirty(const std::string& image);
// Whether the volume is marked dirty.
bool VolumeIsDirty(const std::string& image);

// Makes a file `name` in the root holding `length` bytes of 0x5A at `offset`
// and nothing before them: a hole, as libntfs-3g writes it.
bool AddSparseFile(const std::string& image, const std::string& name, int64_t offset,
                   size_t length);

// Makes a file `name` in the root that is a reparse point with the given tag.
bool AddReparsePoint(const std::string& image, const std::string& name, uint32_t tag);

}  // namespace kv::volumes::test
