/*
 * Runs the agent's start-up, exit and session-end handling on top of wxWidgets. OnInit refuses a
 * second agent for the same user, and any agent while another session holds the global guard
 * event. It then makes the application data folder the working folder, opens the event-log source
 * if the flag file exists, rotates and starts the log, creates the guard event, clears a stored
 * shutdown request and builds the main window. Log-write failures from any thread end in an error
 * box on the GUI thread. OnExit releases what OnInit acquired and closes the database connection
 * held in the state.
 */
#include "agent_app.h"

#include <kvNetLink.h>
#include <kvStateDb.h>
#include <win32/base.h>
#include <win32/file.h>
#include <win32/sync.h>
#include <win32/wtext.h>
#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>
#include <wx/utils.h>
#include <wxwin/asserts.h>
#include <wxwin/program.h>
#include <wxwin/single_instance.h>

#include <string>
#include <wxwin/message_box.h>

#include "agent_dialogs.h"
#include "agent_log.h"
#include "main_gui.h"
#include "notice_stacking.h"
#include "screen_fit.h"
#include "session_end.h"
#include "text_helpers.h"
#include "translation_helper.h"
#include "worker_stop.h"

namespace kvagent {
namespace {

constexpr const char* kProduct = "Korvane";
constexpr const char* kVendor = "Pellark";
constexpr const char* kVersionBanner = "3.6.0.0 (build 20130222)";
const WCHAR kSessionGuardName[] = u"Global\\QM_GUI_NO_REENTRY";

// Converts a wide string through UTF-8 so it can be joined with wxString paths.
wxString WideText(const WCHAR* text) {
    return wxString::FromUTF8(kv::ToUtf8(text));
}

void ShowLogFailureBox(AgentState& state) {
    ShowAgentBox(state, _("Unable to write log file."),
                 ExpandTranslated(wxTRANSLATE("%P Agent: Error")), wxOK | wxICON_ERROR);
}

}  // namespace

// The scope object keeps the agent marked busy for as long as the modal box runs.
int ShowAgentBox(AgentState& state, const wxString& text, const wxString& caption, long style) {
    AgentBusyScope busy(state);
    return kv::wxwin::MessageBox(text, caption, style, nullptr);
}

// A line that could not be written is told on the GUI thread: a worker
// thread posts the box there, one at a time.
void KorvaneAgentApp::TellLogFailure() {
    if (wxThread::IsMain()) {
        ShowLogFailureBox(state_);
        return;
    }
    // exchange returns the previous value, so while a box is already queued, further failures from
    // worker threads are dropped rather than stacking boxes.
    if (state_.logFailureBoxPending.exchange(true)) {
        return;
    }
    CallAfter([this] {
        ShowLogFailureBox(state_);
        // Cleared only after the modal box closes, so failures reported while it is open queue no
        // second box.
        state_.logFailureBoxPending = false;
    });
}

KorvaneAgentApp::KorvaneAgentApp() {
    Bind(wxEVT_QUERY_END_SESSION, &KorvaneAgentApp::OnQueryEndSession, this);
    // The session ends: the worker threads stop before the windows go and the
    // database closes (the default handling that follows).
    Bind(wxEVT_END_SESSION, [](wxCloseEvent& event) {
        StopWorkerThreads();
        event.Skip();
    });
}

KorvaneAgentApp::~KorvaneAgentApp() {
    // A thread that still writes a line reaches no application any more.
    SetLogFailureNotifier(nullptr);
}

void KorvaneAgentApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxApp::OnInitCmdLine(parser);
    parser.AddSwitch("a", "auto", "For Startup folder usuage ONLY");
    // Only '-' starts a switch, so '/a' is not taken as this option.
    parser.SetSwitchChars("-");
}

bool KorvaneAgentApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    wxApp::OnCmdLineParsed(parser);
    if (parser.Found("a")) {
        // wxApp::OnInit parses the command line, so this is set before the checks below; with it
        // set, the already-running boxes stay silent.
        state_.autoStart = 1;
    }
    return true;
}

