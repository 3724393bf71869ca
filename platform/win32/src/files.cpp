// Local files (native Linux files, found regardless of case) and the routing
// of host paths to the machine host.
#include <errno.h>
#include <fcntl.h>
#include <kv/winsim_protocol.h>
#include <kv/winsim_storage_protocol.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/full_path.h>
#include <win32/ioctl.h>
#include <win32/security.h>
#include <win32/wtext.h>

#include <vector>

#include "internal/file_object.h"
#include "internal/host_client.h"
#include "internal/paths.h"
#include "internal/remote_file.h"
#include "internal/file_inheritance.h"
#include "internal/security_blob.h"

namespace kvw {

RemoteFile::~RemoteFile() {
    wire::WireWriter w;
    w.U32(hostHandle);
    // No reply is read, so the close is not checked.
    HostSend(KV_WS_FILE_CLOSE, w.Bytes(), nullptr, nullptr);
}

namespace {

// Any one of these bits counts as asking to read. GENERIC_ALL appears in both sets, so it asks for
// read and write.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// A host call that names a path; a host that cannot be reached means the path
// cannot be found.
DWORD HostPathCall(uint32_t kind, const WCHAR* path, const std::vector<uint8_t>& prefix,
                   std::vector<uint8_t>* reply, const std::vector<uint8_t>& suffix = {}) {
    // The request is the prefix bytes, then the path, then the suffix bytes, so callers can put
    // fields before or after the path.
    wire::WireWriter w;
    w.Raw(prefix.data(), prefix.size());
    w.Str(path, KvWcsLen(path));
    w.Raw(suffix.data(), suffix.size());
    DWORD status = HostCall(kind, w.Bytes(), reply);
    // The host's ERROR_NOT_READY is reported as ERROR_PATH_NOT_FOUND.
    return status == ERROR_NOT_READY ? ERROR_PATH_NOT_FOUND : status;
}

// The handles inside a control buffer are this process's; the host knows
// them by its own numbers. One that is not a host file or device becomes 0.
void TranslateHandleAt(std::vector<uint8_t>& buffer, size_t offset) {
    // A buffer too short to hold a handle at the offset is left as it is.
    if (buffer.size() < offset + sizeof(HANDLE)) {
        return;
    }
    HANDLE caller;
    memcpy(&caller, buffer.data() + offset, sizeof caller);
    auto remote = LookupAs<RemoteFile>(caller, Kind::RemoteFile);
    HANDLE host =
        remote ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(remote->hostHandle)) : nullptr;
    memcpy(buffer.data() + offset, &host, sizeof host);
}

void TranslateHandlesInControlBuffer(DWORD code, std::vector<uint8_t>& buffer) {
    // Only these two control codes carry handles; every other buffer is sent unchanged.
    if (code == FSCTL_MOVE_FILE) {
        TranslateHandleAt(buffer, offsetof(MOVE_FILE_DATA, FileHandle));
    } else if (code == FSCTL_MARK_HANDLE) {
        TranslateHandleAt(buffer, offsetof(MARK_HANDLE_INFO, VolumeHandle));
    }
}

bool IsReadOnlyMode(mode_t mode) {
    // A file whose owner write bit is clear stands for the read-only attribute. A folder never
    // counts as read-only.
    return !S_ISDIR(mode) && (mode & S_IWUSR) == 0;
}

HANDLE OpenHostFile(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    wire::WireWriter w;
    w.U32(access);
    w.U32(share);
    w.U32(disposition);
    w.U32(flags);
    std::vector<uint8_t> reply;
    DWORD status = HostPathCall(KV_WS_FILE_OPEN, path, w.Bytes(), &reply);
    if (status != 0) {
        return Fail(status, INVALID_HANDLE_VALUE);
    }
    wire::WireReader r(reply);
    // The reply holds the host's number for the file, then a flag that says whether it already
    // existed.
    auto file = std::make_shared<RemoteFile>(r.U32());
    bool existed = r.U32() != 0;
    // The host file handle is never inheritable.
    HANDLE handle = InsertHandle(file, access, false);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
}

// A link opened with FILE_FLAG_OPEN_REPARSE_POINT: a handle on the link
// itself, for its attributes (its data cannot be read or written).
HANDLE OpenLinkItself(const std::string& native, DWORD access, DWORD disposition,
                      LPSECURITY_ATTRIBUTES security) {
    // The link already exists, so dispositions that would create or truncate it fail.
    if (disposition == CREATE_NEW) {
        return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    }
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    // O_PATH with O_NOFOLLOW gives a descriptor on the link itself, good only for its attributes.
    int fd = open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    }
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
    return InsertHandle(std::make_shared<FileObject>(fd, true), access,
                        security != nullptr && security->bInheritHandle);
}

