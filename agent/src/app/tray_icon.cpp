/*
 * Drives the agent's tray icon. A number from 0 to 8 chooses the icon file, and 8 removes the
 * icon. The popup menu opens the main window, changes the language, saves diagnostics or exits. An
 * exit asked while the agent is busy is held as a pending flag and an idle handler on the app, and
 * it is retried once the agent is idle on the main loop.
 */
#include "tray_icon.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "agent_app.h"
#include "agent_log.h"
#include "agent_state.h"
#include "data_folder_icon.h"
#include "main_gui.h"
#include "text_helpers.h"
#include "diagnostics_file.h"
#include "worker_stop.h"

namespace kvagent {

// Indexes 0 to 7 map to the eight icon files; any other index gives an empty name.
const char* TrayIconFile(int index) {
    static const char* const kFiles[] = {
        "resource/systray_server.ico", "resource/systray_inactive.ico",
        "resource/systray_active.ico", "resource/systray_pause.ico",
        "resource/systray_alert.ico",  "resource/systray_sync.ico",
        "resource/systray_syncb.ico",  "resource/systray_schedule.ico",
    };
    return index >= 0 && index < 8 ? kFiles[index] : "";
}

bool SetTrayIcon(wxTaskBarIcon& tray, TrayIconShown& shown, int index, const wxString& tooltip) {
    // Index 8 means no icon: it removes the icon, records 8 with an empty tooltip and always
    // succeeds.
    if (index == 8) {
        tray.RemoveIcon();
        shown.index = 8;
        shown.tooltip.clear();
        return true;
    }
    // An index outside 0 to 8 is refused and leaves `shown` unchanged.
    if (index < 0 || index > 8) {
        return false;
    }
    wxIcon icon;
    if (!LoadDataFolderIcon(TrayIconFile(index), icon)) {
        return false;
    }
    // The toolkit accepts an icon without a tray host: it is set only once
    // a host is there to show it.
    bool set = tray.SetIcon(icon, tooltip) && wxTaskBarIcon::IsAvailable();
    // `shown` changes only on success, so after a failure it still holds the last icon that was
    // set.
    if (set) {
        shown.index = index;
        shown.tooltip = tooltip;
    }
    return set;
}

AgentTrayIcon::AgentTrayIcon(AgentState& state) : state_(state) {
    Bind(wxEVT_MENU, &AgentTrayIcon::OnTrayOpen, this, kTrayOpen);
    Bind(wxEVT_MENU, &AgentTrayIcon::OnTrayChangeLanguage, this, kTrayChangeLanguage);
    Bind(wxEVT_MENU, &AgentTrayIcon::OnTraySaveDiagnostics, this, kTraySaveDiagnostics);
    Bind(wxEVT_MENU, &AgentTrayIcon::OnTrayExit, this, kTrayExit);
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &AgentTrayIcon::OnTrayClick, this);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &AgentTrayIcon::OnTrayClick, this);
}

// A pending exit leaves the idle handler bound to the app; unbinding here keeps idle events from
// reaching this object after it is destroyed.
AgentTrayIcon::~AgentTrayIcon() {
    if (exitPending_ && wxTheApp != nullptr) {
        wxTheApp->Unbind(wxEVT_IDLE, &AgentTrayIcon::OnIdleWithExitPending, this);
    }
}

// A box, dialog or command of the agent is running (its own event loop, or
// the agent not idle): the code that opened it still uses the main window.
bool AgentTrayIcon::AgentBusy() const {
    // The agent counts as busy when agentIdle is not 1, or when another event loop is active, such
    // as a modal box's nested loop.
    const wxEventLoopBase* active = wxEventLoopBase::GetActive();
    return state_.agentIdle.load() != 1 ||
           (active != nullptr && wxTheApp != nullptr && active != wxTheApp->GetMainLoop());
}

