#include "client_watch.h"

#include <win32/process.h>

#include <condition_variable>
#include <mutex>

namespace kvnet {
namespace {

// One lock and one condition for every watch: the stop wakes them all, and
// each sees whether the stop came after its own mark.
std::mutex gWatchLock;
std::condition_variable gWatchWake;
CommandMark gStopMark = 0;  // counts the stops

}  // namespace

CommandMark CurrentCommandMark() {
    std::lock_guard<std::mutex> guard(gWatchLock);
    return gStopMark;
}

void StopCommandsUnderWay() {
    {
        std::lock_guard<std::mutex> guard(gWatchLock);
        ++gStopMark;
    }
    gWatchWake.notify_all();
}

ClientWatch::ClientWatch(HANDLE process, std::chrono::milliseconds bound, CommandMark mark) {
    try {
        thread_ = std::thread([this, process, bound, mark] { Watch(process, bound, mark); });
    } catch (...) {
        // No thread to spare: the reads go unbounded, as they would with no watch.
    }
}

ClientWatch::~ClientWatch() {
    {
        std::lock_guard<std::mutex> guard(gWatchLock);
        done_ = true;
    }
    gWatchWake.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ClientWatch::Fired() {
    std::lock_guard<std::mutex> guard(gWatchLock);
    return fired_;
}

void ClientWatch::Watch(HANDLE process, std::chrono::milliseconds bound, CommandMark mark) {
    std::unique_lock<std::mutex> guard(gWatchLock);
    gWatchWake.wait_for(guard, bound, [this, mark] { return done_ || gStopMark != mark; });
    if (done_) {
        return;
    }
    fired_ = true;
    TerminateProcess(process, 1);
}

}  // namespace kvnet
