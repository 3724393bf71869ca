// The first line of a small text file of the data folder: UTF-8 unless a byte
// order mark says UTF-16; CR LF, LF and CR all end a line.
#pragma once

#include <optional>
#include <string>

namespace kvta {

enum class FileState { Absent, Unreadable, Present };

// A file as read from the data folder: whether it exists, could be read, and
// its bytes.
struct StoredFile {
    FileState state = FileState::Absent;
    std::string bytes;
};

// Reads the whole file (at most a few kilobytes are ever kept: these files hold
// one line).
StoredFile ReadStoredFile(const std::string& path);

enum class LineState { Unreadable, NoLine, Line };

struct FirstLine {
    LineState state = LineState::NoLine;
    std::string text;  // UTF-8, without its line end
};

// The first line of the file's bytes; Unreadable when they are not valid text
// in their encoding.
FirstLine DecodeFirstLine(const std::string& bytes);

}  // namespace kvta
