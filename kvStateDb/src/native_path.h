// File names handed to SQLite.
#pragma once

#include <kv/win_types.h>

namespace kv::statedb {

// Converts a path as the system's programs build it (backslashes allowed) to
// the UTF-8 form SQLite opens. false when the result does not fit in capacity
// bytes (the path is refused rather than cut to some other file's name) or the
// text is not valid UTF-16.
bool ToNativePath(const WCHAR* path, char* out, size_t capacity);

}  // namespace kv::statedb
