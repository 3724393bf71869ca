/*
 * Drives the worker thread that follows a backup. Each pass switches the tray icon between two
 * images on the GUI thread, and every eleventh pass reads the state rows, turns them into a step
 * and shows it. GUI work goes through the window link, and a failed RunOnGui ends the loop; a
 * step's events are posted only after its display was shown. The thread ends on a final step, a
 * stop request or an unreachable window, and it restores the menu links only when a stop was
 * requested before any final step.
 */
#include "backup_progress_thread.h"

#include <wx/filefn.h>

#include "agent_events.h"
#include "agent_log.h"
#include "agent_state.h"
#include "balloon_notice.h"
#include "coloured_link.h"
#include "main_gui.h"
#include "main_window_layout.h"
#include "tray_icon.h"

namespace kvagent {
namespace {

// With 800 ms waits and a read every 11th pass, the rows are read about every 8.8 seconds plus the
// time spent on GUI calls.
constexpr std::uint32_t kPassMs = 800;
// The rows are read in every 11th pass.
constexpr int kPassesPerRead = 10;

void PostStepEvents(const WindowLinkPtr& link, const WorkerRun& run, const BackupStep& step) {
    // Events are posted in the step's order, each tagged with this run's id.
    for (BackupEvent event : step.events) {
        switch (event) {
            case BackupEvent::ReshowBalloon:
                link->Post(AgentEvtReshowBalloon, run.Id());
                break;
            case BackupEvent::RestartBalloonTimer:
                link->Post(AgentEvtRestartBalloonTimer, run.Id());
                break;
            case BackupEvent::StartProtection:
                WriteAgentLog("AGENT: START_CIB_THREAD");
                link->Post(AgentEvtStartCib, run.Id());
                break;
        }
    }
}

wxString StepTooltip(const BackupStep& step, const wxString& current) {
    // A step without a blink tooltip keeps the current one.
    if (step.blinkTooltip) {
        return *step.blinkTooltip;
    }
    return current;
}

}  // namespace

void ShowBackupStep(MainGui& window, const BackupStep& step) {
    StateDisplay display = step.display;
    // The balloon is taken out so ShowStateDisplay does not show it; it is kept as the pending
    // notice instead.
    std::optional<BalloonNotice> notice = std::move(display.balloon);
    display.balloon.reset();
    window.ShowStateDisplay(display);
    if (step.dimOptionsLink && window.Controls().linkOptions != nullptr) {
        ColouredLink* options = window.Controls().linkOptions;
        // The colour is dimmed and the link disabled together, so it both looks and acts unusable.
        options->SetNormalColour(wxColour(kDimLink.red, kDimLink.green, kDimLink.blue));
        options->Disable();
    }
    if (notice) {
        window.State().notices.pending = notice::PendingNotice{
            notice->title, notice->message, static_cast<int>(notice->icon), notice->timeoutSeconds};
    }
}

void RunBackupProgressThread(const WindowLinkPtr& link, MainGui* window, WorkerRun& run,
                             ZQSDB_DBHANDLE database) {
    WriteAgentLog("AGENT: BSI_THREAD_ENTRY");
    BackupStep start = BackupStartStep();
    wxString tooltip = start.display.tray ? start.display.tray->tooltip : wxString();
    tooltip = StepTooltip(start, tooltip);
    // The start step's events are posted only if its display ran; if the window is already gone,
    // they are skipped.
    if (link->RunOnGui([&] { ShowBackupStep(*window, start); })) {
        PostStepEvents(link, run, start);
    }

    bool blinkOn = false;
    int passes = 0;
    bool ended = false;
    while (!run.StopRequested()) {
        if (!link->RunOnGui([&] {
                SetTrayIcon(
                    *window->TrayIcon(), window->State().trayShown,
                    static_cast<int>(blinkOn ? TrayIconIndex::Sync : TrayIconIndex::SyncBlink),
                    tooltip);
            })) {
            break;
        }
        blinkOn = !blinkOn;
        // passes counts 1 to 11; at 11 it resets to 0 and the rows are read, so reads fall on
        // passes 11, 22, 33 and so on.
        if (++passes > kPassesPerRead) {
            passes = 0;
            WorkerRows rows;
            rows.result = ZQSDB_getstate(database, &rows.state, &rows.bsi, &rows.cib);
            // A failed read changes nothing on screen and is retried eleven passes later.
            if (rows.result == 0) {
                // The rows are published to the run before the step is computed from them.
                run.PublishRows(rows);
                // Whether the file BSectWarnOff exists in the working folder is part of the step's
                // input.
                BackupRows input{rows.state, rows.bsi, wxFileExists("BSectWarnOff")};
                BackupStep step = BackupProgressStep(input);
                // An unchanged step shows and posts nothing.
                if (!step.unchanged) {
                    tooltip = StepTooltip(step, tooltip);
                    if (!link->RunOnGui([&] { ShowBackupStep(*window, step); })) {
                        break;
                    }
                    PostStepEvents(link, run, step);
                    if (step.final) {
                        WriteAgentLog("AGENT: BSI_THREAD_TERMINATE");
                        ended = true;
                        break;
                    }
                }
            }
        }
        // The wait between passes; the loop condition then checks for a stop request.
        run.WaitForStop(kPassMs);
    }
    if (!ended && run.StopRequested()) {
        // Asked to stop: the menu links usable again, nothing else.
        link->RunOnGui([&] { EnableMenuLinks(window->Controls(), true); });
    }
    WriteAgentLog("AGENT: BSI_THREAD_TERMINATED");
}

}  // namespace kvagent
