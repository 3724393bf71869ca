// The host's socket server: framing, requests that stay open, timed work of a
// facility, and watched child processes, over a real socket.
#include <gtest/gtest.h>
#include <host_server.h>
#include <kv/win_errors.h>
#include <kv/winsim_socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

using namespace kv::winsim;

namespace {

// The fixture registers TestFacility under this group; the three kinds below are the requests it
// serves, and a kind of another group, such as 0x0E01, gets no facility.
constexpr uint32_t kGroup = 0x0F00u;
constexpr uint32_t kEvents = 0x0F01u;  // three events, then the end
constexpr uint32_t kLater = 0x0F02u;   // answered by the facility's timer
constexpr uint32_t kChild = 0x0F03u;   // runs "exit 3", answered when it ended

// Each kind tests one path back from a facility: several answers to one request, an answer given
// later from the host's timer, and an answer given when a watched child ends.
class TestFacility : public Facility {
public:
    explicit TestFacility(HostServer& host) : host_(host) {}
    void OnConnect(ClientId, uid_t uid, pid_t) override { lastUid = uid; }
    void OnDisconnect(ClientId) override {}
    // Kinds other than the three are left unanswered.
    void OnRequest(ClientId c, const KvWsHeader& h, const std::vector<uint8_t>&) override {
        if (h.kind == kEvents) {
            for (uint32_t i = 0; i < 3; ++i) {
                kv::wire::WireWriter w;
                w.U32(i);
                // ERROR_IO_PENDING marks an event of a request that stays open; every event reuses
                // the request number, and the status-0 send after the loop ends the request.
                host_.Send(c, h.kind, h.request, ERROR_IO_PENDING, w.Bytes());
            }
            host_.Send(c, h.kind, h.request, 0, {});
        } else if (h.kind == kLater) {
            waiting_ = {c, h.request};
            // 20000000 ns is 20 ms from now; NextWakeupNs reports it so the host calls OnWakeup
            // then. Only one waiting request is kept, so a second kLater before the wakeup
            // replaces the first.
            due_ = HostServer::MonotonicNowNs() + 20000000;
        } else if (h.kind == kChild) {
            pid_t pid;
            char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("exit 3"), nullptr};
            ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
            // The client and request number are captured by value because the header is gone by
            // the time the child ends; the test reads 3 from this payload for "exit 3".
            host_.WatchChild(pid, [this, c, request = h.request](int status) {
                kv::wire::WireWriter w;
                w.U32(static_cast<uint32_t>(status));
                host_.Send(c, kChild, request, 0, w.Bytes());
            });
        }
    }
    // -1 means no wakeup is due; OnWakeup sets it back so the timer fires once per kLater.
    int64_t NextWakeupNs() override { return due_; }
    void OnWakeup() override {
        due_ = -1;
        host_.Send(waiting_.first, kLater, waiting_.second, 0, {});
    }
    // Starts at a made-up uid that OnConnect overwrites with the connecting peer's uid.
    uid_t lastUid = 12345;

private:
    HostServer& host_;
    std::pair<ClientId, uint32_t> waiting_;
    int64_t due_ = -1;
};

class HostServerTest : public ::testing::Test {
protected:
    // The facility is added before Listen and Run, so no request can arrive before the group is
    // served; the client connects only after Listen has made the socket.
    void SetUp() override {
        char pattern[] = "/tmp/kvhost-XXXXXX";
        dir_ = mkdtemp(pattern);
        socket_ = dir_ + "/" + KV_WINSIM_SOCKET_NAME;
        host_.AddFacility(kGroup, &facility_);
        ASSERT_TRUE(host_.Listen(dir_));
        thread_ = std::thread([this] { host_.Run(); });
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // Run blocks on thread_ until Stop, so Stop has to come before join or TearDown hangs.
    void TearDown() override {
        ::close(fd_);
        host_.Stop();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }
    // Sends a bare header whose length is 0, so no payload follows.
    void Send(uint32_t kind, uint32_t request) {
        KvWsHeader h{kind, request, 0, 0};
        ASSERT_EQ(::send(fd_, &h, sizeof(h), 0), static_cast<ssize_t>(sizeof(h)));
    }
    // MSG_WAITALL blocks until the whole header, then the whole payload, has arrived, so a frame
    // split over several reads is still read whole.
    KvWsHeader Receive(std::vector<uint8_t>& payload) {
        KvWsHeader h{};
        EXPECT_EQ(::recv(fd_, &h, sizeof(h), MSG_WAITALL), static_cast<ssize_t>(sizeof(h)));
        payload.resize(h.length);
        if (h.length > 0) {
            EXPECT_EQ(::recv(fd_, payload.data(), h.length, MSG_WAITALL),
                      static_cast<ssize_t>(h.length));
        }
        return h;
    }

    HostServer host_;
    TestFacility facility_{host_};
    std::string dir_;
    std::string socket_;
    std::thread thread_;
    int fd_ = -1;
};

}  // namespace

