/*
 * Listen binds the address and starts a thread in Serve, which accepts one connection at a time
 * and reads it in ServeClient until it closes. The messages read, the count of accepted
 * connections and the connection served now are shared with the test's thread under mutex_, and
 * each change wakes waiters on changed_. One byte on stopPipe_ ends both poll loops; the
 * destructor sends it, then joins.
 */
#include "runner_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace kvagent::testing {

namespace {

// A bound for a fault, never a measure of speed.
constexpr auto kWaitBound = std::chrono::minutes(2);

}  // namespace

RunnerStandIn::RunnerStandIn(std::string loopback, std::string scheduleFile, BackupStarter starter)
    : loopback_(std::move(loopback)),
      scheduleFile_(std::move(scheduleFile)),
      starter_(std::move(starter)) {}

RunnerStandIn::~RunnerStandIn() {
    // Both loops poll stopPipe_[0] and nothing reads the byte, so it stays pending and ends
    // ServeClient and then Serve.
    if (stopPipe_[1] >= 0) {
        const char stop = 's';
        [[maybe_unused]] ssize_t written = write(stopPipe_[1], &stop, 1);
    }
    if (server_.joinable()) {
        server_.join();
    }
    // Closed only after the join, so the thread never polls a descriptor that is closed or reused.
    for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool RunnerStandIn::Listen(std::string& reason) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kRunnerPort);
    if (inet_pton(AF_INET, loopback_.c_str(), &address.sin_addr) != 1) {
        reason = "not an address: " + loopback_;
        return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    // Lets the port be bound again while a connection from an earlier test on it is still in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        reason = loopback_ + ":7321: " + std::strerror(errno);
        return false;
    }
    // Started last: Serve polls stopPipe_[0], which exists only once pipe2 succeeded.
    server_ = std::thread([this] { Serve(); });
    return true;
}

void RunnerStandIn::Serve() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A stop wins over a pending connection that arrived in the same wake-up.
        if (waits[1].revents != 0) {
            return;
        }
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        {
            // Published under the lock so the test's thread can send to this connection while
            // ServeClient reads it.
            std::lock_guard lock(mutex_);
            client_ = client;
            ++accepted_;
        }
        changed_.notify_all();
        ServeClient(client);
        {
            // Closed inside the lock, so a sender holding it never writes to a closed or reused
            // descriptor.
            std::lock_guard lock(mutex_);
            client_ = -1;
            close(client);
        }
        changed_.notify_all();
    }
}

void RunnerStandIn::ServeClient(int client) {
    RunnerMessage message{};
    size_t filled = 0;
    for (;;) {
        pollfd waits[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        // Asks only for the bytes the current message lacks, so reads never cross a boundary: 4
        // bytes then 2 fill one 6-byte message.
        const ssize_t got = read(client, message.data() + filled, message.size() - filled);
        if (got <= 0) {
            return;  // gone (a message it left unfinished is not one)
        }
        filled += static_cast<size_t>(got);
        if (filled == message.size()) {
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            }
            changed_.notify_all();
            filled = 0;
        }
    }
}

template <typename Condition>
bool RunnerStandIn::WaitUntil(Condition condition) const {
    std::unique_lock lock(mutex_);
    // Checks the condition under the lock; after two minutes it returns the condition's value
    // then, false when it still fails.
    return changed_.wait_for(lock, kWaitBound, condition);
}

std::vector<RunnerMessage> RunnerStandIn::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool RunnerStandIn::WaitForMessages(size_t count) const {
    return WaitUntil([&] { return messages_.size() >= count; });
}

int RunnerStandIn::ClientsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool RunnerStandIn::ClientConnected() const {
    std::lock_guard lock(mutex_);
    return client_ >= 0;
}

bool RunnerStandIn::WaitForClients(int count) const {
    return WaitUntil([&] { return accepted_ >= count; });
}

bool RunnerStandIn::StartScheduledBackup(const std::string& kind) {
    std::error_code ignored;
    std::filesystem::remove(scheduleFile_, ignored);
    if (!starter_(kind)) {
        return false;
    }
    // The code byte followed by five zero bytes.
    const RunnerMessage started = {kBackupStartedCode, 0, 0, 0, 0, 0};
    std::lock_guard lock(mutex_);
    // Only a send of all six bytes in one call counts; MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of SIGPIPE.
    return client_ >= 0 && send(client_, started.data(), started.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(started.size());
}

bool RunnerStandIn::SendToClient(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    return client_ >= 0 && send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
}

}  // namespace kvagent::testing
