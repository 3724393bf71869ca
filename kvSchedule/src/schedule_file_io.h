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

// Reads the whole file at a path of the platform (backslashes, names in any
// case) as ReadStoredFile does: a link or a second name of a file is never
// followed. Nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const WCHAR* path);

enum class FileWrite {
    Saved,
    CreateFailed,  // no new file could be made (or, for a new file only, the file exists)
    WriteFailed,   // the bytes could not be written whole or put in place; nothing is left behind
};

// Both writers write `temp` as a new file: whatever held that name (a file an
// interrupted run left, a link or second name another account planted) is
// removed, never followed, and the file made anew, exclusively.

// Writes the bytes to `temp` and moves it to `target` without replacing: a
// target that exists (even an empty one) is never touched.
FileWrite SaveNewFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes);

// Writes the bytes to `temp` and puts it in place of `target` in one step: a
// link at `target` is itself replaced, what it led to is left as it was.
FileWrite ReplaceFile(const WCHAR* target, const WCHAR* temp, const std::string& bytes);

}  // namespace kvschedule
