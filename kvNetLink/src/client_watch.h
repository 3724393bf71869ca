// A bound on an SSH client that hangs while connected, and the end of the wait
// for an answer at the program's stop: unless the watch is disarmed first, it
// ends the client once the bound of real time has passed, or as soon as the
// program stops the commands that were under way (ZQNET_StopCommands), which
// ends every read of the client's output. Its own thread sleeps until then;
// nothing polls. Real time rather than the machine clock: a client that hangs
// is a fault of the world outside, however fast the machine's clock runs.
#pragma once

#include <kv/win_types.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace kvnet {

// Marks the commands under way: a watch made with an earlier mark ends its
// client when StopCommandsUnderWay is called after that mark was taken.
using CommandMark = std::uint64_t;
CommandMark CurrentCommandMark();
void StopCommandsUnderWay();

class ClientWatch {
public:
    // mark: CurrentCommandMark() taken before the client was started, so that
    // a stop between the start and the watch is not missed.
    ClientWatch(HANDLE process, std::chrono::milliseconds bound, CommandMark mark);
    ~ClientWatch();  // disarms the watch and waits for its thread
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // True when the bound passed or the commands were stopped, and the client
    // was ended.
    bool Fired();

private:
    void Watch(HANDLE process, std::chrono::milliseconds bound, CommandMark mark);

    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace kvnet
