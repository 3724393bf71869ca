// The main window's link to the schedule runner: what the window keeps of it.
#pragma once

#include <wx/socket.h>
#include <wxwin/machine_time.h>

#include <memory>
#include <optional>
#include <vector>

namespace kvagent {

// The runner listens on the machine's localhost, this port.
inline constexpr unsigned short kRunnerPort = 7321;
// The socket's events reach the window under this id.
inline constexpr int kRunnerSocketId = 17111;
// Connection tries, and the machine milliseconds between two of them.
inline constexpr int kRunnerConnectTries = 21;
inline constexpr unsigned kRunnerConnectPauseMs = 10000;
// Machine milliseconds a message from the runner may take to arrive whole.
inline constexpr unsigned kRunnerMessageWaitMs = 5000;
// Seconds a message to the runner may take to go out.
inline constexpr long kRunnerWriteTimeoutSeconds = 5;
// Machine milliseconds from a started scheduled backup to the new state.
inline constexpr unsigned kStartedBackupDelayMs = 5000;

// A toolkit socket goes through its Destroy, never delete.
struct SocketDestroyer {
    void operator()(wxSocketClient* socket) const { socket->Destroy(); }
};

struct RunnerLinkState {
    std::unique_ptr<wxSocketClient, SocketDestroyer> socket;
    bool connected = false;
    // A connect is under way: tries made so far.
    bool connecting = false;
    int tries = 0;
    // The connect is the window build's: its end continues the start-up.
    bool forStartup = false;
    // A message that waits for the reconnect.
    std::optional<unsigned char> pending;
    std::unique_ptr<kv::wxwin::MachineTimer> retryTimer;
    std::unique_ptr<kv::wxwin::MachineTimer> startedBackupTimer;
    // The part of a message read so far, and the wait for the rest.
    std::vector<unsigned char> partial;
    std::unique_ptr<kv::wxwin::MachineTimer> partialTimer;
};

}  // namespace kvagent
