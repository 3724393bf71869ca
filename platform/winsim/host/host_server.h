// The machine host's socket server: accepts connections on the machine's
// socket, identifies each caller by the kernel's peer credentials, reads the
// framed requests and hands each to the facility that owns its kind group.
// Facilities answer through Send() on the same single thread.
#pragma once

#include <kv/winsim_protocol.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::winsim {

using ClientId = uint64_t;

// A facility of the host (named objects, later files, registry, services ...).
class Facility {
public:
    virtual ~Facility() = default;
    virtual void OnConnect(ClientId client, uid_t uid, pid_t pid) = 0;
    virtual void OnDisconnect(ClientId client) = 0;
    virtual void OnRequest(ClientId client, const KvWsHeader& header,
                           const std::vector<uint8_t>& payload) = 0;
    // When the facility next has timed work (CLOCK_MONOTONIC nanoseconds), or
    // -1; the host then calls OnWakeup. Asked again after every round.
    virtual int64_t NextWakeupNs() { return -1; }
    virtual void OnWakeup() {}
};

class HostServer {
public:
    HostServer() = default;
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Registers the facility that answers every kind of `group`.
    void AddFacility(uint32_t group, Facility* facility);
    // Registers a facility that only has timed work (NextWakeupNs/OnWakeup).
    void AddTimedWork(Facility* facility);
    // Creates and listens on the socket of the machine in `machineRoot` (mode
    // 0666: every account of the machine may connect; each is identified by
    // its uid). False on failure.
    bool Listen(const std::string& machineRoot);
    // Serves until Stop() or a stop signal; returns 0.
    int Run();
    void Stop();
    void Send(ClientId client, uint32_t kind, uint32_t request, uint32_t status,
              std::vector<uint8_t> payload);
    // Watches a child process of the host: `ended` gets its exit status (the
    // exit code, or 128 + the signal that killed it) once it ends, after the
    // host reaped it. False when the process cannot be watched.
    bool WatchChild(pid_t pid, std::function<void(int status)> ended);
    // CLOCK_MONOTONIC now, in nanoseconds.
    static int64_t MonotonicNowNs();

private:
    struct Connection {
        int fd = -1;
        uid_t uid = 0;
        pid_t pid = 0;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        bool closing = false;
    };
    void Accept();
    void ReadFrom(ClientId id);
    void Flush(ClientId id);
    void Close(ClientId id);
    void UpdateInterest(ClientId id);
    void Dispatch(ClientId id, const KvWsHeader& header, std::vector<uint8_t> payload);
    void ChildEnded(uint64_t tag);
    int WaitTimeoutMs() const;
    void RunWakeups();

    struct Watch {
        int pidfd = -1;
        std::function<void(int)> ended;
    };
    uint64_t nextWatch_ = 0;
    std::map<uint64_t, Watch> watches_;

    int listenFd_ = -1;
    int epollFd_ = -1;
    int stopFd_ = -1;
    std::string socketPath_;
    ClientId nextId_ = 1;
    std::map<ClientId, std::unique_ptr<Connection>> connections_;
    std::map<uint32_t, Facility*> facilities_;
    std::vector<Facility*> timedWork_;
};

}  // namespace kv::winsim
