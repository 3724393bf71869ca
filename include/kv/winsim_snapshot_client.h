// A connection of its own to the machine host's snapshot service, for the
// programs outside the system that play the shadow-copy helper (and tests).
// The host keeps a committed set for as long as the connection that made it
// is open, so a helper that dies never leaves snapshots behind.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winsim_socket.h"
#include "winsim_storage_protocol.h"

namespace kv::wire {

struct SnapshotVolume {
    std::u16string volumeName;  // "C:\"
    std::u16string devicePath;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
};

class SnapshotConnection {
public:
    SnapshotConnection() = default;
    ~SnapshotConnection() { Close(); }
    SnapshotConnection(const SnapshotConnection&) = delete;
    SnapshotConnection& operator=(const SnapshotConnection&) = delete;

    // False when the host of the machine in `machineRoot` cannot be reached.
    bool Connect(const std::string& machineRoot) {
        Close();
        sockaddr_un addr;
        int folderFd = -1;
        if (!MachineSocketAddress(machineRoot, addr, folderFd)) {
            return false;
        }
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (folderFd >= 0) {
            ::close(folderFd);
        }
        if (!ok) {
            Close();
        }
        return ok;
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // One request and its answer. Returns the answer's status (a Windows error
    // number); ERROR_NOT_READY (21) when the host cannot be reached.
    uint32_t Call(uint32_t kind, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) {
        if (fd_ < 0) {
            return 21;
        }
        KvWsHeader header{kind, ++request_, 0, static_cast<uint32_t>(payload.size())};
        if (!SendAll(&header, sizeof header) || !SendAll(payload.data(), payload.size())) {
            return 21;
        }
        KvWsHeader answer{};
        if (!ReceiveAll(&answer, sizeof answer) || answer.length > KV_WINSIM_MAX_PAYLOAD) {
            return 21;
        }
        std::vector<uint8_t> bytes(answer.length);
        if (!ReceiveAll(bytes.data(), bytes.size())) {
            return 21;
        }
        if (reply != nullptr) {
            *reply = std::move(bytes);
        }
        return answer.status;
    }

    // Commits the volumes ("C:", ...) at one instant; `set` names the set.
    uint32_t Commit(const std::vector<std::u16string>& volumes, uint32_t* set,
                    std::vector<SnapshotVolume>* taken) {
        WireWriter w;
        w.U32(static_cast<uint32_t>(volumes.size()));
        for (const std::u16string& volume : volumes) {
            w.Str(volume);
        }
        std::vector<uint8_t> reply;
        uint32_t status = Call(KV_WS_SNAP_COMMIT, w.Bytes(), &reply);
        if (status != 0) {
            return status;
        }
        WireReader r(reply);
        *set = r.U32();
        uint32_t count = r.U32();
        taken->clear();
        for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
            SnapshotVolume volume;
            volume.volumeName = r.Str();
            volume.devicePath = r.Str();
            taken->push_back(volume);
        }
        return r.Failed() ? 13u : 0u;  // ERROR_INVALID_DATA
    }
    uint32_t Release(uint32_t set) {
        WireWriter w;
        w.U32(set);
        return Call(KV_WS_SNAP_RELEASE, w.Bytes(), nullptr);
    }
    uint32_t FlushAndHold(const std::u16string& volume) {
        WireWriter w;
        w.Str(volume);
        return Call(KV_WS_SNAP_FLUSH_AND_HOLD, w.Bytes(), nullptr);
    }

private:
    bool SendAll(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool ReceiveAll(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            ssize_t n = ::recv(fd_, p, size, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t request_ = 0;
};

}  // namespace kv::wire
