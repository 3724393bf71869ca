// Start-up of a wx program of the machine (program.h): the GUI thread's queue
// and what WM_QUIT does to the event loops.
//
// The queue belongs to the GUI thread (its id is the one other programs post
// to), and GetMessageW waits only on the calling thread's own queue: a
// watcher thread would own a queue of its own. So the GUI thread takes its
// messages itself, a look at the host every 50 real milliseconds from a wx
// timer of its event loop (nested loops of modal dialogs included).
//
// The machine's end-of-session query and end arrive through the same queue
// (WM_QUERYENDSESSION, WM_ENDSESSION) and go to end_session.h's calls, whose
// answer goes back to the machine.
#include "wxwin/program.h"

#include <wx/evtloop.h>
#include <wx/timer.h>

#include <memory>

#include "layer.h"
#include "wxwin/asserts.h"
#include "wxwin/end_session.h"
#include "session.h"
#include "window_order.h"
#include "window_placement.h"

namespace kv::wxwin {

namespace {

constexpr uint32_t kQueryEndSession = 0x0011;  // WM_QUERYENDSESSION
constexpr uint32_t kQuitMessage = 0x0012;      // WM_QUIT
constexpr uint32_t kEndSession = 0x0016;       // WM_ENDSESSION
constexpr uint64_t kCritical = 0x40000000;     // ENDSESSION_CRITICAL: no veto
constexpr uint64_t kLogoff = 0x80000000;       // ENDSESSION_LOGOFF
constexpr int kPollMs = 50;

class QueuePoll : public wxTimer {
public:
    void Notify() override;

    MessageHandler handler;
    bool quitPending = false;
    int quitCode = 0;
};

uint32_t guiThreadId = 0;
std::unique_ptr<QueuePoll> poll;

void QueuePoll::Notify() {
    // A wait of the program that yields for its drawing alone (the toolkit
    // still fires timers there) takes no message: a session's end would
    // destroy the windows under the waiting code. The messages stay queued
    // until the wait is over.
    if (wxEventLoopBase* active = wxEventLoopBase::GetActive();
        active != nullptr && active->IsYielding() &&
        !active->IsEventAllowedInsideYield(wxEVT_CATEGORY_TIMER)) {
        return;
    }
    uint32_t message;
    uint64_t wParam;
    uint64_t lParam;
    // A few at a time, so that a flood of posts cannot starve the loop.
    for (int i = 0; i < 64 && !quitPending && layer::TakeMessage(&message, &wParam, &lParam); ++i) {
        if (message == kQuitMessage) {
            quitPending = true;
            quitCode = static_cast<int>(wParam);
        } else if (message == kQueryEndSession) {
            bool consent = QueryEndSession((lParam & kCritical) == 0, (lParam & kLogoff) != 0);
            layer::AnswerEndSession(wParam, consent);
        } else if (message == kEndSession) {
            // Ending: wx's default end exits the process here.
            EndSession(wParam != 0, (lParam & kLogoff) != 0);
        } else if (handler) {
            handler(message, wParam, lParam);
        }
    }
    // WM_QUIT ends the active loop, and then each loop that becomes active
    // after it (as a nested loop on Windows passes the quit on outwards),
    // down to the main loop.
    if (quitPending) {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop != nullptr && loop->IsRunning()) {
            loop->ScheduleExit(quitCode);
        }
    }
}

}  // namespace

bool Start() {
    if (poll) {
        return true;
    }
    // Never Debian's modal box: an assert goes to the log.
    RouteAssertsUnlessRouted();
    if (!JoinSession()) {
        return false;
    }
    guiThreadId = layer::MakeQueue();
    if (guiThreadId == 0) {
        return false;
    }
    poll = std::make_unique<QueuePoll>();
    poll->Start(kPollMs);
    KeepWindowOrder();
    KeepWindowPlacement();
    return true;
}

void Stop() {
    if (poll) {
        poll->Stop();
        poll.reset();
    }
    StopWindowOrder();
    StopWindowPlacement();
}

uint32_t GuiThreadId() {
    return guiThreadId;
}

void SetMessageHandler(MessageHandler handler) {
    if (poll) {
        poll->handler = std::move(handler);
    }
}

}  // namespace kv::wxwin
