// The runner stand-in against real TCP clients on a loopback address of the
// test's own: what the agent's tests rely on it for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runner_stand_in.h"

namespace kvagent::testing {
namespace {

// The loopback network's 127.0.36.0/24 is these tests' own: each case listens
// on an address of it that no other case running beside it holds.
std::string LoopbackFrom(int index) {
    return "127.0.36." + std::to_string(1 + index % 250);
}

class Client {
public:
    explicit Client(const std::string& address) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(kRunnerPort);
        inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    bool Send(const std::vector<std::uint8_t>& bytes) const {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next 6 bytes; empty after two minutes or when the peer went.
    std::vector<std::uint8_t> Receive() const {
        std::vector<std::uint8_t> bytes(6);
        size_t filled = 0;
        while (filled < bytes.size()) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, 120000) != 1) {
                return {};
            }
            ssize_t got = read(fd_, bytes.data() + filled, bytes.size() - filled);
            if (got <= 0) {
                return {};
            }
            filled += static_cast<size_t>(got);
        }
        return bytes;
    }
    // Whether bytes wait to be read now (loopback delivers a send before it
    // returns, so a code sent earlier is here).
    bool Pending() const {
        pollfd wait{fd_, POLLIN, 0};
        return poll(&wait, 1, 0) == 1;
    }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::filesystem::path StandInFolder() {
    return std::filesystem::temp_directory_path() /
           ("kv-runner-stand-in-" + std::to_string(getpid()));
}

const RunnerMessage kReload = {kReloadSchedulesCode, 0, 0, 0, 0, 0};

class AgentStateRunnerStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(StandInFolder());
        std::ofstream(schedule_) << "13:12:2026:09:30:OTB";
        std::string reason;
        for (int attempt = 0; attempt < 250; ++attempt) {
            loopback_ = LoopbackFrom(getpid() + attempt);
            runner_ = std::make_unique<RunnerStandIn>(loopback_, schedule_,
                                                      [this](const std::string& kind) {
                                                          started_.push_back(kind);
                                                          return startWorks_;
                                                      });
            if (runner_->Listen(reason)) {
                return;
            }
        }
        FAIL() << reason;
    }
    Client Connect() const { return Client(loopback_); }
    void TearDown() override { std::filesystem::remove_all(StandInFolder()); }

    const std::string schedule_ = (StandInFolder() / "ScheduleCfg").string();
    std::vector<std::string> started_;
    bool startWorks_ = true;
    std::string loopback_;
    std::unique_ptr<RunnerStandIn> runner_;
};

// Messages are kept whole whatever pieces they arrive in; a message cut short
// by the client's going is none.
TEST_F(AgentStateRunnerStandIn, KeepsEachSixByteMessage) {
    {
        Client agent = Connect();
        ASSERT_TRUE(agent.Connected());
        ASSERT_TRUE(agent.Send({0x50, 0, 0}));
        ASSERT_TRUE(agent.Send({0, 0, 0, 0x60, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(runner_->WaitForMessages(2));
        ASSERT_TRUE(agent.Send({0x50, 0, 0, 0}));
    }
    Client next = Connect();
    ASSERT_TRUE(runner_->WaitForClients(2));
    ASSERT_TRUE(next.Send({0x51, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(runner_->WaitForMessages(3));
    const std::vector<RunnerMessage> expected = {
        kReload, {0x60, 0, 0, 0, 0, 0}, {0x51, 1, 2, 3, 4, 5}};
    EXPECT_EQ(runner_->Messages(), expected);
}

// A second client waits until the first is gone; then it is served.
TEST_F(AgentStateRunnerStandIn, ServesOneClientAtATime) {
    auto first = std::make_unique<Client>(loopback_);
    ASSERT_TRUE(runner_->WaitForClients(1));
    Client second = Connect();
    ASSERT_TRUE(second.Send({0x50, 0, 0, 0, 0, 2}));
    ASSERT_TRUE(first->Send({0x50, 0, 0, 0, 0, 1}));
    ASSERT_TRUE(runner_->WaitForMessages(1));
    // The first client's message came in after the second's was sent: had the
    // second been served, its message would be the first kept.
    EXPECT_EQ(runner_->Messages().at(0)[5], 1);
    EXPECT_EQ(runner_->ClientsAccepted(), 1);
    first.reset();
    ASSERT_TRUE(runner_->WaitForMessages(2));
    EXPECT_EQ(runner_->Messages().at(1)[5], 2);
    EXPECT_EQ(runner_->ClientsAccepted(), 2);
}

// A due backup: the schedule file goes, the backup of its kind starts, and the
// connected client hears 0x40 only when the start worked.
TEST_F(AgentStateRunnerStandIn, DueBackupStartsAndTellsTheClient) {
    struct Case {
        const char* kind;
        bool startWorks;
    };
    const Case cases[] = {{"bstat", true}, {"bprot", true}, {"bstat", false}};
    Client agent = Connect();
    ASSERT_TRUE(runner_->WaitForClients(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.startWorks ? " started" : " not started"));
        std::ofstream(schedule_) << "13:12:2026:09:30:OTB";
        started_.clear();
        startWorks_ = c.startWorks;
        EXPECT_EQ(runner_->StartScheduledBackup(c.kind), c.startWorks);
        EXPECT_FALSE(std::filesystem::exists(schedule_));
        EXPECT_EQ(started_, std::vector<std::string>{c.kind});
        if (c.startWorks) {
            EXPECT_EQ(agent.Receive(), (std::vector<std::uint8_t>{0x40, 0, 0, 0, 0, 0}));
        }
        EXPECT_FALSE(agent.Pending());
    }
}

// With no client the backup still starts; there is no one to tell.
TEST_F(AgentStateRunnerStandIn, DueBackupWithoutClient) {
    EXPECT_FALSE(runner_->StartScheduledBackup("bstat"));
    EXPECT_EQ(started_, std::vector<std::string>{"bstat"});
    EXPECT_FALSE(std::filesystem::exists(schedule_));
}

}  // namespace
}  // namespace kvagent::testing
