// What tells a poll that the state database changed, without opening it.
// The database keeps SQLite's rollback journal, and SQLite counts every
// commit in the file's header (the change counter, four bytes big-endian at
// offset 24). Rows read while the file and its counter were the same are
// still the rows: a test that waits ten times a second for a state reads the
// header alone until the service commits, instead of opening the database
// (an open parses its schema) and reading the rows at every turn.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvws {

struct DatabaseChangeMark {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    uint32_t changeCounter = 0;

    bool operator==(const DatabaseChangeMark&) const = default;
};

// The mark of the database file at `path`; nothing when it cannot be read (no
// file yet, or shorter than SQLite's header) or while a write is under way
// (its journal exists: the file may hold a commit that is not whole).
inline std::optional<DatabaseChangeMark> ReadDatabaseChangeMark(const std::string& path) {
    if (access((path + "-journal").c_str(), F_OK) == 0) {
        return std::nullopt;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    unsigned char counter[4] = {};
    const bool read = fstat(fd, &st) == 0 && pread(fd, counter, sizeof counter, 24) == 4;
    close(fd);
    if (!read) {
        return std::nullopt;
    }
    DatabaseChangeMark mark;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    mark.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    mark.changeCounter = (uint32_t{counter[0]} << 24) | (uint32_t{counter[1]} << 16) |
                         (uint32_t{counter[2]} << 8) | uint32_t{counter[3]};
    return mark;
}

}  // namespace kvws
