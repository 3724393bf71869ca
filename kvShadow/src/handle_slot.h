// The record keeps handles in 32-bit slots: the platform's handle values are
// small numbers, and -1 (INVALID_HANDLE_VALUE) marks an empty slot.
#pragma once

#include <kvShadow.h>

namespace kvshadow {

inline UINT32 SlotFromHandle(HANDLE handle) {
    return static_cast<UINT32>(reinterpret_cast<uintptr_t>(handle));
}

inline HANDLE HandleFromSlot(UINT32 slot) {
    // Sign extension keeps -1 as INVALID_HANDLE_VALUE.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<INT32>(slot)));
}

// A slot that holds an open handle: neither empty (-1) nor zero.
inline bool SlotHoldsHandle(UINT32 slot) {
    return slot != ZQVSS_NO_HANDLE && slot != 0;
}

}  // namespace kvshadow
