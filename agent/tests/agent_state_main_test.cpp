// The main state choice: which rows lead to which display, in the order the
// tests are made, and what the initialization error shows.
#include <gtest/gtest.h>

#include "agent_state_test_support.h"
#include "main_state_choice.h"
#include "status_texts.h"

namespace {

using agent_state_test::SetText;
using agent_state_test::Since1601;
using kvagent::ActionMode;
using kvagent::ChooseMainState;
using kvagent::MainStateAction;
using kvagent::MainStateInput;

// Builds an input with client, server and disk all set, so each case starts configured and differs
// only in the fields it changes; every other field keeps the value MainStateInput's default
// construction gives it.
MainStateInput Configured() {
    MainStateInput input;
    SetText(input.config.client, "pc-1");
    SetText(input.config.server, "10.0.0.5");
    SetText(input.config.disk, "1");
    return input;
}

// Shares agent_state_test::UtcZone's setup and teardown for every test below and adds no state of
// its own.
class AgentStateMain : public agent_state_test::UtcZone {};

// The first test that holds chooses; the later ones are not looked at.
TEST_F(AgentStateMain, ChoiceFollowsTheTestsInOrder) {
    // One row per case: the manager state, which configured field to blank, whether a schedule
    // exists, the backup and protection row values, and then the expected action, last log line
    // and, for not-protected results only, the action mode.
    struct Case {
        const char* name;
        UINT32 manager;
        const char* unsetField;  // "client", "server", "disk" or nullptr
        bool schedule;
        UINT32 bsiState;
        UINT32 bsiType;
        UINT32 cibState;
        MainStateAction action;
        const char* lastLog;  // nullptr: only the manager line
        ActionMode mode;
    };
    // The order shows which test wins. "protection runs" has its disk blanked and still follows
    // protection, so the manager check comes before the configuration check. "disk unset, schedule
    // present" has manager 0 and a schedule, yet gives NotProtected with Configure, so the
    // configuration check comes before the schedule.
    const Case cases[] = {
        {"backup runs", 2, nullptr, true, 5, 1, 5, MainStateAction::FollowBackup,
         "AGENT: MAINSTATE_BSI_ACTIVE", ActionMode::None},
        {"protection runs", 1, "disk", true, 0, 0, 0, MainStateAction::FollowProtection,
         "AGENT: MAINSTATE_CIB_ACTIVE", ActionMode::None},
        {"unknown manager state", 5, nullptr, false, 0, 0, 0, MainStateAction::KeepWindow, nullptr,
         ActionMode::None},
        {"disk unset, schedule present", 0, "disk", true, 5, 1, 0, MainStateAction::NotProtected,
         "AGENT: AGENT_NOT_CONFIGURED", ActionMode::Configure},
        {"client unset", 0, "client", false, 0, 0, 0, MainStateAction::NotProtected,
         "AGENT: AGENT_NOT_CONFIGURED", ActionMode::Configure},
        {"server unset", 0, "server", false, 4, 1, 0, MainStateAction::NotProtected,
         "AGENT: AGENT_NOT_CONFIGURED", ActionMode::Configure},
        {"schedule before a failed backup", 0, nullptr, true, 5, 1, 0,
         MainStateAction::ShowSchedule, "AGENT: MAINSTATE_NOSTATE", ActionMode::None},
        {"never backed up", 0, nullptr, false, 0, 0, 0, MainStateAction::NotProtected,
         "AGENT: BSICIB_NOSTATE", ActionMode::CreateBackup},
        {"protection failure before backup failure", 0, nullptr, false, 5, 1, 5,
         MainStateAction::NotProtected, "AGENT: CIB_ERRCODE2 - 0", ActionMode::CreateBackup},
        {"protection cancelled whatever the backup", 0, nullptr, false, 5, 3, 4,
         MainStateAction::NotProtected, "AGENT: CIB_STATE_CANCEL", ActionMode::CreateBackup},
        {"backup failed", 0, nullptr, false, 5, 1, 0, MainStateAction::NotProtected,
         "AGENT: BSI_ERRCODE2 - 0", ActionMode::CreateBackup},
        {"backup cancelled", 0, nullptr, false, 4, 3, 0, MainStateAction::NotProtected,
         "AGENT: BSI_STATE_CANCELLED", ActionMode::CreateBackup},
        {"one-time backup completed", 0, nullptr, false, 4, 1, 0, MainStateAction::NotProtected,
         "AGENT: BSI_STATE_STATIC", ActionMode::CreateBackup},
        {"protection backup completed, no protection", 0, nullptr, false, 4, 2, 0,
         MainStateAction::KeepWindow, "AGENT: MAINSTATE_NOSTATE", ActionMode::None},
        {"backup still running by its row", 0, nullptr, false, 2, 1, 0, MainStateAction::KeepWindow,
         "AGENT: MAINSTATE_NOSTATE", ActionMode::None},
    };
    // Each case starts from a fresh configured input, so a field blanked in one case does not
    // carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainStateInput input = Configured();
        input.state.state = c.manager;
        // Blanking writes "QM", which the AgentLabels test shows reads as Not Configured. A null
        // field name leaves all three fields set, and any name other than "client" or "server"
        // blanks the disk.
        if (c.unsetField != nullptr) {
            std::string field = c.unsetField;
            SetText(field == "client"   ? input.config.client
                    : field == "server" ? input.config.server
                                        : input.config.disk,
                    "QM");
        }
        input.scheduleExists = c.schedule;
        input.bsi.state = c.bsiState;
        input.bsi.bsitype = c.bsiType;
        input.cib.state = c.cibState;
        kvagent::MainStateOutcome outcome = ChooseMainState(input);
        EXPECT_EQ(outcome.action, c.action);
        // The result stays 0 for every action here; only the initialization error below gives 1.
        EXPECT_EQ(outcome.result, 0u);
        // With no expected last line, the log must be empty. Otherwise only its last line is
        // compared, because the lines before it vary by path.
        if (c.lastLog == nullptr) {
            EXPECT_TRUE(outcome.display.logLines.empty());
        } else {
            ASSERT_FALSE(outcome.display.logLines.empty());
            EXPECT_EQ(outcome.display.logLines.back(), c.lastLog);
        }
        // Every not-protected display sets the inactive tray icon and the same balloon title,
        // starts the balloon timer and enables the menu links. Every other action leaves the tray,
        // detail and balloon empty.
        if (c.action == MainStateAction::NotProtected) {
            EXPECT_EQ(outcome.display.actionMode, c.mode);
            ASSERT_TRUE(outcome.display.tray.has_value());
            EXPECT_EQ(outcome.display.tray->icon, kvagent::TrayIconIndex::Inactive);
            ASSERT_TRUE(outcome.display.balloon.has_value());
            EXPECT_EQ(outcome.display.balloon->title, "Korvane Agent: System not Protected");
            EXPECT_EQ(outcome.display.balloonTimer, kvagent::BalloonTimerAction::Start);
            EXPECT_EQ(outcome.display.menuLinksEnabled, true);
        } else {
            EXPECT_FALSE(outcome.display.tray.has_value());
            EXPECT_FALSE(outcome.display.detail.has_value());
            EXPECT_FALSE(outcome.display.balloon.has_value());
        }
    }
}

