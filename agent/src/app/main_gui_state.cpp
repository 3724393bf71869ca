// The main window's main state display and the protection refresh. Both run
// on the GUI thread and read the rows into records of their own.
#include <kvStateDb.h>
#include <wx/filefn.h>

#include "agent_events.h"
#include "agent_globals.h"
#include "agent_log.h"
#include "agent_state.h"
#include "main_gui.h"
#include "main_state_choice.h"
#include "protection_display.h"
#include "schedule_display.h"
#include "schedule_files.h"

namespace kvagent {
namespace {

constexpr const char* kBadSectorWarningOffFile = "BSectWarnOff";

// The pre/post schedule is only logged: nothing depends on it here.
void LogPrePostSchedule() {
    const bool exists = wxFileExists(kPrePostScheduleFileName);
    for (const wxString& line : PrePostScheduleLogLines(
             exists, exists ? ReadTextLines(kPrePostScheduleFileName) : std::nullopt)) {
        WriteAgentLog(line);
    }
}

void LogLines(const StateDisplay& display) {
    for (const wxString& line : display.logLines) {
        WriteAgentLog(line);
    }
}

}  // namespace

void MainGui::GetMainState() {
    WriteAgentLog("AGENT: GET_MAINSTATE");
    ZQSDB_DBHANDLE database = state_.database;
    MainStateInput input;
    if (database == nullptr) {
        input.stateResult = ZQSDB_ERR_INVALID_HANDLE;
        input.configResult = ZQSDB_ERR_INVALID_HANDLE;
    } else {
        input.stateResult = ZQSDB_getstate(database, &input.state, &input.bsi, &input.cib);
        input.configResult = ZQSDB_getconfig(database, &input.config);
    }
    if (input.stateResult == 0 && input.configResult == 0) {
        LogPrePostSchedule();
    }
    input.scheduleExists = wxFileExists(kScheduleFileName);
    input.badSectorWarningOff = wxFileExists(kBadSectorWarningOffFile);
    MainStateOutcome outcome = ChooseMainState(input);
    switch (outcome.action) {
        case MainStateAction::InitializationError:
        case MainStateAction::NotProtected:
            ShowStateDisplay(outcome.display);
            break;
        case MainStateAction::FollowBackup:
            LogLines(outcome.display);
            StartWorkerThread(WorkerKind::Bsi);
            break;
        case MainStateAction::FollowProtection:
            LogLines(outcome.display);
            StartWorkerThread(WorkerKind::Cib);
            break;
        case MainStateAction::ShowSchedule: {
            LogLines(outcome.display);
            ScheduleReading reading = ReadScheduleCfg(kScheduleFileName, MachineNow(), UiLanguage);
            // A file that could not be read leaves the last schedule read.
            if (reading.valid) {
                state_.schedule = ScheduleSeen{reading.dateText, reading.type, reading.lapsed};
            }
            ShowStateDisplay(ScheduleStateDisplay(reading));
            break;
        }
        case MainStateAction::KeepWindow:
            LogLines(outcome.display);
            break;
    }
}

void MainGui::OnCibState(wxCommandEvent& event) {
    // A refresh of a ThreadCIB that ended or is ending (queued before the
    // stop) draws nothing: a final display and its notice come once.
    if (!IsCurrentCibRun(event.GetId())) {
        return;
    }
    ZQSDB_DBHANDLE database = state_.database;
    if (database == nullptr) {
        return;
    }
    ProtectionInput input;
    input.paused = ZQSDB_getprivate(database, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, nullptr) == 0;
    input.stateResult = ZQSDB_getstate(database, &input.state, &input.bsi, &input.cib);
    input.cancelRequested = state_.cibCancelRequested != 0;
    input.secondsSinceLastSync =
        SecondsSinceLastSync(ZQSDB_FTasSec(nullptr, nullptr), input.cib.lastsyncsec);
    input.badSectorWarningOff = wxFileExists(kBadSectorWarningOffFile);
    ProtectionOutcome outcome = ChooseProtectionDisplay(input);
    if (outcome.choice == ProtectionChoice::Unchanged) {
        return;
    }
    if (outcome.final) {
        state_.cibCancelRequested = 0;
    }
    ShowStateDisplay(outcome.display);
    if (outcome.final) {
        WriteAgentLog("AGENT: CIB_THREAD_TERMINATE");
        StopCibThread();
    }
}

}  // namespace kvagent
