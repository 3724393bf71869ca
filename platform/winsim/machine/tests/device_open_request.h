// The KV_WS_FILE_OPEN request the device tests send for a device such as
// "\\.\C:": an existing device opened with the given access, sharing reads
// and writes, no flags.
#pragma once

#include <kv/winsim_protocol.h>
#include <win32/file.h>

#include <string>

namespace kv::machine::testing {

inline wire::WireWriter DeviceOpenRequest(uint32_t access, const std::u16string& path) {
    wire::WireWriter open;
    open.U32(access);
    open.U32(FILE_SHARE_READ | FILE_SHARE_WRITE);
    open.U32(OPEN_EXISTING);
    open.U32(0);
    open.Str(path);
    return open;
}

}  // namespace kv::machine::testing
