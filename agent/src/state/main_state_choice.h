// The main window's decision of what state the machine is in: a backup or
// protection to follow, a schedule to show, one of the not-protected
// displays, or the initialization error when the rows cannot be read.
#pragma once

#include <kvStateDb.h>

#include "state_display.h"

namespace kvagent {

struct MainStateInput {
    // Results of the two reads (0 when the rows were read).
    DWORD stateResult = 0;
    DWORD configResult = 0;
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    DbConfigRow config{};
    bool scheduleExists = false;
    // The operator's marker BSectWarnOff is present.
    bool badSectorWarningOff = false;
};

enum class MainStateAction {
    InitializationError,  // the display below, result 1
    FollowBackup,         // start the backup progress thread
    FollowProtection,     // start the protection refresher
    ShowSchedule,         // the schedule display takes over
    NotProtected,         // the display below
    KeepWindow,           // nothing changes
};

struct MainStateOutcome {
    MainStateAction action = MainStateAction::KeepWindow;
    // The log lines of the choice and, for the two displays, the display.
    StateDisplay display;
    // GetMainState's result: 1 when the rows could not be read.
    DWORD result = 0;
};

// Everything after the reads (and the pre/post schedule's log lines, which
// change nothing here).
MainStateOutcome ChooseMainState(const MainStateInput& input);

}  // namespace kvagent
