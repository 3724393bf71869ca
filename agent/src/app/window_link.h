// How a worker thread reaches the main window. The window clears the link
// first thing when it goes, so a thread that still runs then (a heartbeat in
// a long request, a backup followed at exit) posts nothing and runs nothing
// on a window that no longer exists.
#pragma once

#include <wx/event.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kvagent {

class WindowLink {
public:
    explicit WindowLink(wxEvtHandler* window) : window_(window) {}
    WindowLink(const WindowLink&) = delete;
    WindowLink& operator=(const WindowLink&) = delete;

    // Posts a command event of the type, with the id, to the window's
    // pending events (any thread). False when the window is gone.
    bool Post(wxEventType type, int id);

    // Runs the work on the GUI thread and waits until it ran; on the GUI
    // thread itself it runs at once. False, without running it, when the
    // window went first. The work must not wait for the calling thread.
    bool RunOnGui(std::function<void()> work);

    // Runs the work the threads are waiting on now (GUI thread): a wait of
    // the GUI thread for a thread's end calls it, since the thread may be
    // waiting for its work to run.
    void RunQueuedCalls();

    // The window's destructor (GUI thread): nothing reaches it afterwards,
    // and threads waiting in RunOnGui return false.
    void Clear();

    bool Alive();

private:
    struct Call {
        std::function<void()> work;
        bool ran = false;
    };

    std::mutex mutex_;
    std::condition_variable finished_;
    wxEvtHandler* window_;
    // Calls not run yet, oldest first.
    std::deque<std::shared_ptr<Call>> queued_;
};

using WindowLinkPtr = std::shared_ptr<WindowLink>;

}  // namespace kvagent
