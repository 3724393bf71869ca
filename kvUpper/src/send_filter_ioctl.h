// The one road of every filter control code to the lower filter: a volume
// handle (the caller's, or one opened for the request) and DeviceIoControl with
// 65,536-byte buffers in and out.
#pragma once

#include <kv/win_types.h>

namespace kvupper {

// True for the codes the library sends: 0x222440-0x222464 and 0x222480-0x222498
// in steps of 4.
bool IsSentFilterCode(DWORD code);

// `input` (65,536 bytes read) or null for zeros; `output` (set to 65,536 zero
// bytes, then the reply) or null to discard the reply. `returned` (optional)
// gets the reply's byte count. Returns 0 or 20001, 20002, 20003, 20005.
UINT32 SendFilterIoctl(const void* input, void* output, WCHAR letter, HANDLE handle, DWORD code,
                       DWORD* returned = nullptr);

}  // namespace kvupper
