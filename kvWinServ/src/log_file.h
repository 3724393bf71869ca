// The few file operations of the log writers. The log lives in the data folder,
// a local folder, and is written through the C run time as one line per open.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvws {

// The local path in the form the run time takes ("\" becomes "/").
std::string LocalPath(const WCHAR* path);

// Opens the file for appending (creating it) as a text file of the run time,
// in which each "\n" is written as CR LF, writes the text and closes it. false
// when the file could not be opened or written.
bool AppendToFile(const WCHAR* path, const std::string& text);

// When the file is larger than limit bytes: deletes oldPath, renames the file
// to oldPath and returns true.
bool RotateWhenLarger(const WCHAR* path, const WCHAR* oldPath, ULONGLONG limit);

}  // namespace kvws
