// The main window's links: backup, schedule removal, cancel, pause and
// resume, settings, options, about and the bad-sector notice; its close box.
// All of it runs on the GUI thread.
#include <kvStateDb.h>
#include <win32/file.h>
#include <win32/wtext.h>
#include <wx/hyperlink.h>

#include "agent_app.h"
#include "agent_dialogs.h"
#include "agent_log.h"
#include "agent_state.h"
#include "command_checks.h"
#include "link_commands.h"
#include "main_gui.h"
#include "runner_link_files.h"
#include "schedule_files.h"
#include "status_texts.h"
#include "sync_switch.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// The working folder as the platform names it (the identity file's place).
wxString WorkingFolder() {
    WideBuffer folder{};
    DWORD length = GetCurrentDirectoryW(kWideBufferChars, folder);
    return length > 0 && length < kWideBufferChars ? RowText(folder) : wxString(".");
}

int ShowBox(AgentState& state, const CommandBox& box) {
    return ShowAgentBox(state, box.text, box.caption, box.style);
}

// A dialog of the agent, modal: no command starts while it is open. The
// schedule dialog leaves the agent idle, as the backup flow had it.
int RunDialog(AgentDialog dialog, MainGui& window) {
    AgentState& state = window.State();
    const bool busy = dialog != AgentDialog::ScheduleBackup;
    if (busy) {
        state.agentIdle = 0;
    }
    int result = OpenAgentDialog(dialog, DefaultDialogArgs(dialog, state, &window));
    state.agentIdle = 1;
    return result;
}

CommandWindow WindowOf(MainGui& window) {
    return CommandWindow{
        [&window](AgentDialog dialog) { return RunDialog(dialog, window); },
        [&window](const CommandBox& box) { return ShowBox(window.State(), box); },
        [&window] { window.RefreshAgentLabels(); },
        [&window] { window.SendRunnerMessage(kRunnerReloadSchedule); },
        [&window] { window.GetMainState(); },
        [&window] { window.Hide(); },
        [&window] { window.StartWorkerThread(WorkerKind::Bsi); },
        [&window](const StateDisplay& display) {
            window.ShowStateDisplay(display);
            if (display.actionMode) {
                window.State().actionLinkMode = static_cast<int>(*display.actionMode);
            }
        },
        [&window](int id) {
            // Its handler runs when the queue is processed, after this one.
            window.GetEventHandler()->QueueEvent(new wxHyperlinkEvent(&window, id, wxString()));
        },
    };
}

// Pause or resume: no command starts while it runs.
void SwitchSync(MainGui& window, SyncChange change) {
    AgentState& state = window.State();
    state.agentIdle = 0;
    SwitchProtectionSync(change, state.database, WorkingFolder(),
                         SyncSwitchWindow{
                             [&window] { window.StopCibThread(); },
                             [&window] { return window.CibThreadRunning(); },
                             [&window] { window.StartWorkerThread(WorkerKind::Cib); },
                             [&state](const CommandBox& box) { ShowBox(state, box); },
                         });
    state.agentIdle = 1;
}

}  // namespace

void MainGui::OnMainWindowClose(wxCloseEvent& event) {
    // The close box only hides the window: the agent lives on in the tray,
    // and a session's end asking the window to close is not refused by it.
    (void)event;
    Hide();
}

void MainGui::OnBackupLink(wxHyperlinkEvent& event) {
    (void)event;
    RunBackupCommand(state_.database, WindowOf(*this));
}

void MainGui::OnDeleteSchedule(wxHyperlinkEvent& event) {
    (void)event;
    RunDeleteSchedule(WindowOf(*this));
}

void MainGui::OnSettingsLink(wxHyperlinkEvent& event) {
    (void)event;
    RunSettingsCommand(state_.database, WindowOf(*this));
}

void MainGui::OnOptionsLink(wxHyperlinkEvent& event) {
    (void)event;
    RunOptionsCommand(WindowOf(*this));
}

void MainGui::OnAboutLink(wxHyperlinkEvent& event) {
    (void)event;
    RunDialog(AgentDialog::About, *this);
}

void MainGui::OnBadSectorLink(wxHyperlinkEvent& event) {
    (void)event;
    RunDialog(AgentDialog::BadSectorWarning, *this);
}

void MainGui::OnPauseSync(wxHyperlinkEvent& event) {
    (void)event;
    SwitchSync(*this, SyncChange::Pause);
}

void MainGui::OnResumeSync(wxHyperlinkEvent& event) {
    (void)event;
    SwitchSync(*this, SyncChange::Resume);
}

void MainGui::OnActionLink(wxHyperlinkEvent& event) {
    (void)event;
    const CommandWindow window = WindowOf(*this);
    switch (static_cast<ActionMode>(state_.actionLinkMode.load())) {
        case ActionMode::Configure:
            window.queueLink(kIdSettingsLink);
            break;
        case ActionMode::CreateBackup:
            window.queueLink(kIdBackupLink);
            break;
        case ActionMode::CancelBackup:
            RunCancelBackup(window);
            break;
        case ActionMode::CancelProtection:
            switch (RunCancelProtection(state_.database, window)) {
                case CancelOutcome::Taken:
                    state_.cibCancelRequested = 1;
                    break;
                case CancelOutcome::Failed:
                    state_.cibCancelRequested = 0;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
}

}  // namespace kvagent
