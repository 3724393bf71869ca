/*
 * File helpers for the machine's stored state that return Windows error codes. They replace a
 * whole file through a temporary file and a rename, read whole files, append lines synced one at a
 * time, and create a folder path together with its parents.
 */
#include <winsim_machine/store_file.h>

#include <errno.h>
#include <fcntl.h>
#include <kv/win_errors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace kv::machine {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    // Loops over short writes and retries a write that a signal interrupted.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void SyncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // "/a" gives an empty folder and so "/", and a name with no slash syncs the current folder;
    // failures here are ignored.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

uint32_t ReplaceFileAtomically(const std::string& path, const std::string& content) {
    static std::atomic<uint64_t> counter{0};
    // The pid and a per-process counter keep concurrent replacements of the same path from sharing
    // one temporary file.
    std::string temp =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ERROR_CANTWRITE;
    }
    bool ok = WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // close is tested first so that it runs even when the write or fsync has already failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    // Syncing the folder makes the rename itself survive a crash; on any earlier failure the
    // target file is left as it was.
    SyncFolderOf(path);
    return ERROR_SUCCESS;
}

uint32_t ReadWholeFile(const std::string& path, std::string* content) {
    content->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is reported apart from other open failures.
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0) {
            break;
        }
        content->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

uint32_t AppendLineDurably(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ERROR_CANTWRITE;
    }
    std::string text = line + "\n";
    bool ok = WriteAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

uint32_t MakeFolders(const std::string& path) {
    if (path.empty()) {
        return ERROR_CANNOT_MAKE;
    }
    // Each prefix that ends before a '/' is made in turn, starting at 1 so a leading '/' is never
    // tried alone: "/a/b" makes "/a" and then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return ERROR_CANNOT_MAKE;
            }
        }
    }
    struct stat st {};
    // EEXIST is also returned for an existing non-folder, so the final stat confirms that a folder
    // is there.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_SUCCESS
                                                                 : ERROR_CANNOT_MAKE;
}

}  // namespace kv::machine
