// Writing a whole buffer to a descriptor.
#include <errno.h>
#include <unistd.h>
#include <win32/file.h>

// Returns 1 once all size bytes are written and 0 on failure with errno set; a write of zero bytes
// becomes EIO instead of looping forever.
extern "C" int KvWriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return 0;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 1;
}
