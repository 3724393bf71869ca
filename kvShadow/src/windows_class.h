#pragma once

#include <kv/win_types.h>

namespace kvshadow {

// ZQVSS_WINCLASS_*: from GetVersionExW and, where kernel32 exports it, IsWow64Process.
UINT32 CurrentWindowsClass();

}  // namespace kvshadow
