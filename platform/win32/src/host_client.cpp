#include "internal/host_client.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <kv/winsim_socket.h>

#include "internal/machine_config.h"

namespace kvw {

namespace {

// Whether this process is to die with its parent (the machine's host), and
// that parent, as they were when the library was loaded. The death signal is a
// setting of the thread that asked for it (the process's first thread, before
// exec) and is not seen from the other threads, so it is read here, on the
// first thread, before the process starts any other.
struct ParentDeath {
    bool armed = false;
    pid_t parent = 0;
};

ParentDeath ReadParentDeath() {
    ParentDeath death;
    int signal = 0;
    death.armed = prctl(PR_GET_PDEATHSIG, &signal) == 0 && signal == SIGKILL;
    death.parent = getppid();
    return death;
}

const ParentDeath kParentDeath = ReadParentDeath();

// The host's service processes end with it (they are killed when it dies): a
// power cut leaves nothing of the machine running. The host's connection
// closes a moment before that kill arrives, and such a process must not go on
// in that moment to see its calls fail and write its files: once its parent
// is gone, it ends as the kill would end it. A host that only closed this
// connection stays the parent, and the process goes on.
void EndIfTheHostDied() {
    if (!kParentDeath.armed) {
        return;
    }
    for (int waited = 0; waited < 2000; ++waited) {  // about two seconds
        if (getppid() != kParentDeath.parent) {
            raise(SIGKILL);
        }
        usleep(1000);
    }
}

class HostConnection {
public:
    static HostConnection& Get() {
        static HostConnection* c = new HostConnection;  // lives until the process ends
        return *c;
    }

    bool Send(uint32_t kind, const std::vector<uint8_t>& payload, ReplyHandler handler,
              uint32_t* requestOut) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!EnsureConnected()) {
            return false;
        }
        uint32_t request = nextRequest_++;
        if (nextRequest_ == 0) {
            nextRequest_ = 1;
        }
        pending_[request] = Pending{generation_, std::move(handler)};
        if (requestOut != nullptr) {
            *requestOut = request;
        }
        KvWsHeader h{kind, request, 0, static_cast<uint32_t>(payload.size())};
        std::vector<uint8_t> frame(sizeof(h) + payload.size());
        memcpy(frame.data(), &h, sizeof(h));
        if (!payload.empty()) {
            memcpy(frame.data() + sizeof(h), payload.data(), payload.size());
        }
        std::lock_guard<std::mutex> writeGuard(writeMutex_);
        lock.unlock();
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // the reader sees the closed connection and fails the call
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void Disconnect() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);  // the reader thread closes it
        }
        fd_ = -1;
        broken_ = false;
        ++generation_;
    }

    uint64_t Connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    bool Available() {
        std::lock_guard<std::mutex> lock(mutex_);
        return EnsureConnected();
    }

