// GetExtendedTcpTable over the kernel's table of IPv4 TCP sockets
// (/proc/net/tcp), the loopback network's rows only, each with the process
// that holds the socket (found through /proc/<pid>/fd).
#include <arpa/inet.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win32/windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/handles.h"

namespace kvw {

namespace {

// Pairs an output row with the socket's inode, which is the key into SocketOwners and is not
// copied to the caller.
struct TcpSocket {
    MIB_TCPROW_OWNER_PID row;
    unsigned long inode;
};

// The kernel's state numbers (include/net/tcp_states.h) as the table's.
DWORD StateOf(unsigned kernel) {
    // Any number outside 1 to 11 is reported as closed.
    switch (kernel) {
        case 1:
            return MIB_TCP_STATE_ESTAB;
        case 2:
            return MIB_TCP_STATE_SYN_SENT;
        case 3:
            return MIB_TCP_STATE_SYN_RCVD;
        case 4:
            return MIB_TCP_STATE_FIN_WAIT1;
        case 5:
            return MIB_TCP_STATE_FIN_WAIT2;
        case 6:
            return MIB_TCP_STATE_TIME_WAIT;
        case 7:
            return MIB_TCP_STATE_CLOSED;
        case 8:
            return MIB_TCP_STATE_CLOSE_WAIT;
        case 9:
            return MIB_TCP_STATE_LAST_ACK;
        case 10:
            return MIB_TCP_STATE_LISTEN;
        case 11:
            return MIB_TCP_STATE_CLOSING;
        default:
            return MIB_TCP_STATE_CLOSED;
    }
}

// The address is in network byte order. On a little-endian machine, /proc's "0100007F" scans as
// 0x0100007F, ntohl turns it into 0x7F000001, and shifting by 24 leaves 127.
bool IsLoopback(DWORD address) {
    return (ntohl(address) >> 24) == 127;
}

// The rows of /proc/net/tcp whose local address is on the loopback network.
// Its addresses are the in_addr value printed as one hex number, its ports
// in host byte order.
std::vector<TcpSocket> ReadSockets() {
    std::vector<TcpSocket> sockets;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Discarding the heading keeps it from reaching sscanf as a row.
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
        unsigned long inode = 0;
        // Skips the slot number, reads both address:port pairs and the state, skips the queue,
        // timer, retransmit, uid and timeout fields, then reads the inode. A line without all six
        // values is dropped.
        if (sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                   &local, &localPort, &remote, &remotePort, &state, &inode) != 6) {
            continue;
        }
        if (!IsLoopback(local)) {
            continue;
        }
        TcpSocket s{};
        s.row.dwState = StateOf(state);
        s.row.dwLocalAddr = local;
        // /proc gives ports in host order. htons stores them in network order as the table
        // expects, so 8080 (1F90) is kept as bytes 1F 90.
        s.row.dwLocalPort = htons(static_cast<uint16_t>(localPort));
        s.row.dwRemoteAddr = remote;
        s.row.dwRemotePort = htons(static_cast<uint16_t>(remotePort));
        s.inode = inode;
        sockets.push_back(s);
    }
    return sockets;
}

// The process holding each socket inode, among the processes whose
// descriptors the caller may read.
std::map<unsigned long, DWORD> SocketOwners() {
    // Walks the numeric entries of /proc and reads each fd link. A link of the form socket:[inode]
    // ties that inode to the pid. emplace keeps the first pid seen when several processes share
    // one socket.
    std::map<unsigned long, DWORD> owners;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return owners;
    }
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        // Names that are not wholly decimal, such as "self", are not processes and are skipped.
        unsigned long pid = strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != 0) {
            continue;
        }
        std::string folder = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) {
            continue;  // another account's process, or one that ended
        }
        while (dirent* f = readdir(fds)) {
            // Longer link targets are cut to 63 bytes, but only targets beginning "socket:[" are
            // parsed.
            char target[64];
            std::string link = folder + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // "." and ".." are not links, so readlink fails on them and they are skipped.
            if (n <= 0) {
                continue;
            }
            target[n] = 0;
            unsigned long inode = 0;
            if (sscanf(target, "socket:[%lu]", &inode) == 1) {
                owners.emplace(inode, static_cast<DWORD>(pid));
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

// TCP_TABLE_OWNER_PID_ALL, like any class not named, keeps every row.
bool Wanted(TCP_TABLE_CLASS tableClass, DWORD state) {
    switch (tableClass) {
        case TCP_TABLE_OWNER_PID_LISTENER:
            return state == MIB_TCP_STATE_LISTEN;
        case TCP_TABLE_OWNER_PID_CONNECTIONS:
            return state != MIB_TCP_STATE_LISTEN;
        default:
            return true;
    }
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

// Errors are returned as the result rather than through the last error. The final argument is
// ignored.
DWORD GetExtendedTcpTable(LPVOID table, LPDWORD size, BOOL order, ULONG family,
                          TCP_TABLE_CLASS tableClass, ULONG) {
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only IPv4 and the three owner-pid table classes are served.
    if (family != AF_INET ||
        (tableClass != TCP_TABLE_OWNER_PID_LISTENER &&
         tableClass != TCP_TABLE_OWNER_PID_CONNECTIONS && tableClass != TCP_TABLE_OWNER_PID_ALL)) {
        return ERROR_NOT_SUPPORTED;
    }
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    // Owners are gathered before the socket rows are read, so a socket opened in between is
    // reported with pid 0.
    std::map<unsigned long, DWORD> owners = SocketOwners();
    for (TcpSocket& s : ReadSockets()) {
        if (!Wanted(tableClass, s.row.dwState)) {
            continue;
        }
        auto owner = owners.find(s.inode);
        // A socket in TIME_WAIT has no inode and no owner any more.
        s.row.dwOwningPid = s.inode != 0 && owner != owners.end() ? owner->second : 0;
        rows.push_back(s.row);
    }
    if (order) {
        // The key is built in host order, so rows sort numerically by local address, then local
        // port, then remote address and remote port.
        auto key = [](const MIB_TCPROW_OWNER_PID& r) {
            return std::make_tuple(
                ntohl(r.dwLocalAddr), ntohs(static_cast<uint16_t>(r.dwLocalPort)),
                ntohl(r.dwRemoteAddr), ntohs(static_cast<uint16_t>(r.dwRemotePort)));
        };
        std::sort(rows.begin(), rows.end(),
                  [&](const auto& a, const auto& b) { return key(a) < key(b); });
    }
    // Room for at least one row is asked for even when there are none. Three rows need the header
    // offset plus three row sizes.
    size_t needed = offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                    std::max<size_t>(rows.size(), 1) * sizeof(MIB_TCPROW_OWNER_PID);
    // On this failure *size receives the size needed. Sockets can change between calls, so a
    // second call may still need more.
    if (table == nullptr || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* out = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
    out->dwNumEntries = static_cast<DWORD>(rows.size());
    if (!rows.empty()) {
        memcpy(out->table, rows.data(), rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
    }
    *size = static_cast<DWORD>(needed);
    return NO_ERROR;
}

}  // extern "C"
