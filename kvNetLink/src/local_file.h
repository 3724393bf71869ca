// Files the library makes in the data folder. Each is made anew: whatever is at
// the path (a file or a link) is removed first, and the file is then created
// exclusively without following a link, so nothing another account placed
// there can redirect the write.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvnet {

constexpr unsigned kOwnerOnlyMode = 0600;
constexpr unsigned kSharedFileMode = 0644;

// The native form of a local path, or an empty text.
std::string NativePath(const WCHAR* path);
// A file descriptor open for writing, or -1.
int CreateFreshFile(const WCHAR* path, unsigned mode);
bool RemoveLocalFile(const WCHAR* path);

}  // namespace kvnet
