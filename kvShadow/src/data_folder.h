// The common data folder ("<common application data>\Korvane") and the exchange
// file's path in it.
#pragma once

#include <kv/win_types.h>

namespace kvshadow {

// Finds the folder, creates it when missing and writes "<folder>\Glimr.db" into
// path (MAX_PATH characters). 0, 50081 (folder not found) or 50082 (cannot create).
UINT32 PrepareExchangeFilePath(WCHAR* path);

}  // namespace kvshadow