// Reads a whole local file into another; keeps the source's mode.
DWORD CopyContents(const std::string& from, const std::string& to, bool failIfExists) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno == ENOENT ? NotFoundError(from) : ErrorFromErrno(errno);
    }
    struct stat st;
    fstat(in, &st);
    if (S_ISDIR(st.st_mode)) {
        close(in);
        return ERROR_ACCESS_DENIED;
    }
    struct stat dst;
    // lstat judges a link at the destination by the link itself. A read-only or folder destination
    // refuses the copy.
    if (lstat(to.c_str(), &dst) == 0) {
        if (failIfExists) {
            close(in);
            return ERROR_FILE_EXISTS;
        }
        if (IsReadOnlyMode(dst.st_mode) || S_ISDIR(dst.st_mode)) {
            close(in);
            return ERROR_ACCESS_DENIED;
        }
    }
    // The copy is created owner-only and gets the source's mode only after the data is written.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        return e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e);
    }
    char buf[65536];
    DWORD result = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = ErrorFromErrno(errno);
            break;
        }
        ssize_t done = 0;
        // Short writes are continued, and EINTR retries both the read and the write.
        while (done < n) {
            ssize_t m = write(out, buf + done, static_cast<size_t>(n - done));
            if (m < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result = ErrorFromErrno(errno);
                break;
            }
            done += m;
        }
        if (result != 0) {
            break;
        }
    }
    // The mode is copied even when the copy failed partway.
    fchmod(out, st.st_mode & 07777);
    close(out);
    close(in);
    return result;
}

