// How a worker thread reaches the main window. The window clears the link
// first thing when it goes, so a thread that still runs then (a heartbeat in
// a long request, a backup followed at exit) posts nothing and runs nothing
// on a window that no longer exists.
#pragma once

#include <wx/event.h>

#include <condition_variable>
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

    // The window's destructor (GUI thread): nothing reaches it afterwards,
    // and threads waiting in RunOnGui return false.
    void Clear();

    bool Alive();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    wxEvtHandler* window_;
};

using WindowLinkPtr = std::shared_ptr<WindowLink>;

}  // namespace kvagent
