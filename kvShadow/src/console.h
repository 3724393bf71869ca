// The library's verbose console messages: wide texts on the calling process's
// console, written only when the record's Verbose is non-zero.
#pragma once

#include <kv/win_types.h>

namespace kvshadow {

void VerboseMessage(UINT32 verbose, const WCHAR* format, ...);

}  // namespace kvshadow
