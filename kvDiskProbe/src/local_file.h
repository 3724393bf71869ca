// Local files of the data folder: appended log lines, whole files replaced in
// one step, and chunked reading. Every account may write in that folder, so a
// name that is a link or a second name of a file is never read or written
// through: the call fails as for a file that cannot be opened.
#pragma once

#include <kv/win_types.h>

namespace kvprobe {

// Opens an existing or new file (never its folder), appends the bytes in one
// write and closes it. False on any failure.
bool AppendToFile(const WCHAR* path, const void* data, size_t length);

enum class ReplaceResult { kDone, kCreateFailed, kWriteFailed };

// Writes the bytes to a temporary file beside path, checks every write and the
// close, then renames it over path. On failure no partial file remains and
// path keeps what it held before.
ReplaceResult ReplaceFileWhole(const WCHAR* path, const void* data, size_t length);

// A file open for sequential reading.
class LocalFileReader {
public:
    LocalFileReader() = default;
    ~LocalFileReader();
    LocalFileReader(const LocalFileReader&) = delete;
    LocalFileReader& operator=(const LocalFileReader&) = delete;

    bool Open(const WCHAR* path);
    // Reads up to length bytes; fewer only at the end of the file or on an
    // error (then failed() is true).
    size_t Read(void* buffer, size_t length);
    bool failed() const { return failed_; }

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace kvprobe
