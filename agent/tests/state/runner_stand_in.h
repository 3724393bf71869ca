// The schedule runner as the agent meets it, until the runner itself is on the
// test machine: a listener on the machine's own loopback address, port 7321,
// that serves one client at a time, keeps each 6-byte message it reads and,
// when the test says a scheduled backup is due, does what the runner does then:
// deletes the schedule file, starts the backup through the service program and
// tells the connected client with the code 0x40.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvagent::testing {

inline constexpr unsigned short kRunnerPort = 7321;
inline constexpr std::uint8_t kBackupStartedCode = 0x40;
inline constexpr std::uint8_t kReloadSchedulesCode = 0x50;

using RunnerMessage = std::array<std::uint8_t, 6>;

class RunnerStandIn {
public:
    // Starts the backup of `kind` ("bstat" or "bprot") as the runner does
    // (the service program with "-s kind"); true when it started.
    using BackupStarter = std::function<bool(const std::string& kind)>;

    RunnerStandIn(std::string loopback, std::string scheduleFile, BackupStarter starter);
    ~RunnerStandIn();
    RunnerStandIn(const RunnerStandIn&) = delete;
    RunnerStandIn& operator=(const RunnerStandIn&) = delete;

    // Listens on loopback:7321; false with the reason when it cannot.
    bool Listen(std::string& reason);

    // The messages read so far, from every client, in order.
    std::vector<RunnerMessage> Messages() const;
    // Until `count` messages were read; false after two minutes.
    bool WaitForMessages(size_t count) const;
    // How many clients were accepted so far, and whether one is served now.
    int ClientsAccepted() const;
    bool ClientConnected() const;
    // Until `count` clients were accepted; false after two minutes.
    bool WaitForClients(int count) const;

    // A scheduled backup of `kind` is due: the schedule file is deleted, the
    // backup started and, when it started and a client is connected, 0x40
    // sent to it. True when the code was sent.
    bool StartScheduledBackup(const std::string& kind);

    // Sends these bytes to the connected client as they are (a message, a
    // part of one); true when they were sent.
    bool SendToClient(const std::vector<std::uint8_t>& bytes);

private:
    void Serve();
    // Reads the client's messages until it goes or the stand-in stops.
    void ServeClient(int client);
    template <typename Condition>
    bool WaitUntil(Condition condition) const;

    const std::string loopback_;
    const std::string scheduleFile_;
    const BackupStarter starter_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread server_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RunnerMessage> messages_;
    int accepted_ = 0;
    int client_ = -1;  // the client served now (-1: none)
};

}  // namespace kvagent::testing
