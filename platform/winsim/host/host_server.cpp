/*
 * Runs the host's single-threaded event loop, where one epoll set watches the listening socket, a
 * stop eventfd, the pidfds of watched children and each client connection, told apart by their
 * 64-bit event tags. Listen must succeed before Run or Stop, because it creates the epoll set and
 * the eventfd they use. Incoming bytes are split into framed requests and passed to the facility
 * registered for the kind's group. Replies queue in each connection's output buffer and are
 * written as the socket accepts them. After every batch of events, facilities whose wakeup time
 * has come are called.
 */
#include "host_server.h"

#include <errno.h>
#include <fcntl.h>
#include <kv/win_errors.h>
#include <kv/winsim_socket.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kv::winsim {

namespace {
// The listener is tag 0, client ids start at 1 from nextId_, and watch tags carry bit 62, so the
// three ranges stay apart while client ids stay below bit 62.
constexpr uint64_t kListenTag = 0;
// Every bit is set, bit 62 included, so Run has to test for this tag before it tests the watch
// bit.
constexpr uint64_t kStopTag = UINT64_MAX;
constexpr uint64_t kWatchTag = 1ull << 62;  // child watches: kWatchTag | number
}  // namespace

// Closes each descriptor the server still holds. The socket file is removed only when a listener
// was opened, and facilities are not told about the connections dropped here.
HostServer::~HostServer() {
    for (auto& [tag, watch] : watches_) {
        ::close(watch.pidfd);
    }
    for (auto& [id, c] : connections_) {
        ::close(c->fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (epollFd_ >= 0) {
        ::close(epollFd_);
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

// A later call with the same group replaces the earlier facility. The pointer is kept but not
// owned, so the facility must outlive the server.
void HostServer::AddFacility(uint32_t group, Facility* facility) {
    facilities_[group] = facility;
}

void HostServer::AddTimedWork(Facility* facility) {
    timedWork_.push_back(facility);
}

// A socket file left behind earlier is removed first so that bind can succeed. The folder
// descriptor that wire::MachineSocketAddress may hand back is closed whether or not binding
// worked.
bool HostServer::Listen(const std::string& machineRoot) {
    socketPath_ = machineRoot + "/" + KV_WINSIM_SOCKET_NAME;
    ::unlink(socketPath_.c_str());
    sockaddr_un addr{};
    int folderFd = -1;
    if (!wire::MachineSocketAddress(machineRoot, addr, folderFd)) {
        return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Each step runs only if the one before it succeeded. The listener is non-blocking so that
    // Accept can drain it in a loop.
    bool bound = listenFd_ >= 0 &&
                 ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 ::chmod(socketPath_.c_str(), 0666) == 0 && ::listen(listenFd_, 128) == 0;
    if (folderFd >= 0) {
        ::close(folderFd);
    }
    if (!bound) {
        return false;
    }
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || stopFd_ < 0) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.u64 = kStopTag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev);
    return true;
}

// Wakes Run through the eventfd. Run returns 0 when it sees the stop tag, even in the middle of a
// batch.
void HostServer::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof(one));
}

int HostServer::Run() {
    epoll_event events[64];
    for (;;) {
        // The timeout comes from the earliest facility wakeup, so timed work still runs when no
        // socket is active.
        int n = ::epoll_wait(epollFd_, events, 64, WaitTimeoutMs());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        // Connections that closed are taken first, so that a process that has
        // ended has lost its handles before any later request is answered.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                bool hangup = (events[i].events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
                // Stop takes effect at once, and the rest of the batch is dropped.
                if (tag == kStopTag) {
                    return 0;
                }
                if (tag == kListenTag) {
                    if (pass == 1) {
                        Accept();
                    }
                    continue;
                }
                if (tag & kWatchTag) {
                    if (pass == 1) {
                        ChildEnded(tag);
                    }
                    continue;
                }
                // Each connection event is handled in exactly one pass: pass 0 if it carries a
                // hangup or error bit, pass 1 otherwise. A connection closed earlier in this batch
                // is skipped.
                if (hangup != (pass == 0) || connections_.count(tag) == 0) {
                    continue;
                }
                if (events[i].events & EPOLLOUT) {
                    Flush(tag);
                }
                if (connections_.count(tag) != 0 &&
                    (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
                    ReadFrom(tag);
                }
            }
        }
        // Runs after both passes, so timed work sees the state left by this batch's requests.
        RunWakeups();
    }
}