// The detail of each not-protected display, line by line: the backup date is
// that of a completed protection backup only in the protection displays.
TEST_F(AgentStateMain, NotProtectedDetails) {
    // snap is the backup time as the count Since1601 returns. sync adds 3600, and the expected
    // texts render that one hour later, 09:30 becoming 10:30.
    const std::uint64_t snap = Since1601(agent_state_test::kDec13At0930);
    const std::uint64_t sync = snap + 3600;
    struct Case {
        const char* name;
        UINT32 bsiState;
        UINT32 bsiType;
        UINT32 cibState;
        std::uint64_t lastSync;
        const char* detail;
    };
    // A lastSync of 0 renders as "--". With protection row state 5 over a backup of type 1, the
    // date is empty even though lastsnapsec is set. With type 2 under the same protection display,
    // it shows 09:30. The non-protection displays ("backup cancelled", type 3) show the date as
    // well.
    const Case cases[] = {
        {"never backed up", 0, 0, 0, 0,
         "System is not protected.\n\nClick Backup or the link below."},
        {"protection cancelled after its backup", 4, 2, 4, sync,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: Continuous Protection Backup\n"
         "Last Sync: 13 Dec 2026, 10:30\nStatus: Continuous Protection Cancelled"},
        {"protection cancelled, never synced", 4, 2, 4, 0,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: Continuous Protection Backup\n"
         "Last Sync: --\nStatus: Continuous Protection Cancelled"},
        {"protection failed after a one-time backup: no date", 4, 1, 5, sync,
         "Backup Date: \nBackup Type: Continuous Protection Backup\n"
         "Last Sync: 13 Dec 2026, 10:30\nStatus: Continuous Protection Failed\n\n"
         "Network connection failure. Synchronization will resume when there is "
         "connectivity."},
        {"backup cancelled", 4, 3, 0, 0,
         "Backup Date: 13 Dec 2026, 09:30\nStatus: Backup Cancelled"},
        {"one-time backup completed", 4, 1, 0, 0,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: One Time Backup\n"
         "Status: Backup Completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainStateInput input = Configured();
        input.bsi.state = c.bsiState;
        input.bsi.bsitype = c.bsiType;
        input.bsi.lastsnapsec = snap;
        input.cib.state = c.cibState;
        input.cib.lastsyncsec = c.lastSync;
        // errcode1 153 is set on the protection row in every case. Of these details, only the
        // protection failure adds text for it: the network-connection paragraph.
        input.cib.errcode1 = 153;
        kvagent::MainStateOutcome outcome = ChooseMainState(input);
        ASSERT_TRUE(outcome.display.detail.has_value());
        EXPECT_EQ(*outcome.display.detail, c.detail);
    }
}

// With a backup row of state 5 and type 2 and no protection row, the log holds the no-state line,
// the backup error, and both codes. The first code is rendered by name (153 as
// KVWERR_SOFT_CIB_NET) and the second as its number, 10060.
TEST_F(AgentStateMain, FailedBackupLogsItsCodes) {
    MainStateInput input = Configured();
    input.bsi.state = 5;
    input.bsi.bsitype = 2;
    input.bsi.errcode1 = 153;
    input.bsi.errcode2 = 10060;
    kvagent::MainStateOutcome outcome = ChooseMainState(input);
    const std::vector<wxString> expected = {"AGENT: MAINSTATE_NOSTATE", "AGENT: BSI_STATE_ERROR",
                                            "AGENT: BSI_ERRCODE1 - KVWERR_SOFT_CIB_NET",
                                            "AGENT: BSI_ERRCODE2 - 10060"};
    EXPECT_EQ(outcome.display.logLines, expected);
    ASSERT_TRUE(outcome.display.detail.has_value());
    // Only the prefix up to the blank line is checked; the text after it is left open.
    EXPECT_TRUE(outcome.display.detail->StartsWith(
        "Backup Date: \nBackup Type: Continuous Protection Backup\n"
        "Status: Creating Backup Failed\n\n"));
}

// Bad sectors after a one-time backup: the link unless the operator's marker
// turns the warning off; no notice of its own.
TEST_F(AgentStateMain, OneTimeBackupBadSectorLink) {
    // readerr comes from the state row and the marker from an input flag. In every case the link
    // object is present with its fixed label, and it is enabled and shown together only when
    // readerr is set and the marker is off.
    struct Case {
        UINT32 readerr;
        bool warningOff;
        bool offered;
        std::vector<wxString> extraLines;
    };
    const Case cases[] = {
        {0, false, false, {}},
        {1, false, true, {"AGENT: BSI_STATIC_BAD_SECTOR"}},
        {1, true, false, {"AGENT: BSI_STATIC_BAD_SECTOR", "AGENT: BSECT_WARN_OFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.readerr << c.warningOff);
        MainStateInput input = Configured();
        input.bsi.state = 4;
        input.bsi.bsitype = 1;
        input.state.readerr = c.readerr;
        input.badSectorWarningOff = c.warningOff;
        kvagent::MainStateOutcome outcome = ChooseMainState(input);
        // Each case expects the same two lines first and appends its own extra lines, so the
        // bad-sector lines always follow the static-backup line.
        std::vector<wxString> expected = {"AGENT: MAINSTATE_NOSTATE", "AGENT: BSI_STATE_STATIC"};
        expected.insert(expected.end(), c.extraLines.begin(), c.extraLines.end());
        EXPECT_EQ(outcome.display.logLines, expected);
        ASSERT_TRUE(outcome.display.badSectorLink.has_value());
        EXPECT_EQ(outcome.display.badSectorLink->label, "Bad Sector Warning");
        EXPECT_EQ(outcome.display.badSectorLink->enabled, c.offered);
        EXPECT_EQ(outcome.display.badSectorLink->shown, c.offered);
        // The balloon icon stays Inactive in all three cases, so the bad-sector state brings no
        // notice of its own.
        EXPECT_EQ(outcome.display.balloon->icon, kvagent::BalloonIcon::Inactive);
    }
}

// A failed read: only the failed read's line, the alert, the box, result 1.
TEST_F(AgentStateMain, InitializationErrorNamesTheFailedRead) {
    // Each case fails one of the two reads with ZQSDB_ERR_INVALID_HANDLE and leaves the other at
    // 0.
    struct Case {
        DWORD stateResult;
        DWORD configResult;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {ZQSDB_ERR_INVALID_HANDLE,
         0,
         {"AGENT: GET_MAINSTATE_FAILED", "AGENT: GETSTATE() ErrCode: ZQSDB_ERR_INVALID_HANDLE\n"}},
        {0,
         ZQSDB_ERR_INVALID_HANDLE,
         {"AGENT: GET_MAINSTATE_FAILED", "AGENT: GETCONFIG() ErrCode: ZQSDB_ERR_INVALID_HANDLE\n"}},
    };
    for (const Case& c : cases) {
        MainStateInput input = Configured();
        // The manager state is set to ZQSDB_STATEMAN_BSI, yet the expected action is still
        // InitializationError, so a failed read is checked before the manager state.
        input.state.state = ZQSDB_STATEMAN_BSI;
        input.stateResult = c.stateResult;
        input.configResult = c.configResult;
        kvagent::MainStateOutcome outcome = ChooseMainState(input);
        EXPECT_EQ(outcome.action, MainStateAction::InitializationError);
        EXPECT_EQ(outcome.result, 1u);
        // The error line ends with a line feed after the error's name, unlike the manager line
        // before it.
        EXPECT_EQ(outcome.display.logLines, c.lines);
        const kvagent::StateDisplay& display = outcome.display;
        EXPECT_EQ(display.tray->icon, kvagent::TrayIconIndex::Alert);
        EXPECT_EQ(display.tray->tooltip, "Korvane Agent\nInitialization Error");
        EXPECT_EQ(display.header->title, "Initialization Error");
        EXPECT_EQ(display.menuLinksEnabled, false);
        // No action mode is set while the action link's label is emptied. The alert box text is
        // the same text as the detail.
        EXPECT_FALSE(display.actionMode.has_value());  // kept
        EXPECT_TRUE(display.actionLink->label.empty());
        ASSERT_TRUE(display.alertBox.has_value());
        EXPECT_EQ(display.alertBox->caption, "Korvane Agent: Alert");
        EXPECT_EQ(display.alertBox->text, *display.detail);
        EXPECT_EQ(display.balloon->icon, kvagent::BalloonIcon::Alert);
    }
}

// The initialization error's box carries the warning icon and is answered
// before the notice comes; the other displays' notices come as before.
TEST_F(AgentStateMain, InitializationErrorBoxBeforeItsNotice) {
    using kvagent::DisplayStep;
    struct Case {
        const char* what;
        DWORD stateResult;
        UINT32 bsiState;
        std::vector<DisplayStep> steps;
    };
    // The two step lists differ only in one place: the error path has the alert box where the
    // other has the action mode, between the window and the balloon. So the box comes before the
    // balloon appears.
    const Case cases[] = {
        {"state read failed",
         ZQSDB_ERR_INVALID_HANDLE,
         0,
         {DisplayStep::LogLines, DisplayStep::Tray, DisplayStep::Window, DisplayStep::AlertBox,
          DisplayStep::Balloon, DisplayStep::BalloonTimer}},
        {"never backed up",
         0,
         0,
         {DisplayStep::LogLines, DisplayStep::Tray, DisplayStep::Window, DisplayStep::ActionMode,
          DisplayStep::Balloon, DisplayStep::BalloonTimer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainStateInput input = Configured();
        input.stateResult = c.stateResult;
        input.bsi.state = c.bsiState;
        const kvagent::StateDisplay display = ChooseMainState(input).display;
        EXPECT_EQ(kvagent::DisplayStepsOf(display), c.steps);
        // The style is checked only where a display has a box: the OK button with the warning
        // icon.
        if (display.alertBox) {
            EXPECT_EQ(display.alertBox->style, wxOK | wxICON_WARNING);
        }
    }
}

// Either field still unset: both labels say so.
TEST_F(AgentStateMain, AgentLabels) {
    // Each row holds a stored client and server, then the name and address labels expected for
    // them.
    struct Case {
        const char* client;
        const char* server;
        const char* name;
        const char* address;
    };
    // "QM" in either field turns both labels into Not Configured. Empty text is not treated as
    // unset and passes through as empty labels.
    const Case cases[] = {
        {"pc-1", "10.0.0.5", "pc-1", "10.0.0.5"},
        {"QM", "10.0.0.5", "Not Configured", "Not Configured"},
        {"pc-1", "QM", "Not Configured", "Not Configured"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        // A zeroed row with only client and server set; AgentLabelsOf is given just these two
        // fields.
        DbConfigRow config{};
        SetText(config.client, c.client);
        SetText(config.server, c.server);
        kvagent::AgentLabels labels = kvagent::AgentLabelsOf(config.client, config.server);
        EXPECT_EQ(labels.name, c.name);
        EXPECT_EQ(labels.server, c.address);
    }
}

}  // namespace
