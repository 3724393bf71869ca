#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "host_lock.h"

namespace kv::winsim {

namespace {

std::string LockPath(const std::string& folder) {
    return folder + "/host.lock";
}

struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool SameFile(int fd, const std::string& path) {
    struct stat open {
    }, named{};
    return fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

HostLock::~HostLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool HostLock::Take(const std::string& folder) {
    int fd = open(LockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int error = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
        close(fd);
        errno = error;
        return false;
    }
    fd_ = fd;
    return true;
}

bool HostLock::Adopt(const std::string& folder, int fd) {
    if (fd < 0 || !SameFile(fd, LockPath(folder))) {
        return false;
    }
    // Taking it again through the same open file is granted when this
    // process holds it, and refused when another host took it meanwhile.
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        return false;
    }
    fd_ = fd;
    KeepAcrossExec(false);
    return true;
}

void HostLock::KeepAcrossExec(bool keep) {
    if (fd_ >= 0) {
        fcntl(fd_, F_SETFD, keep ? 0 : FD_CLOEXEC);
    }
}

bool MachineServed(const std::string& folder) {
    int fd = open(LockPath(folder).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Asked without taking it, so that a host starting meanwhile is never refused.
    struct flock probe = WholeFile(F_WRLCK);
    bool served = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return served;
}

}  // namespace kv::winsim
