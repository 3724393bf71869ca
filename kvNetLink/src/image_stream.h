// The image stream's wire records, serialised byte by byte: the 36-byte
// stream header, the 12-byte block header (big-endian) and the 3-byte
// separator that follows every block. The end block is a block header of
// twelve zero bytes and the separator.
#pragma once

#include <kv/win_types.h>

namespace kvnet {

constexpr size_t kStreamHeaderBytes = 36;
constexpr size_t kBlockHeaderBytes = 12;
constexpr size_t kSeparatorBytes = 3;
constexpr UINT64 kSectorsPerBlock = 128;  // 128 sectors of 512 bytes: one 64 KB block

extern const BYTE kBlockSeparator[kSeparatorBytes];

UINT64 BlockCountOfSectors(UINT64 sectors);
void EncodeStreamHeader(UINT64 sectors, BYTE (&out)[kStreamHeaderBytes]);
// number is the block number on the wire (the caller's index plus 1; 0 only
// in the end block).
void EncodeBlockHeader(UINT64 number, UINT32 length, BYTE (&out)[kBlockHeaderBytes]);

}  // namespace kvnet
