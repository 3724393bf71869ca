// A bound on an SSH client that hangs while connected: unless the watch is
// disarmed first, it ends the client once the bound of real time has passed,
// which ends every read of the client's output. Its own thread sleeps until
// then; nothing polls. Real time rather than the machine clock: a client that
// hangs is a fault of the world outside, however fast the machine's clock runs.
#pragma once

#include <kv/win_types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvnet {

class ClientWatch {
public:
    ClientWatch(HANDLE process, std::chrono::milliseconds bound);
    ~ClientWatch();  // disarms the watch and waits for its thread
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // True when the bound passed and the client was ended.
    bool Fired();

private:
    void Watch(HANDLE process, std::chrono::milliseconds bound);

    std::mutex lock_;
    std::condition_variable disarmed_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace kvnet
