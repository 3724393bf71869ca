// The main window's worker threads (heartbeat, backup progress, protection)
// and the events they post. Each thread runs detached on a run record it
// shares with the window (its stop request and its end), and reaches the
// window only through the window's link: a thread that outlives the window
// posts nothing and draws nothing.
#include <kvStateDb.h>
#include <wx/app.h>

#include <array>
#include <system_error>
#include <thread>

#include "agent_log.h"
#include "agent_state.h"
#include "backup_progress_thread.h"
#include "heartbeat_thread.h"
#include "balloon_notice.h"
#include "main_gui.h"
#include "protection_refresh_thread.h"
#include "text_helpers.h"
#include "wait_yield.h"
#include "worker_threads_state.h"

namespace kvagent {
namespace {

struct KindTags {
    const char* start;
    const char* createError;
    const char* created;
    const char* run;
    const char* alreadyRuns;
};

const KindTags& TagsOf(WorkerKind kind) {
    static const std::array<KindTags, 2> tags = {{
        {"AGENT: START_BSI_THREAD", "AGENT: BSI_THREAD_CREATE_ERR", "AGENT: BSI_THREAD_CREATED",
         "AGENT: BSI_THREAD_RUN", "AGENT: BSI_THREAD_ALREADY_RUNNING"},
        {"AGENT: START_CIB_THREAD", "AGENT: CIB_THREAD_CREATE_ERR", "AGENT: CIB_THREAD_CREATED",
         "AGENT: CIB_THREAD_RUN", "AGENT: CIB_THREAD_ALREADY_RUNNING"},
    }};
    return tags[static_cast<std::size_t>(kind)];
}

std::shared_ptr<WorkerRun>& SlotOf(WorkerThreadsState& workers, WorkerKind kind) {
    return kind == WorkerKind::Bsi ? workers.bsi : workers.cib;
}

constexpr std::uint32_t kStopAllBoundMs = 15000;

}  // namespace

int MainGui::StartWorkerThread(WorkerKind kind) {
    if (kind == WorkerKind::HeartBeat) {
        // The start-up probe: a thread of its own (main_gui_startup.cpp).
        return StartHeartBeatThread();
    }
    if (kind != WorkerKind::Bsi && kind != WorkerKind::Cib) {
        return 0;
    }
    const KindTags& tags = TagsOf(kind);
    WriteAgentLog(tags.start);
    std::shared_ptr<WorkerRun> run;
    {
        std::lock_guard lock(workers_->mutex);
        std::shared_ptr<WorkerRun>& slot = SlotOf(*workers_, kind);
        if (slot != nullptr && !slot->Ended()) {
            // One thread of a kind at a time: the one that runs shows it.
            WriteAgentLog(tags.alreadyRuns);
            return 0;
        }
        if (workers_->closing) {
            WriteAgentLog(tags.createError);
            return 1;
        }
        run = std::make_shared<WorkerRun>(workers_->nextRunId++);
        slot = run;
    }
    WindowLinkPtr link = link_;
    ZQSDB_DBHANDLE database = state_.database;
    MainGui* window = this;
    try {
        std::thread thread([kind, link, window, run, database] {
            if (kind == WorkerKind::Bsi) {
                RunBackupProgressThread(link, window, *run, database);
            } else {
                RunProtectionRefreshThread(link, window, *run, database);
            }
            run->MarkEnded();
        });
        thread.detach();
    } catch (const std::system_error&) {
        WriteAgentLog(tags.createError);
        std::lock_guard lock(workers_->mutex);
        SlotOf(*workers_, kind).reset();
        return 1;
    }
    WriteAgentLog(tags.created);
    WriteAgentLog(tags.run);
    return 0;
}

void MainGui::DispatchWhileWaiting() {
    // A thread may be waiting for the GUI thread to draw (its RunOnGui).
    link_->RunQueuedCalls();
    YieldWhileWaiting();
}

bool MainGui::CibThreadRunning() const {
    std::lock_guard lock(workers_->mutex);
    return workers_->cib != nullptr && !workers_->cib->Ended();
}

bool MainGui::StopCibThread(std::uint32_t boundMs) {
    WriteAgentLog("AGENT: STOP_CIB_THREAD");
    std::shared_ptr<WorkerRun> run;
    {
        std::lock_guard lock(workers_->mutex);
        run = workers_->cib;
    }
    if (run == nullptr || run->Ended()) {
        WriteAgentLog("AGENT: CIB_THREAD_INACTIVE");
        return true;
    }
    // The refreshes it posted meanwhile are its own: OnCibState passes them
    // by, so the final display is drawn once.
    run->RequestStop();
    return WaitRunEnded(*run, boundMs, [this] { DispatchWhileWaiting(); });
}

void MainGui::StopAllWorkerThreads() {
    // The start-up probe ends with its own stop (bounded by its request).
    heartBeat_.reset();
    std::array<std::shared_ptr<WorkerRun>, 2> runs;
    {
        std::lock_guard lock(workers_->mutex);
        workers_->closing = true;
        runs = {workers_->bsi, workers_->cib};
    }
    for (const auto& run : runs) {
        if (run != nullptr) {
            run->RequestStop();
        }
    }
    for (const auto& run : runs) {
        if (run != nullptr &&
            !WaitRunEnded(*run, kStopAllBoundMs, [this] { DispatchWhileWaiting(); })) {
            WriteAgentLog("AGENT: WORKER_THREAD_STOP_TIMEOUT");
        }
    }
}

bool MainGui::IsCurrentCibRun(int runId) const {
    std::lock_guard lock(workers_->mutex);
    return workers_->cib != nullptr && workers_->cib->Id() == runId &&
           !workers_->cib->StopRequested();
}

void MainGui::OnReshowBalloon(wxCommandEvent& event) {
    (void)event;
    const notice::PendingNotice pending = state_.notices.pending;
    ShowBalloon(pending.title, pending.message, pending.iconCode, pending.timeout);
}

void MainGui::OnStartCib(wxCommandEvent& event) {
    (void)event;
    StartWorkerThread(WorkerKind::Cib);
}

void MainGui::OnRestartBalloonTimer(wxCommandEvent& event) {
    (void)event;
    RestartBalloonTimer();
}

void MainGui::OnUngracefulShutdown(wxCommandEvent& event) {
    std::shared_ptr<WorkerRun> run;
    {
        std::lock_guard lock(workers_->mutex);
        if (workers_->cib != nullptr && workers_->cib->Id() == event.GetId()) {
            run = workers_->cib;
        }
    }
    // The rows the protection thread read at its start; the flag is taken
    // from them once.
    if (run == nullptr || !run->TakeUngracefulFlag()) {
        return;
    }
    WriteAgentLog("AGENT: UNGRACEFUL_SHUTDOWN");
    const wxString title = ExpandTranslated(wxTRANSLATE("%P Agent: Improper Shutdown Detected"));
    const wxString message = ExpandTranslated(
        wxTRANSLATE("Continuous Protection is active and synchronization has resumed.%N%NIf your "
                    "system crashed or hung, data corruption might have occurred.%N%NA new full "
                    "backup is recommended."));
    state_.notices.pending =
        notice::PendingNotice{title, message, static_cast<int>(BalloonIcon::Alert), 10};
    ShowBalloon(title, message, static_cast<int>(BalloonIcon::Alert), 10);
    // Only the flag's own column: the service's other columns stay as it
    // wrote them.
    ZQSDB_DBHANDLE database = state_.database;
    if (database != nullptr && ZQSDB_setstateflag(database, ZQSDB_FLAG_UNGRACE, 0) == 0) {
        WriteAgentLog("AGENT: RESET_UNGRACEFUL_FLAG");
    } else {
        WriteAgentLog("AGENT: RESET_UNGRACEFUL_FLAG FAILED");
    }
}

}  // namespace kvagent
