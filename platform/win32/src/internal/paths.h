// Local paths: "\" and "/" both separate; existing names are found regardless
// of case, as Windows finds them. Paths with a drive letter or a device prefix
// belong to the machine host.
#pragma once

#include <win32/base.h>

#include <string>

namespace kvw {

// "C:...", "\\.\...", "\\?\..." and "\??\..." are answered by the machine host.
bool IsHostPath(const WCHAR* path);
// The native (UTF-8, "/"-separated) form of a local path, each existing
// component matched regardless of case. False for a malformed text.
bool NativePath(const WCHAR* path, std::string& out);
// The same for narrow (UTF-8) text.
std::string NativePathUtf8(const std::string& path);
// Why a path could not be found: ERROR_PATH_NOT_FOUND when its folder is
// missing, else ERROR_FILE_NOT_FOUND.
DWORD NotFoundError(const std::string& nativePath);

}  // namespace kvw
