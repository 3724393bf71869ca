// The main window's start-up check: the runner's link error, the service's
// answer to the heartbeat (or its silence) and the first state shown.
#include <kvStateDb.h>
#include <win32/file.h>

#include <filesystem>
#include <system_error>

#include "agent_app.h"
#include "agent_log.h"
#include "agent_state.h"
#include "heartbeat_thread.h"
#include "main_gui.h"
#include "runner_link_files.h"
#include "schedule_files.h"
#include "startup_displays.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

// 14,400,000 ms is four hours, the log rotation period started once the first state is shown.
constexpr unsigned kLogRotateMs = 14400000;
constexpr const char* kDiskTableFileName = "dsk.toc";
constexpr const char* kDatabaseFileName = "KVAgent.db";

// Gives empty text when the database library has no name for the code, so the log line then ends
// right after the dash.
wxString ErrorName(DWORD code) {
    const WCHAR* name = ZQSDB_ErrCodeToStr(code);
    return name != nullptr ? RowText(name) : wxString();
}

// The name is resolved against the current working folder, and a file system error counts as
// absent instead of throwing.
bool InWorkingFolder(const char* name) {
    std::error_code error;
    return std::filesystem::exists(name, error);
}

void WriteLogLines(const std::vector<wxString>& lines) {
    for (const wxString& line : lines) {
        WriteAgentLog(line);
    }
}

// The schedule files of a machine that may no longer be backed up as
// configured: all three removed and the runner told, when either schedule
// is there. True when they were.
bool RemoveSchedules(MainGui& window) {
    // When neither schedule file exists, nothing is deleted and the runner gets no message.
    if (!InWorkingFolder(kScheduleFileName) && !InWorkingFolder(kPrePostScheduleFileName)) {
        return false;
    }
    WriteLogLines(DeleteScheduleCfg(".").logLines);
    WriteLogLines(DeletePrePostScheduleFiles(".").logLines);
    // When the link is down, the message is kept for a reconnect and false is returned; that
    // result is not checked, and true follows either way.
    window.SendRunnerMessage(kRunnerReloadSchedule);
    return true;
}

}  // namespace

// Returns 0 when the probe thread runs and 1 when it could not start; on failure heartBeat_ is
// cleared, so a later start builds a new probe.
int MainGui::StartHeartBeatThread() {
    WriteAgentLog("AGENT: START_HEARTBEAT_THREAD");
    heartBeat_ =
        std::make_unique<HeartBeatThread>(link_, [] { return ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP); });
    if (!heartBeat_->Start()) {
        WriteAgentLog("AGENT: HEARTBEAT_THREAD_CREATE_ERR");
        heartBeat_.reset();
        return 1;
    }
    WriteAgentLog("AGENT: HEARTBEAT_THREAD_CREATED");
    WriteAgentLog("AGENT: HEARTBEAT_THREAD_RUN");
    return 0;
}

// A start-up display: drawn, then its box, then its notice with the
// two-hour repetition.
static void ShowStartupDisplay(MainGui& window, const StartupDisplay& startup) {
    // The drawn state comes first, then the warning box, then the notice with its balloon timer
    // started.
    window.ShowStateDisplay(startup.drawn);
    ShowAgentBox(window.State(), startup.box.text, startup.box.caption, wxOK | wxICON_WARNING);
    if (startup.notice) {
        StateDisplay notice;
        notice.balloon = startup.notice;
        notice.balloonTimer = BalloonTimerAction::Start;
        window.ShowStateDisplay(notice);
    }
}

void MainGui::ShowTaskAppLinkError() {
    ShowStartupDisplay(*this, RunnerLinkErrorDisplay());
}

void MainGui::OnServiceLost(wxCommandEvent& event) {
    (void)event;
    ShowStartupDisplay(*this, ServiceLostDisplay());
}

