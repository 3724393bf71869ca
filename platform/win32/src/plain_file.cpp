// Opening a file of a folder that other accounts may write to, never through a
// link that one of them planted.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>

extern "C" int KvOpenPlainFile(const char* path, int flags, unsigned mode) {
    if (path == nullptr || path[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    // The file is emptied only once it is known to be the caller's to empty;
    // a pipe or device never holds the open up.
    const bool empties = (flags & O_TRUNC) != 0;
    const int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int refusal = 0;
    if (fstat(fd, &st) != 0) {
        refusal = errno;
    } else if (!S_ISREG(st.st_mode)) {
        refusal = EINVAL;
    } else if (st.st_nlink != 1) {
        refusal = EMLINK;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
               (empties && ftruncate(fd, 0) != 0)) {
        refusal = errno;
    }
    if (refusal != 0) {
        close(fd);
        errno = refusal;
        return -1;
    }
    return fd;
}