int64_t HostServer::MonotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the smallest non-negative NextWakeupNs over both lists and converts the time left into
// milliseconds, rounded up. For example, 1,500,000 ns left gives 2 ms, so the loop never wakes
// before the work is due. No wakeup gives -1 (wait without limit), an overdue one gives 0, and
// waits are capped at 86,400,000 ms.
int HostServer::WaitTimeoutMs() const {
    int64_t next = -1;
    auto consider = [&next](Facility* facility) {
        int64_t due = facility->NextWakeupNs();
        if (due >= 0 && (next < 0 || due < next)) {
            next = due;
        }
    };
    for (const auto& [group, facility] : facilities_) {
        consider(facility);
    }
    for (Facility* facility : timedWork_) {
        consider(facility);
    }
    if (next < 0) {
        return -1;
    }
    int64_t left = next - MonotonicNowNs();
    if (left <= 0) {
        return 0;
    }
    int64_t ms = (left + 999999) / 1000000;
    return ms > 86400000 ? 86400000 : static_cast<int>(ms);
}

// Asks each facility again rather than reusing WaitTimeoutMs's answer, so only work already due at
// this moment runs.
void HostServer::RunWakeups() {
    int64_t now = MonotonicNowNs();
    auto wake = [now](Facility* facility) {
        int64_t due = facility->NextWakeupNs();
        if (due >= 0 && due <= now) {
            facility->OnWakeup();
        }
    };
    for (auto& [group, facility] : facilities_) {
        wake(facility);
    }
    for (Facility* facility : timedWork_) {
        wake(facility);
    }
}

// pidfd_open gives a descriptor that becomes readable when the process ends. It is added to epoll
// under a fresh watch tag, and on any failure nothing is recorded.
bool HostServer::WatchChild(pid_t pid, std::function<void(int)> ended) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return false;
    }
    uint64_t tag = kWatchTag | nextWatch_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    watches_[tag] = Watch{fd, std::move(ended)};
    return true;
}

// Reaps through the pidfd without blocking. An si_pid of 0 means the process has not ended, and
// the watch stays. ECHILD means the process is not this host's child, which reports status -1.
void HostServer::ChildEnded(uint64_t tag) {
    auto it = watches_.find(tag);
    if (it == watches_.end()) {
        return;
    }
    siginfo_t info{};
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->second.pidfd), &info,
                      WEXITED | WNOHANG);
    if ((rc != 0 && errno != ECHILD) || (rc == 0 && info.si_pid == 0)) {
        return;  // not ended yet
    }
    // A process that is not the host's child ended with a status it cannot know.
    int status = rc != 0 ? -1 : info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // The watch leaves the map and its descriptor is closed before the callback runs, so the
    // callback may start new watches without touching this entry.
    Watch watch = std::move(it->second);
    watches_.erase(it);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch.pidfd, nullptr);
    ::close(watch.pidfd);
    watch.ended(status);
}

// Accepts until accept4 fails, which on the non-blocking listener includes having no pending
// connection left.
void HostServer::Accept() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // The kernel's peer credentials give the caller's uid and pid. A socket whose credentials
        // can't be read is dropped.
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        ClientId id = nextId_++;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->uid = cred.uid;
        c->pid = cred.pid;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
        // The connection is in the map before facilities hear of it, so an OnConnect that answers
        // through Send reaches it.
        connections_[id] = std::move(c);
        for (auto& [group, facility] : facilities_) {
            facility->OnConnect(id, cred.uid, cred.pid);
        }
    }
}

