// Anonymous pipes. Each one is a connected pair of local stream sockets, one
// end for reading and one for writing, rather than a kernel pipe: a kernel pipe
// wakes its blocked writer each time the reader frees a page, so a program that
// reads its input 4 KiB at a time (an SSH client fed a stream) is interrupted by
// its feeder every 4 KiB. A stream socket wakes the writer only once most of its
// buffer has been read. Reads, writes, end-of-file and a reader that is gone
// behave as with a kernel pipe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/process.h>

#include "internal/file_object.h"
#include "internal/handles.h"

namespace kvw {
namespace {

// Copies up to `size` of the waiting bytes without taking them; the count copied.
DWORD PeekWaiting(int fd, void* buffer, DWORD size) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        ssize_t n = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? static_cast<DWORD>(n) : 0;
    }
    // A kernel pipe (a standard handle this process was given): tee() copies
    // its data into a second pipe without consuming it.
    DWORD copied = 0;
    int copy[2];
    if (pipe2(copy, O_CLOEXEC | O_NONBLOCK) == 0) {
        ssize_t n = tee(fd, copy[1], size, SPLICE_F_NONBLOCK);
        if (n > 0) {
            ssize_t r = ::read(copy[0], buffer, static_cast<size_t>(n));
            copied = r > 0 ? static_cast<DWORD>(r) : 0;
        }
        close(copy[0]);
        close(copy[1]);
    }
    return copied;
}

}  // namespace
}  // namespace kvw

using namespace kvw;

extern "C" {

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES security, DWORD size) {
    int fds[2];
    if (readPipe == nullptr || writePipe == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    // One direction only: a write on the read end fails, as on a pipe.
    shutdown(fds[0], SHUT_WR);
    shutdown(fds[1], SHUT_RD);
    if (size > 0) {
        // The writer's buffer bounds what the pipe holds.
        int bytes = static_cast<int>(size < 4096 ? 4096 : size);
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    bool inherit = security != nullptr && security->bInheritHandle;
    auto reader = std::make_shared<FileObject>(fds[0], true);
    auto writer = std::make_shared<FileObject>(fds[1], true);
    reader->isPipe = writer->isPipe = true;
    reader->pipeEnd = PipeEnd::Read;
    writer->pipeEnd = PipeEnd::Write;
    *readPipe = InsertHandle(reader, GENERIC_READ, inherit);
    *writePipe = InsertHandle(writer, GENERIC_WRITE, inherit);
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available,
                   LPDWORD leftThisMessage) {
    int fd = DescriptorOf(pipe);
    if (fd < 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    if (avail == 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP)) {
            return Fail(ERROR_BROKEN_PIPE, FALSE);
        }
    }
    DWORD copied = 0;
    if (buffer != nullptr && size > 0 && avail > 0) {
        copied = PeekWaiting(fd, buffer, size);
    }
    if (read != nullptr) {
        *read = copied;
    }
    if (available != nullptr) {
        *available = static_cast<DWORD>(avail);
    }
    if (leftThisMessage != nullptr) {
        *leftThisMessage = 0;
    }
    return TRUE;
}

}  // extern "C"
