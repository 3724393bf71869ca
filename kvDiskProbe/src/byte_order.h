// Little-endian fields of on-disk records.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

// Low byte first: bytes 0x34, 0x12 give 0x1234.
inline WORD ReadLe16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// Each byte is widened to UINT32 before shifting, so the top byte's shift by 24 stays unsigned.
inline UINT32 ReadLe32(const BYTE* p) {
    return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
           (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}

// Low word from p, high word from p + 4.
inline UINT64 ReadLe64(const BYTE* p) {
    return static_cast<UINT64>(ReadLe32(p)) | (static_cast<UINT64>(ReadLe32(p + 4)) << 32);
}

}  // namespace kvprobe
