#include "client_watch.h"

#include <win32/process.h>

namespace kvnet {

ClientWatch::ClientWatch(HANDLE process, std::chrono::milliseconds bound) {
    try {
        thread_ = std::thread([this, process, bound] { Watch(process, bound); });
    } catch (...) {
        // No thread to spare: the reads go unbounded, as they would with no watch.
    }
}

ClientWatch::~ClientWatch() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    disarmed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ClientWatch::Fired() {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
}

void ClientWatch::Watch(HANDLE process, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    if (disarmed_.wait_for(guard, bound, [this] { return done_; })) {
        return;
    }
    fired_ = true;
    TerminateProcess(process, 1);
}

}  // namespace kvnet
