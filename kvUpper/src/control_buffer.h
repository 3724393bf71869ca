// A zeroed 65,536-byte control buffer on the heap: the filter's requests carry
// buffers of this size in and out, too large to keep several on a thread's stack.
#pragma once

#include <kv/filter_ioctl.h>

#include <cstdlib>
#include <memory>

namespace kvupper {

struct FreeBytes {
    void operator()(BYTE* bytes) const { std::free(bytes); }
};
using ControlBuffer = std::unique_ptr<BYTE, FreeBytes>;

// Null when the memory cannot be had.
inline ControlBuffer NewControlBuffer() {
    return ControlBuffer(static_cast<BYTE*>(std::calloc(1, ZQFLTR_IO_BUFFER_SIZE)));
}

}  // namespace kvupper
