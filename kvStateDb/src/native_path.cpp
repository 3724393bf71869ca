#include "native_path.h"

#include <win32/wtext.h>

namespace kv::statedb {

bool ToNativePath(const WCHAR* path, char* out, size_t capacity) {
    if (KvUtf16ToUtf8(out, capacity, path) != KV_CRT_OK) {
        out[0] = 0;
        return false;
    }
    for (char* c = out; *c != 0; ++c) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    return true;
}

}  // namespace kv::statedb
