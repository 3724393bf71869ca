// The data folder of the machine: ProgramData plus "\Korvane".
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

// The data folder's path, without creating it. False when the folder is
// unknown or the path does not fit (a path is never cut).
bool DataFolderPath(WCHAR* out, size_t capacity);

// A file of the data folder, same rules.
bool DataFolderFilePath(const WCHAR* fileName, WCHAR* out, size_t capacity);

// True when the data folder exists and holds the flag file.
bool DataFolderHasFlagFile(const WCHAR* fileName);

}  // namespace kvprobe
