/*
 * Starts and ends the agent application. Start-up reads the auto-start switch, refuses a second
 * instance for the same user or from another session, moves into the per-user application-data
 * folder, prepares logging and the event log, and builds the main window. Message boxes go through
 * ShowAgentBox, which clears the idle flag while a box is up. Log-write failures from worker
 * threads reach the GUI thread as a single pending box. At exit the database, event log source and
 * session guard event are released before the toolkit helpers stop.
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
#include <wx/snglinst.h>
#include <wx/thread.h>
#include <wx/utils.h>
#include <wxwin/asserts.h>
#include <wxwin/program.h>

#include <atomic>
#include <string>
#include <wxwin/message_box.h>

#include "agent_globals.h"
#include "agent_log.h"
#include "agent_state.h"
#include "main_gui.h"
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

wxString WideText(const WCHAR* text) {
    return wxString::FromUTF8(kv::ToUtf8(text));
}

// A line that could not be written is told on the GUI thread: a worker
// thread posts the box there, one at a time.
std::atomic<bool> logBoxPending{false};

void ShowLogFailureBox() {
    ShowAgentBox(_("Unable to write log file."), ExpandTranslated(wxTRANSLATE("%P Agent: Error")),
                 wxOK | wxICON_ERROR);
}

void TellLogFailure() {
    if (wxThread::IsMain()) {
        ShowLogFailureBox();
        return;
    }
    // exchange lets only the first failing worker post a box; later failures are dropped until
    // that box closes and the flag resets.
    if (logBoxPending.exchange(true) || wxTheApp == nullptr) {
        return;
    }
    wxTheApp->CallAfter([] {
        ShowLogFailureBox();
        logBoxPending = false;
    });
}

}  // namespace

int ShowAgentBox(const wxString& text, const wxString& caption, long style) {
    // AgentIdle reads 0 while the box is up and gets its earlier value back afterwards, whatever
    // the answer.
    int wasIdle = AgentIdle.exchange(0);
    int answer = kv::wxwin::MessageBox(text, caption, style, nullptr);
    AgentIdle = wasIdle;
    return answer;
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

KorvaneAgentApp::~KorvaneAgentApp() = default;

void KorvaneAgentApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxApp::OnInitCmdLine(parser);
    parser.AddSwitch("a", "auto", "For Startup folder usuage ONLY");
    parser.SetSwitchChars("-");
}

bool KorvaneAgentApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    wxApp::OnCmdLineParsed(parser);
    // Only the -a or --auto switch sets AutoStart; without it the flag keeps its earlier value.
    if (parser.Found("a")) {
        AutoStart = 1;
    }
    return true;
}

bool KorvaneAgentApp::OnInit() {
    if (!wxApp::OnInit()) {
        return false;
    }
    kv::wxwin::RouteAssertsToLog(
        [](const std::string& line) { WriteAgentLog(wxString::FromUTF8(line)); });
    if (!kv::wxwin::Start()) {
        return false;
    }
    SetLogFailureNotifier(TellLogFailure);
    EndSessionAllowed = 0;
    LogoffRequested = 0;
    SetAppName(kProduct);
    SetVendorName(kVendor);

    translation_ = std::make_unique<TranslationHelper>(*this);

    const wxString information = ExpandTranslated(wxTRANSLATE("%P Agent: Information"));
    // The checker name includes the user id, so each user can run one agent; the cross-session
    // check below looks for the named event that a running instance creates further down.
    checker_ = std::make_unique<wxSingleInstanceChecker>(wxString(kVendor) + "-" + kProduct +
                                                         wxGetUserId());
    if (checker_->IsAnotherRunning()) {
        // An auto-started second instance quits without a box.
        if (AutoStart != 1) {
            ShowAgentBox(ExpandTranslated(wxTRANSLATE("%P Agent is already running.")), information,
                         wxOK | wxICON_INFORMATION);
        }
        checker_.reset();
        return false;
    }
    HANDLE other = OpenEventW(EVENT_MODIFY_STATE, FALSE, kSessionGuardName);
    if (other != nullptr && other != INVALID_HANDLE_VALUE) {
        if (AutoStart != 1) {
            ShowAgentBox(ExpandTranslated(wxTRANSLATE(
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
    // Later relative paths, such as KVAgent.db, resolve against this folder once it is the current
    // directory.
    if (ZQNET_getappdata(u"\\Korvane", folder) != 0) {
        ShowAgentBox(
            ExpandTranslated(wxTRANSLATE("Unknown Application Data folder.%N%P Agent aborting.")),
            error, wxOK | wxICON_ERROR);
        return false;
    }
    if (!SetCurrentDirectoryW(folder)) {
        ShowAgentBox(
            ExpandTranslated(wxTRANSLATE("Unable to set working directory.%N%P Agent aborting.")),
            error, wxOK | wxICON_ERROR);
        return false;
    }
    WideBuffer flagFile{};
    // The event log is used only when allow.winevt exists in that folder; a path too long for the
    // buffer leaves it off.
    if (ToWideBuffer(WideText(folder) + "\\allow.winevt", flagFile) &&
        ZQNET_fexist(flagFile) == 0) {
        EventLogEnabled = 1;
        ZQNET_WinEvtOpen(u"Korvane", &EventLogSource);
    }
    // Rotation comes before the banner, so each run's log begins with it.
    RotateAgentLog();
    WriteAgentLog(wxString("---------- ") + kProduct + " " + kVersionBanner + " ----------");
    if (!translation_->UnsetLocale().empty()) {
        WriteAgentLog("AGENT: SET_LOCALE_FAILED " + translation_->UnsetLocale());
    }
    // On failure the handle becomes INVALID_HANDLE_VALUE, which OnExit skips, and start-up goes
    // on.
    if (ZQSDB_CreateEventLow(kSessionGuardName, &SessionGuardEvent) != 0) {
        SessionGuardEvent = INVALID_HANDLE_VALUE;
        WriteAgentLog("AGENT: CREATE_GLOBAL_SINGLE_INSTANCE_FAILED");
    }
    WithdrawShutdownRequest();

    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxGIFHandler);
    wxImage::AddHandler(new wxICOHandler);

    CreateMainWindow();
    return true;
}

// Clears the stored shutdown request in KVAgent.db of the current folder by setting its private
// value to null. A missing file means there is nothing to do, and open or write failures are only
// logged.
void KorvaneAgentApp::WithdrawShutdownRequest() {
    if (!wxFileExists("KVAgent.db")) {
        return;
    }
    WCHAR current[kWideBufferChars] = {};
    DWORD length = GetCurrentDirectoryW(kWideBufferChars, current);
    WideBuffer path{};
    ZQSDB_DBHANDLE db = nullptr;
    // The full path must fit the wide buffer; for example, a zero length from GetCurrentDirectoryW
    // counts as failure and is logged as an open error.
    bool fits = length > 0 && length < kWideBufferChars &&
                ToWideBuffer(WideText(current) + "\\KVAgent.db", path);
    if (!fits || ZQSDB_openDB(path, &db) != 0) {
        WriteAgentLog("AGENT: REMOVE_AUTOSHUT_DB_FAILED OPEN_DB_ERR");
    } else if (ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, nullptr) != 0) {
        WriteAgentLog("AGENT: REMOVE_AUTOSHUT_DB_FAILED");
    }
    // Closed whether or not the write succeeded; db stays null when the open failed.
    if (db != nullptr) {
        ZQSDB_closeDB(&db);
    }
}

// Replaces any existing top window with a new main window and shows it only if the old one was
// shown.
void KorvaneAgentApp::CreateMainWindow() {
    bool wasShown = false;
    if (wxWindow* old = GetTopWindow()) {
        wasShown = old->IsShown();
        SetTopWindow(nullptr);
        old->Destroy();
    }
    mainWindow_ =
        new MainGui(nullptr, 10000, ExpandTranslated(wxTRANSLATE("%P Agent")), wxDefaultPosition,
                    wxSize(400, 550), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX);
    // Clears mainWindow_ when this frame is destroyed, so later reads of mainWindow_ see null
    // rather than a destroyed window.
    mainWindow_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == mainWindow_) {
            mainWindow_ = nullptr;
        }
        event.Skip();
    });
    // After a tray icon failure, the new window is neither made the top window nor shown.
    if (TrayIconFailed == 1) {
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
    // A lapsed schedule is passed as true only when the main window exists and its scheduleLapsed
    // is 1.
    HandleQueryEndSession(event, database_,
                          mainWindow_ != nullptr && mainWindow_->scheduleLapsed == 1);
}

int KorvaneAgentApp::OnExit() {
    checker_.reset();
    translation_.reset();
    WriteAgentLog("AGENT: CLOSE_DB");
    if (database_ != nullptr) {
        ZQSDB_closeDB(&database_);
    }
    if (EventLogSource != INVALID_HANDLE_VALUE) {
        ZQNET_WinEvtClose(&EventLogSource);
        EventLogSource = INVALID_HANDLE_VALUE;
    }
    // Both INVALID_HANDLE_VALUE and null are treated as no handle.
    if (SessionGuardEvent != INVALID_HANDLE_VALUE && SessionGuardEvent != nullptr) {
        CloseHandle(SessionGuardEvent);
        SessionGuardEvent = INVALID_HANDLE_VALUE;
    }
    kv::wxwin::Stop();
    return wxApp::OnExit();
}

}  // namespace kvagent
