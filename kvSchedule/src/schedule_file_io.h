// Reading and writing the schedule files of the data folder. Every account
// may write to that folder, so a file is read only when it is a plain file of
// its own name, and written only whole: a reader never finds a file missing,
// empty or half written.
#pragma once

#include <kv/win_types.h>

#include <optional>
#include <string>

namespace kvschedule {

enum class FileState { Absent, Unreadable, Present };

// A file as read from the data folder: whether it exists, could be read, and
// its bytes.
struct StoredFile {
    FileState state = FileState::Absent;
    std::string bytes;
};

// Reads the whole file at a local path; a link or a second name of a file is
// never followed.
StoredFile ReadStoredFile(const std::string& path);

// Reads the whole file through the platform's file calls (shared for reading);
// nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const WCHAR* path);

enum class FileWrite {
    Saved,
    CreateFailed,  // no new file could be made (or, for a new file only, the file exists)
    WriteFailed,   // the bytes could not be written whole or put in place; nothing is left behind
};

// Writes the bytes to `temp` and moves it to `target` without replacing: a
// target that exists (even an empty one) is never touched. A temp file left
// by an interrupted run is replaced.
FileWrite SaveNewFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes);

// Writes the bytes to `temp` and puts it in place of `target` in one step.
FileWrite ReplaceFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes);

}  // namespace kvschedule