// The place an OVERLAPPED names.
uint64_t OverlappedOffset(const OVERLAPPED& overlapped) {
    // Example: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    return (static_cast<uint64_t>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    // An empty path fails like one that leads nowhere.
    if (path == nullptr || path[0] == 0) {
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    if (IsHostPath(path)) {
        return OpenHostFile(path, access, shareMode, disposition, flagsAndAttributes);
    }
    std::string native;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    }
    bool wantRead = (access & kReadRights) != 0;
    bool wantWrite = (access & kWriteRights) != 0;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it leads to.
    const bool openLink = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    struct stat st;
    // Without the flag, stat follows links, so only an opened link can reach the link branch
    // below.
    bool exists = (openLink ? lstat(native.c_str(), &st) : stat(native.c_str(), &st)) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        return OpenLinkItself(native, access, disposition, security);
    }
    if (exists && S_ISDIR(st.st_mode)) {
        // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and without write rights; the handle
        // reads the folder.
        if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || wantWrite) {
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        }
        int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return Fail(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
        }
        SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
        return InsertHandle(std::make_shared<FileObject>(fd, true), access,
                            security != nullptr && security->bInheritHandle);
    }
    int flags = O_CLOEXEC;
    // Creating dispositions add O_CREAT. CREATE_NEW also adds O_EXCL, so a file made by another
    // process in the meantime still fails with EEXIST below.
    switch (disposition) {
        case CREATE_NEW:
            if (exists) {
                return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
            }
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            // Truncating needs write rights.
            if (!wantWrite) {
                return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
            }
            flags |= O_TRUNC;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // The open dispositions fail early when nothing is there, so open never creates in those
    // cases.
    if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        return Fail(NotFoundError(native), INVALID_HANDLE_VALUE);
    }
    // The read-only attribute stops every write, whoever the caller is.
    if (exists && IsReadOnlyMode(st.st_mode) &&
        (wantWrite || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    bool truncates = (flags & O_TRUNC) != 0;
    // Examples: GENERIC_WRITE alone gives O_WRONLY. Read with write gives O_RDWR. Access 0 with
    // CREATE_ALWAYS also gives O_RDWR, because truncating needs a writable descriptor.
    if (wantWrite || truncates) {
        flags |= (wantRead || !wantWrite) ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (openLink) {
        flags |= O_NOFOLLOW;
    }
    NewObjectRights rights;
    // Rights are worked out only for a file this call creates. A descriptor that cannot be read
    // fails before anything is made.
    if (!exists && !RightsForNewObject(native, security, false, rights)) {
        return Fail(ERROR_INVALID_SECURITY_DESCR, INVALID_HANDLE_VALUE);
    }
    // The mode matters only when open creates the file; open still applies the umask to it.
    const mode_t mode = exists ? 0666 : rights.mode;
    // A pipe or device in the file system never holds the open up.
    int fd = open(native.c_str(), flags | O_NONBLOCK, mode);
    if (fd >= 0) {
        // O_NONBLOCK is dropped right after the open so later reads and writes block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // With access 0 and no create or truncate, a denied open falls back to an O_PATH descriptor
    // that can only give attributes.
    if (fd < 0 && errno == EACCES && !wantRead && !wantWrite && !(flags & (O_CREAT | O_TRUNC))) {
        fd = open(native.c_str(), O_PATH | O_CLOEXEC | (openLink ? O_NOFOLLOW : 0));  // attributes
    }
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            // ENOENT on a file seen a moment ago means it vanished. ENOENT on a create means a
            // folder on the path is missing.
            return Fail(exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        }
        if (e == EEXIST) {
            return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
        }
        return Fail(ErrorFromErrno(e), INVALID_HANDLE_VALUE);
    }
    if (!exists) {
        // Read-only is applied after the open so the creating open could still get a writable
        // descriptor.
        mode_t finalMode = mode;
        if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) {
            finalMode &= ~0222;
        }
        // fchmod runs only for exact rights, which would otherwise be cut by the umask, or when
        // read-only removed bits.
        if (rights.exact || finalMode != mode) {
            fchmod(fd, finalMode);
        }
    }
    auto file = std::make_shared<FileObject>(fd, true);
    // Append data without write data or GENERIC_WRITE sets O_APPEND, so every write goes to the
    // end.
    file->appendOnly = (access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE));
    if (file->appendOnly) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    }
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
        // Only the path is stored here.
        file->deleteOnClose = native;
    }
    // ERROR_ALREADY_EXISTS tells the caller that CREATE_ALWAYS or OPEN_ALWAYS found a file; other
    // successes clear the last error.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : 0);
    return InsertHandle(file, access, security != nullptr && security->bInheritHandle);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (read != nullptr) {
        *read = 0;
    }
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        // A read at a given place is one request: the host seeks and reads.
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        if (overlapped != nullptr) {
            w.I64(static_cast<int64_t>(OverlappedOffset(*overlapped)));
        }
        w.U32(toRead);
        std::vector<uint8_t> reply;
        // With an OVERLAPPED the host gets one request that names the place. Without one it reads
        // at its own file pointer.
        DWORD status = HostCall(overlapped != nullptr ? KV_WS_FILE_READ_AT : KV_WS_FILE_READ,
                                w.Bytes(), &reply);
        if (status != 0) {
            return Fail(status, FALSE);
        }
        // The reply is cut to toRead so the caller's buffer is never overrun.
        size_t n = reply.size() < toRead ? reply.size() : toRead;
        if (n > 0) {  // nothing to copy at the end of the file
            memcpy(buffer, reply.data(), n);
        }
        if (read != nullptr) {
            *read = static_cast<DWORD>(n);
        }
        return TRUE;
    }
    auto object = LookupAs<FileObject>(file, Kind::File);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (object->pipeEnd == PipeEnd::Write) {
        return Fail(ERROR_ACCESS_DENIED, FALSE);  // the writing end of a pipe
    }
    if (overlapped != nullptr) {
        if (object->isPipe) {
            return Fail(ERROR_INVALID_PARAMETER, FALSE);  // a pipe has no places
        }
        // A local read at a given place moves the descriptor's file pointer, and the read still
        // waits until it is done.
        if (lseek(object->fd, static_cast<off_t>(OverlappedOffset(*overlapped)), SEEK_SET) < 0) {
            return Fail(ErrorFromErrno(errno), FALSE);
        }
    }
    uint8_t* p = static_cast<uint8_t*>(buffer);
    DWORD total = 0;
    // Files are read until toRead bytes or the end. A pipe returns after the first read that gives
    // data.
    while (total < toRead) {
        ssize_t n = ::read(object->fd, p + total, toRead - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EBADF means a descriptor opened without read, so it is reported as
            // ERROR_ACCESS_DENIED.
            return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno), FALSE);
        }
        if (n == 0) {
            // An end of data on a pipe is ERROR_BROKEN_PIPE only when nothing was read; reading 0
            // bytes is still a success.
            if (object->isPipe && total == 0 && toRead > 0) {
                return Fail(ERROR_BROKEN_PIPE, FALSE);  // every writer is gone
            }
            break;
        }
        total += static_cast<DWORD>(n);
        if (object->isPipe) {
            break;  // a pipe read returns what is there
        }
    }
    if (read != nullptr) {
        *read = total;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
    if (written != nullptr) {
        *written = 0;
    }
    if (overlapped != nullptr) {
        return Fail(ERROR_NOT_SUPPORTED, FALSE);  // writes go at the file pointer only
    }
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        w.Blob(buffer, toWrite);
        std::vector<uint8_t> reply;
        DWORD status = HostCall(KV_WS_FILE_WRITE, w.Bytes(), &reply);
        if (status != 0) {
            return Fail(status, FALSE);
        }
        if (written != nullptr) {
            *written = wire::WireReader(reply).U32();
        }
        return TRUE;
    }
    auto object = LookupAs<FileObject>(file, Kind::File);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (object->pipeEnd == PipeEnd::Read) {
        return Fail(ERROR_ACCESS_DENIED, FALSE);  // the reading end of a pipe
    }
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    DWORD total = 0;
    // Short writes are continued until every byte is written; EINTR retries.
    while (total < toWrite) {
        ssize_t n = ::write(object->fd, p + total, toWrite - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // On failure, the bytes already written are still reported through written.
            if (written != nullptr) {
                *written = total;
            }
            return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno), FALSE);
        }
        total += static_cast<DWORD>(n);
    }
    if (written != nullptr) {
        *written = total;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD method) {
    // FILE_BEGIN, FILE_CURRENT and FILE_END are the only methods.
    if (method > FILE_END) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        w.I64(distance.QuadPart);
        w.U32(method);
        std::vector<uint8_t> reply;
        DWORD status = HostCall(KV_WS_FILE_SEEK, w.Bytes(), &reply);
        if (status != 0) {
            return Fail(status, FALSE);
        }
        if (newPosition != nullptr) {
            newPosition->QuadPart = wire::WireReader(reply).I64();
        }
        return TRUE;
    }
    int fd = DescriptorOf(file);
    if (fd < 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    // The target is worked out as an absolute place and checked before the real seek. That way a
    // place before the start fails with ERROR_NEGATIVE_SEEK. Example: at 100 with FILE_CURRENT and
    // -150, the sum is -50.
    off_t base = method == FILE_BEGIN ? 0 : lseek(fd, 0, whence);
    if (base < 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    if (base + distance.QuadPart < 0) {
        return Fail(ERROR_NEGATIVE_SEEK, FALSE);
    }
    off_t pos = lseek(fd, base + distance.QuadPart, SEEK_SET);
    if (pos < 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    if (newPosition != nullptr) {
        newPosition->QuadPart = pos;
    }
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method) {
    LARGE_INTEGER d;
    // Example: a high part of 1 and a low part of 0 give 0x100000000. Without a high part, the low
    // part is sign-extended, so -1 moves back one byte.
    d.QuadPart = distanceHigh != nullptr
                     ? static_cast<LONGLONG>(
                           (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                           static_cast<uint32_t>(distanceLow))
                     : static_cast<LONGLONG>(distanceLow);
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(file, d, &pos, method)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(pos.QuadPart >> 32);
    }
    // The last error is cleared so a caller can tell a real low part of 0xFFFFFFFF from
    // INVALID_SET_FILE_POINTER after a failure.
    SetLastError(0);
    return static_cast<DWORD>(pos.QuadPart & 0xFFFFFFFF);
}

BOOL SetEndOfFile(HANDLE file) {
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        DWORD status = HostCall(KV_WS_FILE_SET_END, w.Bytes());
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    int fd = DescriptorOf(file);
    if (fd < 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // The file is cut or extended to the current file pointer.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(fd, pos) != 0) {
        // EBADF and EINVAL come from descriptors that cannot be resized, such as read-only or
        // O_PATH ones, and are reported as ERROR_ACCESS_DENIED.
        return Fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno),
                    FALSE);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        DWORD status = HostCall(KV_WS_FILE_FLUSH, w.Bytes());
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    auto object = LookupAs<FileObject>(file, Kind::File);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (object->isPipe) {
        return TRUE;
    }
    // EINVAL from fsync means the descriptor cannot be synced, such as a device, and counts as
    // success.
    if (fsync(object->fd) != 0 && errno != EINVAL) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        std::vector<uint8_t> reply;
        DWORD status = HostCall(KV_WS_FILE_GET_SIZE, w.Bytes(), &reply);
        if (status != 0) {
            return Fail(status, FALSE);
        }
        size->QuadPart = wire::WireReader(reply).I64();
        return TRUE;
    }
    int fd = DescriptorOf(file);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        // 0xFFFFFFFF is both the failure value and a possible low part. The last error, cleared on
        // success, tells them apart.
        return 0xFFFFFFFFu;
    }
    if (sizeHigh != nullptr) {
        *sizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    }
    SetLastError(0);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (auto remote = LookupAs<RemoteFile>(file, Kind::RemoteFile)) {
        wire::WireWriter w;
        w.U32(remote->hostHandle);
        std::vector<uint8_t> reply;
        DWORD status = HostCall(KV_WS_FILE_HANDLE_INFORMATION, w.Bytes(), &reply);
        if (status != 0 || info == nullptr) {
            return Fail(status != 0 ? status : ERROR_INVALID_PARAMETER, FALSE);
        }
        wire::WireReader r(reply);
        wire::ReadFileInformation(r, info);
        return TRUE;
    }
    int fd = DescriptorOf(file);
    struct stat st;
    if (fd < 0 || info == nullptr || fstat(fd, &st) != 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    auto toFileTime = [](const timespec& ts) {
        // FILETIME counts 100-nanosecond steps since 1601, and the constant is 1970 in those
        // steps. Example: 1 second and 500 ns add 10000000 and 5.
        uint64_t v = 116444736000000000ull + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
        return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    };
    *info = BY_HANDLE_FILE_INFORMATION{};
    // Checked in this order: folder, link, any other non-regular file as a device, then read-only.
    // Anything else is marked archive.
    info->dwFileAttributes = S_ISDIR(st.st_mode)          ? FILE_ATTRIBUTE_DIRECTORY
                             : S_ISLNK(st.st_mode)        ? FILE_ATTRIBUTE_REPARSE_POINT
                             : !S_ISREG(st.st_mode)       ? FILE_ATTRIBUTE_DEVICE
                             : IsReadOnlyMode(st.st_mode) ? FILE_ATTRIBUTE_READONLY
                                                          : FILE_ATTRIBUTE_ARCHIVE;
    // The inode change time stands in for creation, which stat does not give.
    info->ftCreationTime = toFileTime(st.st_ctim);
    info->ftLastAccessTime = toFileTime(st.st_atim);
    info->ftLastWriteTime = toFileTime(st.st_mtim);
    // The device number and inode are cut to DWORDs. Together they identify the file to callers
    // comparing handles.
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    info->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    info->nFileSizeLow = static_cast<DWORD>(st.st_size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    if (path == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (IsHostPath(path)) {
        DWORD status = HostPathCall(KV_WS_FILE_DELETE, path, {}, nullptr);
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    std::string native;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    struct stat st;
    // lstat makes a link be deleted itself, never what it leads to. Folders and read-only files
    // are refused.
    if (lstat(native.c_str(), &st) != 0) {
        return Fail(NotFoundError(native), FALSE);
    }
    if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (unlink(native.c_str()) != 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (from == nullptr || to == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (IsHostPath(from) && IsHostPath(to)) {
        wire::WireWriter w;
        w.Str(to, KvWcsLen(to));
        w.U32(flags);
        // Host renames send the source as the path, followed by the target and the flags.
        DWORD status = HostPathCall(KV_WS_FILE_RENAME, from, {}, nullptr, w.Bytes());
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    // A move between a host path and a local one is refused, not copied.
    if (IsHostPath(from) || IsHostPath(to)) {
        return Fail(ERROR_NOT_SAME_DEVICE, FALSE);
    }
    std::string src, dst;
    if (!NativePath(from, src) || !NativePath(to, dst)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) {
        return Fail(NotFoundError(src), FALSE);
    }
    struct stat target;
    // An existing target is refused unless replacing is allowed. Even then a folder or a read-only
    // file is never replaced. The same name on both sides skips these checks.
    if (lstat(dst.c_str(), &target) == 0 && src != dst) {
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
            return Fail(ERROR_ALREADY_EXISTS, FALSE);
        }
        if (S_ISDIR(target.st_mode) || IsReadOnlyMode(target.st_mode)) {
            return Fail(ERROR_ACCESS_DENIED, FALSE);
        }
    }
    if (rename(src.c_str(), dst.c_str()) == 0) {
        return TRUE;
    }
    // When rename crosses file systems, a non-folder source is copied and then unlinked, if
    // copying is allowed. A failed unlink still reports success.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
        DWORD e = CopyContents(src, dst, false);
        if (e != 0) {
            return Fail(e, FALSE);
        }
        unlink(src.c_str());
        return TRUE;
    }
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno), FALSE);
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    if (from == nullptr || to == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Copies involving host paths are not supported and fail as ERROR_PATH_NOT_FOUND.
    if (IsHostPath(from) || IsHostPath(to)) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    std::string src, dst;
    if (!NativePath(from, src) || !NativePath(to, dst)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    DWORD e = CopyContents(src, dst, failIfExists != 0);
    return e == 0 ? TRUE : Fail(e, FALSE);
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (path == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
    }
    if (IsHostPath(path)) {
        std::vector<uint8_t> reply;
        DWORD status = HostPathCall(KV_WS_FILE_GET_ATTRIBUTES, path, {}, &reply);
        if (status != 0) {
            return Fail(status, INVALID_FILE_ATTRIBUTES);
        }
        return wire::WireReader(reply).U32();
    }
    std::string native;
    struct stat st;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, INVALID_FILE_ATTRIBUTES);
    }
    // stat follows links, so a link reports what it leads to.
    if (stat(native.c_str(), &st) != 0) {
        return Fail(NotFoundError(native), INVALID_FILE_ATTRIBUTES);
    }
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (IsReadOnlyMode(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    // FILE_ATTRIBUTE_NORMAL is returned when no other attribute applies, as it must stand alone.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    if (path == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (IsHostPath(path)) {
        wire::WireWriter w;
        w.U32(attributes);
        DWORD status = HostPathCall(KV_WS_FILE_SET_ATTRIBUTES, path, {}, nullptr, w.Bytes());
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    std::string native;
    struct stat st;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    if (stat(native.c_str(), &st) != 0) {
        return Fail(NotFoundError(native), FALSE);
    }
    if (S_ISDIR(st.st_mode)) {
        return TRUE;  // folders keep their mode; the attribute means nothing for them here
    }
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears every write bit, and clearing it restores only the owner's.
    // Example: 0664 becomes 0444, then 0644. Other attribute bits are ignored.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (chmod(native.c_str(), mode) != 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    if (path == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (IsHostPath(path)) {
        DWORD status = HostPathCall(KV_WS_FILE_CREATE_DIRECTORY, path, {}, nullptr);
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    std::string native;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    NewObjectRights rights;
    if (!RightsForNewObject(native, security, true, rights)) {
        return Fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    // mkdir applies the umask to the mode; exact rights are set again by chmod below.
    if (mkdir(native.c_str(), rights.mode) != 0) {
        DWORD e = errno == EEXIST                       ? ERROR_ALREADY_EXISTS
                  : errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                        : ErrorFromErrno(errno);
        return Fail(e, FALSE);
    }
    if (rights.exact) {
        chmod(native.c_str(), rights.mode);
    }
    // What the folder passes on is part of its descriptor: a folder that
    // cannot keep it is not made.
    if (const int error = SetFolderInheritance(native, rights); error != 0) {
        rmdir(native.c_str());
        return Fail(ErrorFromErrno(error), FALSE);
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    if (path == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (IsHostPath(path)) {
        DWORD status = HostPathCall(KV_WS_FILE_REMOVE_DIRECTORY, path, {}, nullptr);
        return status == 0 ? TRUE : Fail(status, FALSE);
    }
    std::string native;
    if (!NativePath(path, native)) {
        return Fail(ERROR_INVALID_NAME, FALSE);
    }
    if (rmdir(native.c_str()) != 0) {
        // ENOTDIR means the path names a file and maps to ERROR_DIRECTORY.
        DWORD e = errno == ENOENT    ? NotFoundError(native)
                  : errno == ENOTDIR ? ERROR_DIRECTORY
                                     : ErrorFromErrno(errno);
        return Fail(e, FALSE);
    }
    return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return Fail(ErrorFromErrno(errno), 0u);
    }
    std::u16string wide = kv::ToUtf16(cwd);
    // The size counts WCHARs with the terminator. Too small a buffer gets the needed size with the
    // terminator, and success returns the length without it. Example: for /home, size 5 returns 6
    // and size 6 returns 5.
    if (buffer == nullptr || wide.size() + 1 > size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    std::string native;
    // Host paths are refused as not found.
    if (path == nullptr || IsHostPath(path) || !NativePath(path, native)) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    if (chdir(native.c_str()) != 0) {
        return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (path == nullptr || path[0] == 0) {
        return Fail(ERROR_INVALID_PARAMETER, 0u);
    }
    if (IsHostPath(path)) {
        return Fail(ERROR_INVALID_NAME, 0u);
    }
    // The result is worked out from the text alone, without looking at the file system, so links
    // are not resolved.
    std::u16string text(path);
    for (char16_t& c : text) {
        c = c == u'\\' ? u'/' : c;
    }
    if (text[0] != u'/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            return Fail(ErrorFromErrno(errno), 0u);
        }
        text = kv::ToUtf16(cwd) + u"/" + text;
    }
    const bool endsWithSeparator = text.back() == u'/';
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'/', start);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        std::u16string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") {
            continue;
        }
        // A .. at the top is dropped, so /.. gives /.
        if (part == u"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::u16string full;
    size_t lastPart = 0;
    for (const std::u16string& part : parts) {
        full += u'/';
        lastPart = full.size();
        full += part;
    }
    if (full.empty() || endsWithSeparator) {
        full += u'/';
    }
    if (buffer == nullptr || full.size() + 1 > size) {
        return static_cast<DWORD>(full.size() + 1);
    }
    memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
    if (filePart != nullptr) {
        *filePart = full.back() == u'/' ? nullptr : buffer + lastPart;
    }
    return static_cast<DWORD>(full.size());
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and a trailing slash is always added.
    std::string dir = (tmp != nullptr && tmp[0] != 0) ? tmp : "/tmp";
    if (dir.back() != '/') {
        dir += '/';
    }
    std::u16string wide = kv::ToUtf16(dir);
    if (buffer == nullptr || wide.size() + 1 > size) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED) {
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    auto remote = LookupAs<RemoteFile>(device, Kind::RemoteFile);
    // Control codes go only to host files. Another valid handle gets ERROR_INVALID_FUNCTION, and
    // an unknown one gets ERROR_INVALID_HANDLE.
    if (!remote) {
        HandleEntry e;
        return Fail(LookupHandle(device, e) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE, FALSE);
    }
    wire::WireWriter w;
    // The request is the host number, the code, the room the caller has for output, then the input
    // with its handles translated.
    w.U32(remote->hostHandle);
    w.U32(code);
    w.U32(outSize);
    std::vector<uint8_t> input;
    if (inBuffer != nullptr) {
        input.assign(static_cast<const uint8_t*>(inBuffer),
                     static_cast<const uint8_t*>(inBuffer) + inSize);
        TranslateHandlesInControlBuffer(code, input);
    }
    w.Blob(input);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_FILE_IOCTL, w.Bytes(), &reply);
    // The reply is read even when the call failed, so partial output such as a truncated buffer
    // still reaches the caller.
    wire::WireReader r(reply);
    DWORD returned = r.U32();
    std::vector<uint8_t> out = r.Blob();
    size_t n = out.size() < outSize ? out.size() : outSize;
    if (n > 0 && outBuffer != nullptr) {
        memcpy(outBuffer, out.data(), n);
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = returned < n ? returned : static_cast<DWORD>(n);
    }
    if (status != 0) {
        return Fail(status, FALSE);
    }
    return TRUE;
}

}  // extern "C"