void MainGui::OnServiceReady(wxCommandEvent& event) {
    (void)event;
    // The service has answered, so the heartbeat probe is ended before the database is opened.
    heartBeat_.reset();
    WriteAgentLog("AGENT: OPEN_DB");
    WCHAR current[kWideBufferChars] = {};
    // GetCurrentDirectoryW returns 0 on failure, or a length at least the buffer size when the
    // folder does not fit, so both cases skip the open.
    const DWORD length = GetCurrentDirectoryW(kWideBufferChars, current);
    WideBuffer path{};
    ZQSDB_DBHANDLE database = nullptr;
    DWORD opened = ZQSDB_DB_OPEN_FAIL;
    if (length > 0 && length < kWideBufferChars &&
        ToWideBuffer(RowText(current) + "\\" + kDatabaseFileName, path)) {
        opened = ZQSDB_openDB(path, &database);
    }
    // A failed open may still have set a handle, so it is closed here; start-up then counts as
    // finished with the error shown.
    if (opened != 0) {
        if (database != nullptr) {
            ZQSDB_closeDB(&database);
        }
        WriteAgentLog("AGENT: OPEN_DB_ERR - " + ErrorName(opened));
        ShowStartupDisplay(*this, DatabaseOpenErrorDisplay());
        state_.startupPending = 0;
        return;
    }
    state_.database = database;
    RefreshAgentLabels();
    // Any nonzero result (1 recovered, 2 disk changed, 3 state unreadable) has already drawn its
    // own display, so the main state and log timer are skipped.
    if (InitStateCheck() != 0) {
        state_.startupPending = 0;
        return;
    }
    StopBalloonTimer();
    GetMainState();
    WriteAgentLog("AGENT: ROTATELOG_TIMER_START");
    StartLogTimer(kLogRotateMs);
}

// Each return path clears startupPending and logs what it found.
int MainGui::InitStateCheck() {
    WriteAgentLog("AGENT: INIT_STATE_CHECK");
    ZQSDB_DBHANDLE database = state_.database;
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    const DWORD read = ZQSDB_getstate(database, &state, &bsi, &cib);
    if (read != 0) {
        WriteAgentLog("AGENT: INIT_STATE_CHECK_FAILED");
        WriteAgentLog("AGENT: ErrCode: " + ErrorName(read) + "\n");
        ShowStartupDisplay(*this, StartupCheckErrorDisplay());
        state_.startupPending = 0;
        return 3;
    }
    // The recovered check comes first, so a recovered system with a changed disk takes only this
    // branch.
    if (state.recovered == 1) {
        WriteAgentLog("AGENT: RECVSYSTEM_YES");
        const bool removed = RemoveSchedules(*this);
        StartupDisplay startup = RecoveredSystemDisplay(removed);
        // The state is drawn before the configuration reset, then cleared so that
        // ShowStartupDisplay shows only the box and the notice without redrawing it.
        ShowStateDisplay(startup.drawn);
        WriteAgentLog("AGENT: RESET_CONFIG_DB");
        if (ZQSDB_resetcfg(database) != 0) {
            WriteAgentLog("AGENT: RESET_CONFIG_DB_ERROR");
        }
        RefreshAgentLabels();
        startup.drawn = StateDisplay{};
        ShowStartupDisplay(*this, startup);
        state_.startupPending = 0;
        return 1;
    }
    WriteAgentLog("AGENT: RECVSYSTEM_NO");
    EnableMenuLinks(Controls(), true);
    if (state.phydiskchg != 1) {
        WriteAgentLog("AGENT: PHYDISKCHG_NO");
        EnableMenuLinks(Controls(), true);
        state_.startupPending = 0;
        WriteAgentLog("AGENT: INIT_STATE_CHECK_COMPLETED");
        return 0;
    }
    WriteAgentLog("AGENT: PHYDISKCHG_YES");
    const bool removed = RemoveSchedules(*this);
    StartupDisplay startup = DiskChangeDisplay(removed);
    ShowStateDisplay(startup.drawn);
    // The disk table is removed only when present, and a removal error is ignored.
    if (InWorkingFolder(kDiskTableFileName)) {
        WriteAgentLog("AGENT: REMOVE_DST_TOC");
        std::error_code ignored;
        std::filesystem::remove(kDiskTableFileName, ignored);
    }
    // Only the disk selection is cleared: a row that could not be read is
    // not written back, which would empty the name, server and client id.
    DbConfigRow config{};
    if (ZQSDB_getconfig(database, &config) != 0) {
        WriteAgentLog("AGENT: GET_CONFIG_DB_ERROR");
    } else {
        // The disk column gets the unset placeholder, while the row's other columns keep what was
        // read.
        ToWideBuffer(kUnsetPlaceholder, config.disk);
        WriteAgentLog("AGENT: WIPE_DISK_SELECT_DB");
        if (ZQSDB_setconfig(database, &config) != 0) {
            WriteAgentLog("AGENT: SET_CONFIG_DB_ERROR");
        }
    }
    RefreshAgentLabels();
    startup.drawn = StateDisplay{};
    ShowStartupDisplay(*this, startup);
    state_.startupPending = 0;
    return 2;
}

}  // namespace kvagent
