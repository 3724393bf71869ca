// A read-compress-send pipeline that compresses ahead of the sender on other
// cores and still hands the blocks over strictly in order: one thread reads
// blocks into a ring of slots, `workers` threads compress them, and the sender
// takes them back in block order. It measures what compressing ahead would give
// the backup; the bytes per block are those of compress2 at the same level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv::bench {

// The most compress2 can make of one 65,536-byte block (the service's buffer).
constexpr size_t kCompressedRoom = 65617;

// Reads block `index` into 65,536 bytes.
using BlockReader = std::function<void(size_t index, unsigned char* buffer)>;
// Receives block `index` compressed, in order 0, 1, 2 ...
using BlockSender = std::function<void(size_t index, const unsigned char* data, size_t length)>;

// Runs the pipeline over blocks 0 .. count-1; returns false when a block did
// not compress.
bool CompressAheadInOrder(size_t count, int level, int workers, const BlockReader& read,
                          const BlockSender& send);

}  // namespace kv::bench