bool KorvaneAgentApp::OnInit() {
    if (!wxApp::OnInit()) {
        return false;
    }
    // Assertion lines reported through this hook are written to the agent log.
    kv::wxwin::RouteAssertsToLog(
        [](const std::string& line) { WriteAgentLog(wxString::FromUTF8(line)); });
    if (!kv::wxwin::Start()) {
        return false;
    }
    // Registered early so that any later failed log write can raise the error box; the destructor
    // clears it again.
    SetLogFailureNotifier([this] { TellLogFailure(); });
    state_.sessionEnd = SessionEndFlags{};
    SetAppName(kProduct);
    SetVendorName(kVendor);

    translation_ = std::make_unique<TranslationHelper>(*this);

    const wxString information = ExpandTranslated(wxTRANSLATE("%P Agent: Information"));
    // The lock of the user's agent in this session, held while the agent
    // runs and gone with it however it ends.
    checker_ = std::make_unique<kv::wxwin::SingleInstanceChecker>(wxString(kVendor) + "-" +
                                                                  kProduct + wxGetUserId());
    // A second copy for the same user ends here, silently when it was started with -a.
    if (checker_->IsAnotherRunning()) {
        if (state_.autoStart != 1) {
            ShowAgentBox(state_, ExpandTranslated(wxTRANSLATE("%P Agent is already running.")),
                         information, wxOK | wxICON_INFORMATION);
        }
        checker_.reset();
        return false;
    }
    // The guard event is only opened here, not created: if it exists, an agent of another session
    // runs on this machine and this copy quits.
    HANDLE other = OpenEventW(EVENT_MODIFY_STATE, FALSE, kSessionGuardName);
    if (other != nullptr && other != INVALID_HANDLE_VALUE) {
        if (state_.autoStart != 1) {
            ShowAgentBox(state_,
                         ExpandTranslated(wxTRANSLATE(
                             "%P Agent is already running.%N%NMultiple login sessions running %P "
                             "Agent is not supported.")),
                         information, wxOK | wxICON_INFORMATION);
        }
        CloseHandle(other);
        checker_.reset();
        return false;
    }

    const wxString error = ExpandTranslated(wxTRANSLATE("%P Agent: Error"));
    WideBuffer folder{};
    // A nonzero result is treated as failure; the agent stops because it needs its data folder.
    if (ZQNET_getappdata(u"\\Korvane", folder) != 0) {
        ShowAgentBox(
            state_,
            ExpandTranslated(wxTRANSLATE("Unknown Application Data folder.%N%P Agent aborting.")),
            error, wxOK | wxICON_ERROR);
        return false;
    }
    // Relative paths used later, such as KVAgent.db and the warning flag file, resolve against
    // this folder, so start-up stops if it cannot be set.
    if (!SetCurrentDirectoryW(folder)) {
        ShowAgentBox(
            state_,
            ExpandTranslated(wxTRANSLATE("Unable to set working directory.%N%P Agent aborting.")),
            error, wxOK | wxICON_ERROR);
        return false;
    }
    WideBuffer flagFile{};
    // A zero from ZQNET_fexist is taken as the flag file existing; a path too long for the buffer
    // skips the mirror.
    if (ToWideBuffer(WideText(folder) + "\\allow.winevt", flagFile) &&
        ZQNET_fexist(flagFile) == 0) {
        // A source that could not be registered is left invalid: no mirror.
        ZQNET_WinEvtOpen(u"Korvane", &state_.eventLogSource);
        SetLogEventSource(state_.eventLogSource);
    }
    // Rotation runs before the banner is written, so after a rotation the banner follows the
    // rotation marker at the top of the fresh log.
    RotateAgentLog();
    WriteAgentLog(wxString("---------- ") + kProduct + " " + kVersionBanner + " ----------");
    if (!translation_->UnsetLocale().empty()) {
        WriteAgentLog("AGENT: SET_LOCALE_FAILED " + translation_->UnsetLocale());
    }
    // A failure here is only logged: this agent keeps running, but the check above in another
    // session will not find it.
    if (ZQSDB_CreateEventLow(kSessionGuardName, &state_.sessionGuardEvent) != 0) {
        state_.sessionGuardEvent = INVALID_HANDLE_VALUE;
        WriteAgentLog("AGENT: CREATE_GLOBAL_SINGLE_INSTANCE_FAILED");
    }
    // Runs after the working folder is set, because it looks for the database file by relative
    // name.
    WithdrawShutdownRequest();

    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxGIFHandler);
    wxImage::AddHandler(new wxICOHandler);

    // The tray icon's tooltip stays on the screen when its text grows.
    KeepTooltipsWithinWorkArea();
    // A notice never covers a dialog waiting for the person's answer.
    notice::KeepModalDialogsAboveNotices();
    // The window is created hidden; CreateMainWindow decides whether it becomes the top window.
    CreateMainWindow();
    return true;
}