TEST_F(HostServerTest, ARequestThatStaysOpenGetsItsEventsInOrderThenItsEnd) {
    Send(kEvents, 7);
    std::vector<uint8_t> payload;
    for (uint32_t i = 0; i < 3; ++i) {
        KvWsHeader h = Receive(payload);
        EXPECT_EQ(h.request, 7u);
        EXPECT_EQ(h.status, static_cast<uint32_t>(ERROR_IO_PENDING));
        EXPECT_EQ(kv::wire::WireReader(payload).U32(), i);
    }
    KvWsHeader end = Receive(payload);
    EXPECT_EQ(end.status, 0u);
    EXPECT_EQ(facility_.lastUid, getuid());  // the caller as the kernel names it
}

// Answers come back in the order sent. The ping is answered with the host's pid, which is getpid()
// here because the host runs on a thread of this process.
TEST_F(HostServerTest, AnUnservedGroupIsAnsweredAtOnce) {
    Send(0x0E01u, 1);
    Send(KV_WS_FILE_OPEN, 2);
    Send(KV_WS_PING, 3);
    std::vector<uint8_t> payload;
    EXPECT_EQ(Receive(payload).status, static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(Receive(payload).status, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    KvWsHeader ping = Receive(payload);
    EXPECT_EQ(ping.status, 0u);
    EXPECT_EQ(kv::wire::WireReader(payload).U32(), static_cast<uint32_t>(getpid()));
}

// Both answers come later: kLater's from the timer about 20 ms on, kChild's once the shell has
// exited.
TEST_F(HostServerTest, TimedWorkAndEndedChildrenReachTheirFacility) {
    Send(kLater, 1);
    std::vector<uint8_t> payload;
    KvWsHeader later = Receive(payload);
    EXPECT_EQ(later.request, 1u);
    Send(kChild, 2);
    KvWsHeader child = Receive(payload);
    EXPECT_EQ(child.request, 2u);
    EXPECT_EQ(kv::wire::WireReader(payload).U32(), 3u);
}

TEST(HostSocket, AMachineFolderWithALongPathIsServedThroughItsDescriptor) {
    char pattern[] = "/tmp/kvhost-long-XXXXXX";
    std::string base = mkdtemp(pattern);
    // About 23 + 122 characters before the socket name, more than the 108 bytes of sun_path on
    // Linux, so the socket cannot be reached by its full path.
    std::string root = base + "/" + std::string(60, 'm') + "/" + std::string(60, 'n');
    std::filesystem::create_directories(root);
    HostServer host;
    ASSERT_TRUE(host.Listen(root));
    std::thread serving([&] { host.Run(); });
    sockaddr_un addr{};
    int folderFd = -1;
    ASSERT_TRUE(kv::wire::MachineSocketAddress(root, addr, folderFd));
    EXPECT_GE(folderFd, 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(folderFd);
    KvWsHeader ping{KV_WS_PING, 1, 0, 0};
    ASSERT_EQ(::send(fd, &ping, sizeof(ping), 0), static_cast<ssize_t>(sizeof(ping)));
    KvWsHeader answer{};
    EXPECT_EQ(::recv(fd, &answer, sizeof(answer), MSG_WAITALL),
              static_cast<ssize_t>(sizeof(answer)));
    EXPECT_EQ(answer.status, 0u);
    ::close(fd);
    host.Stop();
    serving.join();
    std::filesystem::remove_all(base);
}
