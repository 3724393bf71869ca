/*
 * Turns KvNativePath's status into a bool and leaves out empty on any failure.
 */
#include "native_path.h"

#include <win32/windows.h>

namespace kv::statedb {

bool ToNativePath(const WCHAR* path, char* out, size_t capacity) {
    if (KvNativePath(path, out, capacity) != ERROR_SUCCESS) {
        out[0] = 0;
        return false;
    }
    return true;
}

}  // namespace kv::statedb
