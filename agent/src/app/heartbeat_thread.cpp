/*
 * Probes the service on a thread of its own. Run holds its own reference to Shared, which keeps
 * the link, the request, the stop event and the flags alive even after a detached thread outlives
 * its HeartBeatThread. Stop sets the atomic flag, which the loop checks before each request, and
 * signals the event, which cuts short the pause between probes. Run sets finished as its last
 * step, and that tells the destructor whether a join can block.
 */
#include "heartbeat_thread.h"

#include <kvStateDb.h>
#include <win32/sync.h>

#include <atomic>
#include <system_error>

#include "agent_events.h"
#include "agent_log.h"
#include "status_texts.h"

namespace kvagent {

struct HeartBeatThread::Shared {
    WindowLinkPtr link;
    SendRequest send;
    HANDLE stop = nullptr;
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> finished{false};
    ~Shared() {
        if (stop != nullptr) {
            CloseHandle(stop);
        }
    }
};

HeartBeatThread::HeartBeatThread(WindowLinkPtr link, SendRequest send)
    : shared_(std::make_shared<Shared>()) {
    shared_->link = std::move(link);
    shared_->send = std::move(send);
    // Manual-reset and initially unsignalled, so once Stop sets it every later wait returns at
    // once. A failed creation leaves it null, and Start then refuses.
    shared_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HeartBeatThread::~HeartBeatThread() {
    Stop();
    if (!thread_.joinable()) {
        return;
    }
    if (shared_->finished) {
        thread_.join();
    } else {
        // Inside a request: it posts nothing more and ends on its own.
        thread_.detach();
    }
}

bool HeartBeatThread::Start() {
    if (shared_->stop == nullptr) {
        return false;
    }
    try {
        // std::thread copies its arguments, so the thread owns its own reference to Shared.
        thread_ = std::thread(&HeartBeatThread::Run, shared_);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void HeartBeatThread::Stop() {
    shared_->stopAsked = true;
    if (shared_->stop != nullptr) {
        SetEvent(shared_->stop);
    }
}

bool HeartBeatThread::Running() const {
    return thread_.joinable() && !shared_->finished;
}

void HeartBeatThread::Run(const std::shared_ptr<Shared>& shared) {
    WriteAgentLog("AGENT: HEARTBEAT_THREAD_ENTRY");
    DWORD result = 0;
    bool answered = false;
    // With a service that never answers: 182 sends, with a 1,000 ms wait after each but the last,
    // since the probe-count check breaks before waiting. That is about 181 s plus the time of the
    // requests.
    for (int probe = 1; !shared->stopAsked; ++probe) {
        result = shared->send();
        if (result == 0) {
            answered = true;
            break;
        }
        if (probe >= kHeartBeatProbes) {
            break;
        }
        if (WaitForSingleObject(shared->stop, kHeartBeatPauseMs) == WAIT_OBJECT_0) {
            break;
        }
    }
    // A stop that arrives during the last request or wait still wins, so no outcome is posted.
    if (shared->stopAsked) {
        WriteAgentLog("AGENT: HEARTBEAT_THREAD_TERMINATED");
        shared->finished = true;
        return;
    }
    if (answered) {
        WriteAgentLog("AGENT: KVWINSERV_HEARTBEAT OK");
        shared->link->Post(AgentEvtServiceReady, wxID_ANY);
    } else {
        const WCHAR* name = ZQSDB_ErrCodeToStr(result);
        WriteAgentLog("AGENT: KVWINSERV_HEARTBEAT_TIMEOUT");
        // A code with no name logs an empty name instead of dereferencing null.
        WriteAgentLog("AGENT: ErrCode: " + (name != nullptr ? RowText(name) : wxString()) + "\n");
        shared->link->Post(AgentEvtServiceLost, wxID_ANY);
    }
    WriteAgentLog("AGENT: HEARTBEAT_THREAD_TERMINATE");
    WriteAgentLog("AGENT: HEARTBEAT_THREAD_TERMINATED");
    shared->finished = true;
}

}  // namespace kvagent
