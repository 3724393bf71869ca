// The start-up probe of the backup service: a thread that asks the service
// whether it is up (request 30001) until it answers, 182 times at most, one
// machine second apart, and tells the main window the outcome with one
// event (service ready or service lost). A stop asked of it ends its waits
// at once; it posts nothing afterwards, and nothing once the window is gone.
#pragma once

#include <kv/win_types.h>

#include <functional>
#include <memory>
#include <thread>

#include "window_link.h"

namespace kvagent {

// Requests at most, and the machine milliseconds between two of them.
inline constexpr int kHeartBeatProbes = 182;
inline constexpr DWORD kHeartBeatPauseMs = 1000;

class HeartBeatThread {
public:
    // The request: 0 when the service answered, else its error code.
    using SendRequest = std::function<DWORD()>;

    HeartBeatThread(WindowLinkPtr link, SendRequest send);
    // Asks the thread to stop; waits for it unless it is inside a request
    // (which may last a minute), in which case it is left to end on its own.
    ~HeartBeatThread();
    HeartBeatThread(const HeartBeatThread&) = delete;
    HeartBeatThread& operator=(const HeartBeatThread&) = delete;

    // False when the thread could not be started.
    bool Start();
    void Stop();
    // Started and not yet ended.
    bool Running() const;

private:
    struct Shared;
    static void Run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kvagent
