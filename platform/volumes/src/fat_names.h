// Names on FAT: which long names a FAT folder can hold, the 8.3 name each
// entry carries (the name itself when it fits, else a generated "BASIS~N"),
// and the long-name slots that go before the short entry.
#pragma once

#include <kv/volumes.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::volumes {

// ERROR_INVALID_NAME for a name FAT cannot hold: empty, over 255 characters,
// "." or "..", a control or reserved character, a trailing dot or blank.
DWORD CheckFatName(const std::u16string& name);

struct ShortName {
    std::array<uint8_t, 11> bytes{};  // blank padded, upper case
    uint8_t caseBits = 0;             // the base and/or extension shown in lower case
    bool needsLongName = false;
};

// The short name of a new entry. `taken` tells whether an 8.3 name is already
// used in the folder; ERROR_FILE_EXISTS when every generated tail is taken.
DWORD MakeShortName(const std::u16string& name,
                    const std::function<bool(const std::array<uint8_t, 11>&)>& taken,
                    ShortName* shortName);

uint8_t ShortNameChecksum(const uint8_t* bytes);

// The long-name slots of a name, in the order they are stored (last piece first).
std::vector<std::array<uint8_t, 32>> LongNameSlots(const std::u16string& name, uint8_t checksum);

}  // namespace kv::volumes