private:
    // Called with mutex_ held.
    bool EnsureConnected() {
        if (fd_ >= 0) {
            return true;
        }
        if (broken_ || MachineRoot().empty()) {
            return false;
        }
        sockaddr_un addr{};
        int folderFd = -1;
        if (!wire::MachineSocketAddress(MachineRoot(), addr, folderFd)) {
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (folderFd >= 0) {
            ::close(folderFd);
        }
        if (!connected) {
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        fd_ = fd;
        uint64_t generation = generation_;
        std::thread([this, fd, generation] { ReadLoop(fd, generation); }).detach();
        return true;
    }

    static bool ReadAll(int fd, void* out, size_t size) {
        uint8_t* p = static_cast<uint8_t*>(out);
        while (size > 0) {
            ssize_t n = ::recv(fd, p, size, 0);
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

    void ReadLoop(int fd, uint64_t generation) {
        for (;;) {
            KvWsHeader h;
            std::vector<uint8_t> payload;
            if (!ReadAll(fd, &h, sizeof(h)) || h.length > KV_WINSIM_MAX_PAYLOAD) {
                break;
            }
            payload.resize(h.length);
            if (h.length > 0 && !ReadAll(fd, payload.data(), h.length)) {
                break;
            }
            ReplyHandler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = pending_.find(h.request);
                if (it == pending_.end()) {
                    continue;
                }
                if (h.status == ERROR_IO_PENDING) {
                    handler = it->second.handler;  // an event; the request stays open
                } else {
                    handler = std::move(it->second.handler);
                    pending_.erase(it);
                }
            }
            if (handler) {
                handler(h.status, std::move(payload));
            }
        }
        EndIfTheHostDied();
        // The host is gone: every call still waiting fails, and so do later ones.
        std::vector<ReplyHandler> failed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.generation == generation) {
                    failed.push_back(std::move(it->second.handler));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            if (generation == generation_) {
                broken_ = true;
                fd_ = -1;
            }
        }
        ::close(fd);
        for (auto& handler : failed) {
            if (handler) {
                handler(ERROR_NOT_READY, {});
            }
        }
    }

    std::mutex mutex_;
    std::mutex writeMutex_;
    int fd_ = -1;
    bool broken_ = false;
    uint32_t nextRequest_ = 1;
    uint64_t generation_ = 0;
    struct Pending {
        uint64_t generation;
        ReplyHandler handler;
    };
    std::map<uint32_t, Pending> pending_;
};

// Most answers come back within tens of microseconds, sooner than a thread put
// to sleep is woken again: on a virtual machine the wake of a sleeping thread
// costs as much as the rest of the round trip. A caller therefore watches for
// its answer for a short while before it sleeps, giving way to any other thread
// that wants its processor as it watches; on one core it sleeps at once.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(100);

// Some calls are answered late as a rule (a wait on an object that is not yet
// signalled, a command that runs a while): watching for them only burns a
// processor others could use. Each thread keeps, per kind of call, how its
// watches went; after a watch in vain it sleeps at once for the next calls of
// that kind, twice as many after each further one (up to kMostCallsUnwatched),
// and watches again from the first answer that comes in time.
constexpr size_t kCallKindsKept = 64;
constexpr uint16_t kMostCallsUnwatched = 64;

struct WatchHabit {
    uint16_t unwatchedLeft = 0;
    uint16_t unwatchedAfterMiss = 0;
};

WatchHabit& HabitOf(uint32_t kind) {
    thread_local std::array<WatchHabit, kCallKindsKept> habits{};
    return habits[((kind >> 8) ^ kind) % kCallKindsKept];
}

bool ShouldWatch(WatchHabit& habit) {
    static const bool severalCores = std::thread::hardware_concurrency() > 1;
    if (!severalCores) {
        return false;
    }
    if (habit.unwatchedLeft > 0) {
        --habit.unwatchedLeft;
        return false;
    }
    return true;
}

void WatchForAnswer(const std::atomic<bool>& answered, WatchHabit& habit) {
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (!answered.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until) {
            habit.unwatchedAfterMiss = static_cast<uint16_t>(
                std::min<int>(kMostCallsUnwatched, std::max<int>(1, habit.unwatchedAfterMiss * 2)));
            habit.unwatchedLeft = habit.unwatchedAfterMiss;
            return;
        }
        sched_yield();
    }
    habit.unwatchedAfterMiss = 0;
}

}  // namespace

DWORD HostCall(uint32_t kind, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::atomic<bool> answered{false};
        DWORD status = 0;
        std::vector<uint8_t> payload;
    };
    auto slot = std::make_shared<Slot>();
    bool sent = HostConnection::Get().Send(
        kind, payload,
        [slot](DWORD status, std::vector<uint8_t> data) {
            std::lock_guard<std::mutex> lock(slot->m);
            slot->status = status;
            slot->payload = std::move(data);
            slot->done = true;
            slot->answered.store(true, std::memory_order_release);
            slot->cv.notify_all();
        },
        nullptr);
    if (!sent) {
        return ERROR_NOT_READY;
    }
    WatchHabit& habit = HabitOf(kind);
    if (ShouldWatch(habit)) {
        WatchForAnswer(slot->answered, habit);
    }
    std::unique_lock<std::mutex> lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->done; });
    if (reply != nullptr) {
        *reply = std::move(slot->payload);
    }
    return slot->status;
}

bool HostSend(uint32_t kind, const std::vector<uint8_t>& payload, ReplyHandler handler,
              uint32_t* request) {
    return HostConnection::Get().Send(kind, payload, std::move(handler), request);
}

bool HostAvailable() {
    return HostConnection::Get().Available();
}

void HostDisconnect() {
    HostConnection::Get().Disconnect();
}

uint64_t HostConnectionNumber() {
    return HostConnection::Get().Connection();
}

}  // namespace kvw
