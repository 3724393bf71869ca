#include "window_link.h"

#include <wx/thread.h>

namespace kvagent {

bool WindowLink::Post(wxEventType type, int id) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) {
        return false;
    }
    wxCommandEvent event(type, id);
    event.SetEventObject(window_);
    window_->AddPendingEvent(event);
    return true;
}

bool WindowLink::RunOnGui(std::function<void()> work) {
    if (wxThread::IsMain()) {
        if (!Alive()) {
            return false;
        }
        work();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    std::unique_lock lock(mutex_);
    if (window_ == nullptr) {
        return false;
    }
    queued_.push_back(call);
    // The window is alive while its queued calls run: Clear comes from its
    // destructor on this same thread. A wait of the GUI thread may have run
    // the call before.
    window_->CallAfter([this] { RunQueuedCalls(); });
    finished_.wait(lock, [&] { return call->ran || window_ == nullptr; });
    return call->ran;
}

void WindowLink::RunQueuedCalls() {
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard lock(mutex_);
            if (window_ == nullptr || queued_.empty()) {
                return;
            }
            call = queued_.front();
            queued_.pop_front();
        }
        call->work();
        std::lock_guard done(mutex_);
        call->ran = true;
        finished_.notify_all();
    }
}

void WindowLink::Clear() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    queued_.clear();
    finished_.notify_all();
}

bool WindowLink::Alive() {
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
}

}  // namespace kvagent
