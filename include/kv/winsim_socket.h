// The address of a machine host's socket. A machine folder whose path is too
// long for a socket address is reached through /proc/self/fd/N of the folder.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "winsim_protocol.h"

namespace kv::wire {

// Fills `addr` for the socket in `machineRoot`. `folderFd` gets a descriptor
// to close after bind/connect (-1 when none was needed). False when the folder
// cannot be reached.
inline bool MachineSocketAddress(const std::string& machineRoot, sockaddr_un& addr, int& folderFd) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    folderFd = -1;
    std::string path = machineRoot + "/" + KV_WINSIM_SOCKET_NAME;
    if (path.size() >= sizeof(addr.sun_path)) {
        folderFd = ::open(machineRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + KV_WINSIM_SOCKET_NAME;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace kv::wire