// Drains the socket into the input buffer until it would block. End of stream or any other error
// closes the connection before any frame is parsed.
void HostServer::ReadFrom(ClientId id) {
    Connection* c = connections_[id].get();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            c->in.insert(c->in.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;
        }
        Close(id);
        return;
    }
    size_t used = 0;
    // Each frame is a KvWsHeader followed by h.length payload bytes. An oversized length closes
    // the connection, and a partial frame waits for more bytes.
    while (c->in.size() - used >= sizeof(KvWsHeader)) {
        KvWsHeader h;
        memcpy(&h, c->in.data() + used, sizeof(h));
        if (h.length > KV_WINSIM_MAX_PAYLOAD) {
            Close(id);
            return;
        }
        if (c->in.size() - used - sizeof(h) < h.length) {
            break;
        }
        const uint8_t* p = c->in.data() + used + sizeof(h);
        std::vector<uint8_t> payload(p, p + h.length);
        used += sizeof(h) + h.length;
        Dispatch(id, h, std::move(payload));
        // Stops if the connection was removed while the request was handled, since c would then
        // point to freed memory.
        if (connections_.count(id) == 0) {
            return;
        }
    }
    // Consumed frames are removed in one erase; e.g. two whole frames and half of a third leave
    // only that half.
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<ptrdiff_t>(used));
}

void HostServer::Dispatch(ClientId id, const KvWsHeader& h, std::vector<uint8_t> payload) {
    // A ping is answered here with the host's process id, whatever facilities are registered.
    if (h.kind == KV_WS_PING) {
        wire::WireWriter w;
        w.U32(static_cast<uint32_t>(::getpid()));
        Send(id, h.kind, h.request, 0, std::move(w.Bytes()));
        return;
    }
    auto it = facilities_.find(KV_WS_GROUP(h.kind));
    if (it == facilities_.end()) {
        // A facility this host does not serve yet: the request fails cleanly.
        uint32_t status = ERROR_INVALID_FUNCTION;
        // File opens, attribute reads and writes and deletes get ERROR_PATH_NOT_FOUND, and every
        // other unserved kind gets ERROR_INVALID_FUNCTION.
        if (h.kind == KV_WS_FILE_OPEN || h.kind == KV_WS_FILE_GET_ATTRIBUTES ||
            h.kind == KV_WS_FILE_SET_ATTRIBUTES || h.kind == KV_WS_FILE_DELETE) {
            status = ERROR_PATH_NOT_FOUND;
        }
        Send(id, h.kind, h.request, status, {});
        return;
    }
    it->second->OnRequest(id, h, payload);
}

// Does nothing for an id that has closed, so facilities may answer late without checking. The
// frame is appended after anything still queued, which keeps replies in order, and is written at
// once as far as the socket allows.
void HostServer::Send(ClientId id, uint32_t kind, uint32_t request, uint32_t status,
                      std::vector<uint8_t> payload) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    Connection* c = it->second.get();
    KvWsHeader h{kind, request, status, static_cast<uint32_t>(payload.size())};
    const uint8_t* hp = reinterpret_cast<const uint8_t*>(&h);
    c->out.insert(c->out.end(), hp, hp + sizeof(h));
    c->out.insert(c->out.end(), payload.begin(), payload.end());
    Flush(id);
}

// Writes until the socket would block or fails, retrying after EINTR. The written prefix is
// removed, and the rest waits for an EPOLLOUT event.
void HostServer::Flush(ClientId id) {
    Connection* c = connections_[id].get();
    size_t sent = 0;
    while (sent < c->out.size()) {
        ssize_t n = ::send(c->fd, c->out.data() + sent, c->out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    c->out.erase(c->out.begin(), c->out.begin() + static_cast<ptrdiff_t>(sent));
    UpdateInterest(id);
}

// EPOLLOUT is requested only while output is queued, so an idle connection does not wake the loop
// on every round.
void HostServer::UpdateInterest(ClientId id) {
    Connection* c = connections_[id].get();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.u64 = id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c->fd, &ev);
}

// The descriptor leaves the epoll set before it is closed. Facilities are told after the entry is
// gone, so a Send from OnDisconnect to that id does nothing.
void HostServer::Close(ClientId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::close(it->second->fd);
    connections_.erase(it);
    for (auto& [group, facility] : facilities_) {
        facility->OnDisconnect(id);
    }
}

}  // namespace kv::winsim
