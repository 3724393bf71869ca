// Writing the request into the exchange file and reading the helper's answer.
#pragma once

#include <kv/snap_data_file.h>

namespace kvshadow {

// Deletes any old file (a link is removed, never followed) and creates a new one,
// readable and writable by the caller's account only, written in one request.
// 0, 50087 (old file stays or cannot create) or 50089 (failed or short write).
// transferred gets the bytes written.
UINT32 WriteSnapDataFile(const WCHAR* path, const SnapDataFile& request, DWORD* transferred);

// One read of the whole record. 0, 50088 (cannot open) or 50090 (failed or short).
UINT32 ReadSnapDataFile(const WCHAR* path, SnapDataFile& answer, DWORD* transferred);

}  // namespace kvshadow
