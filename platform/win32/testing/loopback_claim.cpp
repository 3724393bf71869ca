// Loopback addresses claimed for test machines (kvtest/loopback_claim.h).
#include "kvtest/loopback_claim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace kv::testing {
namespace {

constexpr int kHosts = 250;
// A holder removes its file only once its run ends, so a lock found on a
// removed file is retaken at most once per run that ended meanwhile.
constexpr int kRetakes = 16;

// The claims this process holds, released when it ends normally (a child
// forked from it that ends leaves them to their owner).
class HeldClaims {
public:
    ~HeldClaims() {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Claim& claim : claims_) {
            if (claim.owner != getpid()) {
                continue;
            }
            // Removed while still locked: a process that locked this file
            // meanwhile sees that the path no longer names it.
            unlink(claim.path.c_str());
            close(claim.fd);
        }
    }
    void Add(int fd, const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        claims_.push_back(Claim{fd, path, getpid()});
    }

private:
    struct Claim {
        int fd;
        std::string path;
        pid_t owner;
    };
    std::mutex mutex_;
    std::vector<Claim> claims_;
};

HeldClaims& Claims() {
    static HeldClaims claims;
    return claims;
}

// The lock on the file at `path`, once the file locked is the one the path
// names; -1 when another process holds it.
int LockFileAt(const std::string& path) {
    for (int attempt = 0; attempt < kRetakes; ++attempt) {
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return -1;
        }
        struct stat locked {};
        struct stat named {};
        if (fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            return fd;
        }
        close(fd);  // its holder removed it as its run ended: the path's file now
    }
    return -1;
}

bool NothingListensOn(const std::string& address, unsigned short port) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &probe.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0;
    close(fd);
    return free;
}

}  // namespace

std::string LoopbackLockPath(const std::string& address) {
    return (std::filesystem::temp_directory_path() / ("kv-loopback-" + address + ".lock")).string();
}

std::string ClaimLoopbackAddress(const std::string& network, int first, unsigned short port) {
    for (int attempt = 0; attempt < kHosts; ++attempt) {
        const std::string address = network + std::to_string(1 + (first + attempt) % kHosts);
        const std::string path = LoopbackLockPath(address);
        const int lock = LockFileAt(path);
        if (lock < 0) {
            continue;
        }
        if (NothingListensOn(address, port)) {
            Claims().Add(lock, path);  // held for the process's life
            return address;
        }
        unlink(path.c_str());  // not claimed: removed as a claim's end removes it
        close(lock);
    }
    return network + "1";
}

}  // namespace kv::testing
