#include "power_commands.h"

#include <errno.h>
#include <kv/winsim_protocol.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <win32/sysinfo.h>

#include <string>
#include <vector>

namespace kv::winsim {

namespace {

// A machine that reboots serves again well within this (10 ms apart).
constexpr int kRebootConnectAttempts = 30000;

// A connection to the host's socket of the machine in `root`; -1 when none
// answers.
int ConnectToHost(const std::string& root) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/" + KV_WINSIM_SOCKET_NAME;
    if (path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the connection.
bool ReadAll(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends one request and reads its answer's status; false when the connection ends first.
bool Ask(int fd, uint32_t kind, const std::vector<uint8_t>& payload, uint32_t* status) {
    kv::wire::WireWriter w;
    w.U32(kind);
    w.U32(1);  // the request number
    w.U32(0);
    w.U32(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> message = w.Bytes();
    message.insert(message.end(), payload.begin(), payload.end());
    if (!WriteAll(fd, message)) {
        return false;
    }
    std::vector<uint8_t> header(sizeof(KvWsHeader));
    if (!ReadAll(fd, header.data(), header.size())) {
        return false;
    }
    kv::wire::WireReader r(header);
    r.U32();
    r.U32();
    *status = r.U32();
    std::vector<uint8_t> rest(r.U32());
    return ReadAll(fd, rest.data(), rest.size());
}

// Blocks until the host closes the connection (its run has ended).
void WaitForEnd(int fd) {
    uint8_t byte;
    for (;;) {
        ssize_t n = read(fd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return;
        }
    }
}

// Once the machine serves again: a new connection that the host answers.
bool WaitUntilServing(const std::string& root) {
    for (int i = 0; i < kRebootConnectAttempts; ++i) {
        int fd = ConnectToHost(root);
        uint32_t status = 1;
        bool answered = fd >= 0 && Ask(fd, KV_WS_PING, {}, &status) && status == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (answered) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

}  // namespace

int RunPowerCommand(const char* folder, PowerCommand command) {
    char resolved[4096];
    if (realpath(folder, resolved) == nullptr) {
        fprintf(stderr, "winsim: no machine folder %s\n", folder);
        return 2;
    }
    std::string root = resolved;
    int fd = ConnectToHost(root);
    ucred host{};
    socklen_t length = sizeof host;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &host, &length) != 0 || host.pid <= 0) {
        fprintf(stderr, "winsim: the machine in %s is not running\n", root.c_str());
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    int rc = 0;
    if (command == PowerCommand::Reboot) {
        // Asked as a program asks: the host checks the account's privilege.
        kv::wire::WireWriter w;
        w.U32(EWX_REBOOT);
        w.U32(SHTDN_REASON_FLAG_PLANNED);
        w.Str(u"", 0);
        uint32_t status = 0;
        if (!Ask(fd, KV_WS_SYS_SHUTDOWN, w.Bytes(), &status) || status != 0) {
            fprintf(stderr, "winsim: the machine refuses the reboot (error %u)\n", status);
            rc = 1;
        }
    } else if (kill(host.pid, command == PowerCommand::Shutdown ? SIGTERM : SIGKILL) != 0) {
        fprintf(stderr, "winsim: cannot signal the machine's host (pid %d): %s\n",
                static_cast<int>(host.pid), strerror(errno));
        rc = 1;
    }
    if (rc == 0) {
        WaitForEnd(fd);
    }
    close(fd);
    if (rc == 0 && command == PowerCommand::Reboot && !WaitUntilServing(root)) {
        fprintf(stderr, "winsim: the machine in %s does not serve again\n", root.c_str());
        rc = 1;
    }
    return rc;
}

}  // namespace kv::winsim
