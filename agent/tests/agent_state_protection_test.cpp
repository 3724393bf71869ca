// The protection display's choice at each refresh and the age of the last
// sync.
#include <gtest/gtest.h>

#include <limits>

#include "agent_state_test_support.h"
#include "protection_display.h"

namespace {

using agent_state_test::Since1601;
using kvagent::ChooseProtectionDisplay;
using kvagent::ProtectionChoice;
using kvagent::ProtectionInput;
using kvagent::SecondsSinceLastSync;

// Checks how the protection display is chosen from the agent's reading of the protection state. It
// covers the age of the last sync, the choice and finality for each mix of pause, read result,
// state and cancel request, and the tray, header, links and detail text of each display. It also
// covers the log lines and notices of the final and bad-sector displays, and the display shown
// before the first refresh. Each test fills only the ProtectionInput fields it varies, calls
// ChooseProtectionDisplay and compares parts of the result. The expected date texts assume the
// fixture's UtcZone base from the shared test support.
class AgentStateProtection : public agent_state_test::UtcZone {};

TEST_F(AgentStateProtection, AgeOfTheLastSync) {
    // The kDec13At0930 instant converted by Since1601 into the counter the sync stamps use, so the
    // rows below can write stamps as offsets from it.
    const std::uint64_t clock = Since1601(agent_state_test::kDec13At0930);
    // A stamp of 0 means never synced and gives age 0 rather than the whole clock, so a system
    // that never synced is not shown as having an old sync.
    EXPECT_EQ(SecondsSinceLastSync(clock, 0), 0u);
    // 86399 is one second short of a day; the choice test uses this value and 86400 as the two
    // sides of the old-sync boundary.
    EXPECT_EQ(SecondsSinceLastSync(clock, clock - 86399), 86399u);
    // Stamped after the clock: negative when compared as signed.
    EXPECT_EQ(static_cast<std::int64_t>(SecondsSinceLastSync(clock, clock + 60)), -60);
}

TEST_F(AgentStateProtection, ChoiceByStateAgeAndRequests) {
    const std::uint64_t clock = Since1601(agent_state_test::kDec13At0930);
    struct Case {
        const char* name;
        bool paused;
        DWORD readResult;
        UINT32 cibState;
        bool cancelRequested;
        std::uint64_t lastSync;
        ProtectionChoice choice;
        // Whether the outcome is marked final; in this table only the cancelled and failed rows
        // expect true.
        bool final;
    };
    // Read as rules: an age of 86,400 s gives ProtectedOldSync and 86,399 does not. A future stamp
    // counts as fresh. A cancel request keeps the display Unchanged while the state is still 1 or
    // 2. Paused wins over any state, even over a failed read. A failed read, state 0 and state 6
    // all leave the display Unchanged.
    const Case cases[] = {
        {"never synced", false, 0, 1, false, 0, ProtectionChoice::Protected, false},
        {"synced 86,399 s ago", false, 0, 1, false, clock - 86399, ProtectionChoice::Protected,
         false},
        {"synced 86,400 s ago", false, 0, 1, false, clock - 86400,
         ProtectionChoice::ProtectedOldSync, false},
        {"sync stamped in the future", false, 0, 1, false, clock + 3600,
         ProtectionChoice::Protected, false},
        {"sync running", false, 0, 2, false, clock - 90000, ProtectionChoice::Synchronizing, false},
        {"cancel asked, still active", false, 0, 1, true, 0, ProtectionChoice::Unchanged, false},
        {"cancel asked, sync running", false, 0, 2, true, 0, ProtectionChoice::Unchanged, false},
        {"cancelling", false, 0, 3, true, 0, ProtectionChoice::Cancelling, false},
        {"cancelled", false, 0, 4, true, 0, ProtectionChoice::Cancelled, true},
        {"failed", false, 0, 5, false, 0, ProtectionChoice::Failed, true},
        {"paused wins over failed", true, 0, 5, true, 0, ProtectionChoice::Paused, false},
        {"paused with a failed read", true, ZQSDB_ERR_INVALID_HANDLE, 0, false, 0,
         ProtectionChoice::Paused, false},
        {"failed read", false, ZQSDB_ERR_INVALID_HANDLE, 5, false, 0, ProtectionChoice::Unchanged,
         false},
        {"no protection state", false, 0, 0, false, 0, ProtectionChoice::Unchanged, false},
        {"state beyond failed", false, 0, 6, false, 0, ProtectionChoice::Unchanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default-constructed, so every field not set below (error codes, bsi, readerr, warning
        // marker) keeps its default for all rows.
        ProtectionInput input;
        input.paused = c.paused;
        input.stateResult = c.readResult;
        input.cib.state = c.cibState;
        input.cib.lastsyncsec = c.lastSync;
        input.cancelRequested = c.cancelRequested;
        // Computed the same way as in the first test. For the future-stamp row the unsigned result
        // wraps to what reads as -3600 when signed, yet that row expects Protected, not
        // ProtectedOldSync.
        input.secondsSinceLastSync = SecondsSinceLastSync(clock, c.lastSync);
        kvagent::ProtectionOutcome outcome = ChooseProtectionDisplay(input);
        EXPECT_EQ(outcome.choice, c.choice);
        EXPECT_EQ(outcome.final, c.final);
        // A tray part is present exactly when the choice is not Unchanged; Unchanged leaves the
        // current display as it is.
        EXPECT_EQ(outcome.display.tray.has_value(), c.choice != ProtectionChoice::Unchanged);
    }
}

// What each display shows: icon, subtitle, the action link and the one
// usable sync link (Resume, only while paused).
TEST_F(AgentStateProtection, DisplaysHeadersAndLinks) {
    using kvagent::ActionMode;
    using kvagent::TrayIconIndex;
    struct Case {
        bool paused;
        UINT32 cibState;
        // Given directly as seconds since the last sync rather than derived from a stamp, so 86400
        // lands on the old-sync side of the boundary.
        std::uint64_t age;
        TrayIconIndex icon;
        const char* subtitle;
        const char* actionLabel;
        bool actionEnabled;
        ActionMode mode;
        bool resumeEnabled;
    };
    const Case cases[] = {
        {true, 1, 0, TrayIconIndex::Pause, "Synchronizing data paused", "", false, ActionMode::None,
         true},
        {false, 1, 0, TrayIconIndex::Active, "", "Cancel Protection", true,
         ActionMode::CancelProtection, false},
        {false, 1, 86400, TrayIconIndex::Alert, "Last sync is more than 24 hours ago",
         "Cancel Protection", true, ActionMode::CancelProtection, false},
        {false, 2, 0, TrayIconIndex::SyncBlink, "Synchronizing Data", "Synchronizing Data...",
         false, ActionMode::None, false},
        {false, 3, 0, TrayIconIndex::Server, "", "Cancelling Protection...", false,
         ActionMode::None, false},
        {false, 4, 0, TrayIconIndex::Inactive, "Please create a new backup", "Create Backup", true,
         ActionMode::CreateBackup, false},
        {false, 5, 0, TrayIconIndex::Inactive, "Please create a new backup", "Create Backup", true,
         ActionMode::CreateBackup, false},
    };
    // stateResult and cancelRequested keep their defaults here, so no row takes the failed-read or
    // cancel-pending path, and every row yields a display with all its parts filled.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.paused << " " << c.cibState << " " << c.age);
        ProtectionInput input;
        input.paused = c.paused;
        input.cib.state = c.cibState;
        input.secondsSinceLastSync = c.age;
        kvagent::StateDisplay display = ChooseProtectionDisplay(input).display;
        // These optionals are dereferenced without a has_value check, which relies on every row's
        // choice filling the tray, header and links.
        EXPECT_EQ(display.tray->icon, c.icon);
        EXPECT_EQ(display.header->subtitle, c.subtitle);
        EXPECT_EQ(display.actionLink->label, c.actionLabel);
        EXPECT_EQ(display.actionLink->enabled, c.actionEnabled);
        EXPECT_EQ(display.actionMode, c.mode);
        // The pause link is disabled in every row; only the resume link changes, and only the
        // paused row enables it.
        EXPECT_FALSE(display.pauseSyncLink->enabled);
        EXPECT_EQ(display.resumeSyncLink->enabled, c.resumeEnabled);
        EXPECT_FALSE(display.deleteScheduleLink->shown);
        EXPECT_FALSE(display.gauge->shown);
    }
}

TEST_F(AgentStateProtection, Details) {
    const std::uint64_t snap = Since1601(agent_state_test::kDec13At0930);
    // Two hours after the snapshot, which is why the expected Last Sync reads 11:30 against a
    // Backup Date of 09:30.
    const std::uint64_t sync = snap + 7200;
    const wxString dates = "Backup Date: 13 Dec 2026, 09:30\nLast Sync: 13 Dec 2026, 11:30\n";
    const wxString type = "Backup Type: Continuous Protection Backup\n";
    const wxString netText =
        "Network connection failure. Synchronization will resume when there is connectivity.";
    struct Case {
        bool paused;
        UINT32 cibState;
        UINT32 errcode1;
        wxString detail;
    };
    // errcode1 153 adds the network text only for state 1 and state 5. State 2 with the same code
    // shows none. Paused at state 5 shows Active with the paused note instead of the failure.
    const Case cases[] = {
        {true, 5, 153,
         dates + type + "Status: Continuous Protection Active\n\nSynchronizing Data Paused"},
        {false, 1, 0, dates + type + "Status: Continuous Protection Active"},
        {false, 1, 153, dates + type + "Status: Continuous Protection Active\n\n" + netText},
        {false, 2, 153, dates + type + "Status: Synchronizing Data"},
        {false, 3, 0, dates + type + "Status: Cancelling Protection"},
        {false, 4, 0, dates + type + "Status: Continuous Protection Cancelled"},
        // The failed display puts the type before the last sync.
        {false, 5, 153,
         "Backup Date: 13 Dec 2026, 09:30\n" + type +
             "Last Sync: 13 Dec 2026, 11:30\nStatus: Continuous Protection Failed\n\n" + netText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        ProtectionInput input;
        input.paused = c.paused;
        input.cib.state = c.cibState;
        // Only the state and error code vary; the snapshot and sync stamps are the same for every
        // row.
        input.cib.errcode1 = c.errcode1;
        input.bsi.lastsnapsec = snap;
        input.cib.lastsyncsec = sync;
        kvagent::StateDisplay display = ChooseProtectionDisplay(input).display;
        EXPECT_EQ(display.detail, c.detail);
    }
}

TEST_F(AgentStateProtection, FinalDisplaysLogAndNotify) {
    struct Case {
        UINT32 cibState;
        std::vector<wxString> lines;
        const char* message;
        kvagent::BalloonTimerAction timer;
    };
    const Case cases[] = {
        {4,
         {"AGENT: CIB_THREAD_CIB_CANCELLED"},
         "Continuous Protection Cancelled.\n\nClick this message box for details.",
         kvagent::BalloonTimerAction::Keep},
        {5,
         {"AGENT: CIB_THREAD_CIB_ERROR", "AGENT: CIB_ERRCODE1 - KVWERR_SOFT_CIB_NET",
          "AGENT: CIB_ERRCODE2 - 5"},
         "Continuous Protection Failed.\n\nClick this message box for details.",
         kvagent::BalloonTimerAction::Restart},
    };
    for (const Case& c : cases) {
        ProtectionInput input;
        input.cib.state = c.cibState;
        // Both error codes are set for both rows, but only the failed row logs them; 153 is logged
        // by its name KVWERR_SOFT_CIB_NET, and 5 as the bare number.
        input.cib.errcode1 = 153;
        input.cib.errcode2 = 5;
        kvagent::StateDisplay display = ChooseProtectionDisplay(input).display;
        EXPECT_EQ(display.logLines, c.lines);
        ASSERT_TRUE(display.balloon.has_value());
        EXPECT_EQ(display.balloon->title, "Korvane Agent: System not Protected");
        EXPECT_EQ(display.balloon->message, c.message);
        EXPECT_EQ(display.balloon->icon, kvagent::BalloonIcon::Inactive);
        // The cancelled display keeps the notice timer running as it is, while the failed one
        // restarts it.
        EXPECT_EQ(display.balloonTimer, c.timer);
        // The final displays leave the bad-sector link unset rather than present and hidden.
        EXPECT_FALSE(display.badSectorLink.has_value());
    }
}

// Unreadable sectors during protection: the notice at every refresh unless
// the operator's marker is there; the paused display never offers it.
TEST_F(AgentStateProtection, BadSectorRuleAtEveryRefresh) {
    struct Case {
        UINT32 cibState;
        bool paused;
        UINT32 readerr;
        bool warningOff;
        bool linkShown;
        bool notice;
        std::vector<wxString> lines;
    };
    // A nonzero readerr at state 1 or 2 logs the bad sector and shows both link and notice. With
    // the operator's marker it still logs, adds BSECT_WARN_OFF, and hides link and notice. A zero
    // readerr, or a paused system, logs nothing.
    const Case cases[] = {
        {1, false, 1, false, true, true, {"AGENT: CIB_THREAD_CIB_BAD_SECTOR"}},
        {2, false, 1, false, true, true, {"AGENT: CIB_THREAD_CIB_BAD_SECTOR"}},
        {1,
         false,
         1,
         true,
         false,
         false,
         {"AGENT: CIB_THREAD_CIB_BAD_SECTOR", "AGENT: BSECT_WARN_OFF"}},
        {1, false, 0, false, false, false, {}},
        {1, true, 1, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cibState << c.paused << c.readerr << c.warningOff);
        ProtectionInput input;
        input.paused = c.paused;
        input.cib.state = c.cibState;
        input.state.readerr = c.readerr;
        input.badSectorWarningOff = c.warningOff;
        kvagent::StateDisplay display = ChooseProtectionDisplay(input).display;
        EXPECT_EQ(display.logLines, c.lines);
        // badSectorLink is dereferenced in every row, so the refresh displays here always carry
        // it, shown or not; the link is enabled exactly when shown.
        EXPECT_EQ(display.badSectorLink->shown, c.linkShown);
        EXPECT_EQ(display.badSectorLink->enabled, c.linkShown);
        EXPECT_EQ(display.balloon.has_value(), c.notice);
        if (c.notice) {
            EXPECT_EQ(display.balloon->title, "Korvane Agent: Bad Sector Detected");
            EXPECT_EQ(display.balloon->icon, kvagent::BalloonIcon::Alert);
            EXPECT_EQ(display.balloonTimer, kvagent::BalloonTimerAction::Restart);
        }
    }
}

// The refresher's first display says protection is active even when the
// service paused the syncs; the pause shows from the first refresh on. It
// offers the menu links, which the refreshes leave as they are.
TEST_F(AgentStateProtection, StartDisplayIsActive) {
    // Value-initialized rows, so the last sync stamp stays 0 and is shown as "--".
    DbBsiRow bsi{};
    DbCibRow cib{};
    bsi.lastsnapsec = Since1601(agent_state_test::kDec13At0930);
    // An error state is set to show that the start display ignores the state and still reports
    // protection as active.
    cib.state = ZQSDB_STATECIB_ERROR;
    kvagent::StateDisplay display = kvagent::ProtectionStartDisplay(bsi, cib);
    EXPECT_EQ(display.tray->icon, kvagent::TrayIconIndex::Active);
    EXPECT_EQ(display.header->title, "System Protected");
    EXPECT_EQ(display.detail,
              "Backup Date: 13 Dec 2026, 09:30\nLast Sync: --\n"
              "Backup Type: Continuous Protection Backup\nStatus: Continuous Protection Active");
    EXPECT_EQ(display.actionMode, kvagent::ActionMode::CancelProtection);
    EXPECT_FALSE(display.resumeSyncLink->enabled);
    EXPECT_EQ(display.menuLinksEnabled, true);
    EXPECT_FALSE(display.balloon.has_value());
}

}  // namespace
