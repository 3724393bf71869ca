// Files of the machine folder's stores. A store is replaced whole through a
// temporary file that is synced and renamed over the old one, so that a power
// cut leaves either the old or the new store, never a torn one. Logs that only
// grow are appended line by line; a reader ignores an unfinished last line.
#pragma once

#include <stdint.h>

#include <string>

namespace kv::machine {

// Windows error number: 0, or ERROR_CANTWRITE when the store cannot be replaced.
uint32_t ReplaceFileAtomically(const std::string& path, const std::string& content);
// 0 with the content, ERROR_FILE_NOT_FOUND when the file is absent, ERROR_CANTREAD.
uint32_t ReadWholeFile(const std::string& path, std::string* content);
// Appends one line (a '\n' is added) and syncs it. 0 or ERROR_CANTWRITE.
uint32_t AppendLineDurably(const std::string& path, const std::string& line);
// Creates the folder and its parents when missing. 0 or ERROR_CANNOT_MAKE.
uint32_t MakeFolders(const std::string& path);

}  // namespace kv::machine
