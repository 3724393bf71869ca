/*
 * Guards one window pointer with a mutex so worker threads can queue events or run work on the GUI
 * thread. Clear nulls the pointer and wakes any thread waiting in RunOnGui, after which Post and
 * RunOnGui return false.
 */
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
    struct Call {
        bool ran = false;
    };
    auto call = std::make_shared<Call>();
    std::unique_lock lock(mutex_);
    if (window_ == nullptr) {
        return false;
    }
    window_->CallAfter([this, call, work = std::move(work)] {
        // The window is alive while its queued calls run: Clear comes from
        // its destructor on this same thread.
        work();
        std::lock_guard done(mutex_);
        call->ran = true;
        finished_.notify_all();
    });
    // The lock is released while waiting, so the queued call can take it. If Clear ends the wait
    // first, the result is false, and the shared Call stays valid for the lambda either way.
    finished_.wait(lock, [&] { return call->ran || window_ == nullptr; });
    return call->ran;
}

void WindowLink::Clear() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    finished_.notify_all();
}

bool WindowLink::Alive() {
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
}

}  // namespace kvagent