wxMenu* AgentTrayIcon::CreatePopupMenu() {
    auto* menu = new wxMenu;
    // The toolkit's GTK build draws menu items in the menu's own font only:
    // the first item cannot be bold there.
    menu->Append(kTrayOpen, ExpandTranslated(wxTRANSLATE("Open %P Agent")));
    menu->AppendSeparator();
    menu->Append(kTrayChangeLanguage, _("Change Language"));
    // Changing the language is offered only while the agent is idle.
    menu->Enable(kTrayChangeLanguage, state_.agentIdle.load() == 1);
    menu->AppendSeparator();
    menu->Append(kTraySaveDiagnostics, _("Save Diagnostics File"));
    menu->AppendSeparator();
    menu->Append(kTrayExit, _("Exit"));
    return menu;
}

void AgentTrayIcon::OnTrayOpen(wxCommandEvent&) {
    if (MainGui* main = wxGetApp().MainWindow()) {
        main->BringUp();
    }
}

void AgentTrayIcon::OnTrayClick(wxTaskBarIconEvent&) {
    if (MainGui* main = wxGetApp().MainWindow()) {
        main->BringUp();
    }
}

void AgentTrayIcon::OnTrayChangeLanguage(wxCommandEvent&) {
    // When the language helper reports false (no choice was stored), nothing more happens.
    if (!wxGetApp().SelectLanguage()) {
        return;
    }
    if (MainGui* main = wxGetApp().MainWindow()) {
        main->StopBalloonTimer();
    }
    WriteAgentLog("AGENT: CHANGED_UI_LANG");
    ShowAgentBox(state_,
                 ExpandTranslated(wxTRANSLATE(
                     "For new language to take effect, please exit and restart %P Agent.")),
                 ExpandTranslated(wxTRANSLATE("%P Agent: Information")), wxOK | wxICON_INFORMATION);
}

void AgentTrayIcon::OnTraySaveDiagnostics(wxCommandEvent&) {
    SaveDiagnosticsFile(state_);
}

void AgentTrayIcon::OnTrayExit(wxCommandEvent&) {
    ChooseExit();
}

// When the agent is free, the question is asked at once. Otherwise the first request binds the
// idle handler, and `exitPending_` keeps later requests from binding it twice.
void AgentTrayIcon::ChooseExit() {
    if (!AgentBusy()) {
        ExitAgent();
        return;
    }
    if (!exitPending_) {
        exitPending_ = true;
        wxTheApp->Bind(wxEVT_IDLE, &AgentTrayIcon::OnIdleWithExitPending, this);
    }
}

void AgentTrayIcon::OnIdleWithExitPending(wxIdleEvent& event) {
    // Skip comes first so that other idle handlers still run, even when this one returns early.
    event.Skip();
    if (AgentBusy()) {
        return;
    }
    // The flag is cleared and the handler unbound before the retry, so that ChooseExit can bind it
    // again if the agent is busy once more.
    exitPending_ = false;
    wxTheApp->Unbind(wxEVT_IDLE, &AgentTrayIcon::OnIdleWithExitPending, this);
    // As the menu gives it, out of the idle handling.
    CallAfter([this] { ChooseExit(); });
}

void AgentTrayIcon::ExitAgent() {
    int answer = ShowAgentBox(
        state_,
        ExpandTranslated(wxTRANSLATE(
            "Do you really want to exit %P Agent?%N%N%NNote:%NIf a backup is in progress or your "
            "computer is currently protected,%Nthese operations will continue even after %P Agent "
            "has exited.")),
        ExpandTranslated(wxTRANSLATE("%P Agent: Question")), wxYES_NO | wxICON_QUESTION);
    // Any answer but Yes keeps the agent running.
    if (answer != wxYES) {
        return;
    }
    WriteAgentLog("AGENT: KVAGENT_EXITING");
    MainGui* main = wxGetApp().MainWindow();
    if (main != nullptr) {
        main->StopBalloonTimer();
        main->StopLogTimer();
    }
    WriteAgentLog("AGENT: KVAGENT_EXIT");
    // The main window's timers stop first, then the worker threads; the main window is destroyed
    // only after StopWorkerThreads returns.
    StopWorkerThreads();
    if (main != nullptr) {
        main->Destroy();
    }
}

}  // namespace kvagent
