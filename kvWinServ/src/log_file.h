// The few file operations of the log writers. The log lives in the data folder,
// a local folder that every account may write to, and is written one line per
// open, never through a link or a second name of a file placed there.
#pragma once

#include <kv/win_types.h>

#include <string>

namespace kvws {

// The local path in the form the run time takes ("\" becomes "/").
std::string LocalPath(const WCHAR* path);

// Opens the file for appending (creating it), writes the text with each "\n"
// as CR LF, as a text file of the run time, and closes it. false when the file
// could not be opened or written, or is a link or a file with several names.
bool AppendToFile(const WCHAR* path, const std::string& text);

// When the file is a regular file of one name larger than limit bytes:
// deletes oldPath, renames the file to oldPath and returns true.
bool RotateWhenLarger(const WCHAR* path, const WCHAR* oldPath, ULONGLONG limit);

}  // namespace kvws