void KorvaneAgentApp::WithdrawShutdownRequest() {
    // Without a database file there is no stored request to clear.
    if (!wxFileExists("KVAgent.db")) {
        return;
    }
    WCHAR current[kWideBufferChars] = {};
    DWORD length = GetCurrentDirectoryW(kWideBufferChars, current);
    WideBuffer path{};
    ZQSDB_DBHANDLE db = nullptr;
    // GetCurrentDirectoryW returns 0 on failure and a length at or above the buffer size when the
    // path does not fit; either case counts as an open error.
    bool fits = length > 0 && length < kWideBufferChars &&
                ToWideBuffer(WideText(current) + "\\KVAgent.db", path);
    if (!fits || ZQSDB_openDB(path, &db) != 0) {
        WriteAgentLog("AGENT: REMOVE_AUTOSHUT_DB_FAILED OPEN_DB_ERR");
    } else if (ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, nullptr) != 0) {
        WriteAgentLog("AGENT: REMOVE_AUTOSHUT_DB_FAILED");
    }
    // The handle may be open even when the write failed, so it is closed on both paths.
    if (db != nullptr) {
        ZQSDB_closeDB(&db);
    }
}

void KorvaneAgentApp::CreateMainWindow() {
    bool wasShown = false;
    // When called again, the old window is replaced and the new one keeps its visibility.
    if (wxWindow* old = GetTopWindow()) {
        wasShown = old->IsShown();
        // The old window stops being the top window before it is destroyed.
        SetTopWindow(nullptr);
        old->Destroy();
    }
    mainWindow_ = new MainGui(state_, nullptr, 10000, ExpandTranslated(wxTRANSLATE("%P Agent")),
                              wxDefaultPosition, wxSize(400, 550),
                              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX);
    // The pointer is cleared when this window goes, so MainWindow() does not hand out a destroyed
    // window.
    mainWindow_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == mainWindow_) {
            mainWindow_ = nullptr;
        }
        event.Skip();
    });
    // Without a tray icon, the new window is not made the top window and is not shown.
    if (state_.trayIconFailed == 1) {
        return;
    }
    SetTopWindow(mainWindow_);
    if (wasShown) {
        mainWindow_->Show();
    }
}

bool KorvaneAgentApp::SelectLanguage() {
    return translation_ != nullptr && translation_->SelectLanguage();
}

void KorvaneAgentApp::OnQueryEndSession(wxCloseEvent& event) {
    // The shared handler decides on the query; the shutdown dialog opens only through this
    // callback.
    HandleQueryEndSession(event, state_, [this] {
        OpenAgentDialog(AgentDialog::ShutDown,
                        DefaultDialogArgs(AgentDialog::ShutDown, state_, nullptr));
    });
}

int KorvaneAgentApp::OnExit() {
    checker_.reset();
    translation_.reset();
    WriteAgentLog("AGENT: CLOSE_DB");
    if (state_.database != nullptr) {
        ZQSDB_closeDB(&state_.database);
    }
    if (state_.eventLogSource != INVALID_HANDLE_VALUE) {
        // The log stops using the source before it is closed, so no line is mirrored through a
        // closed handle.
        SetLogEventSource(INVALID_HANDLE_VALUE);
        ZQNET_WinEvtClose(&state_.eventLogSource);
        state_.eventLogSource = INVALID_HANDLE_VALUE;
    }
    if (state_.sessionGuardEvent != INVALID_HANDLE_VALUE && state_.sessionGuardEvent != nullptr) {
        CloseHandle(state_.sessionGuardEvent);
        state_.sessionGuardEvent = INVALID_HANDLE_VALUE;
    }
    kv::wxwin::Stop();
    return wxApp::OnExit();
}

}  // namespace kvagent
