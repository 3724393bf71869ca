// The backup progress displays and the in-progress text with its gauge.
#include <gtest/gtest.h>

#include "agent_state_test_support.h"
#include "backup_progress_display.h"

namespace {

using agent_state_test::SetText;
using agent_state_test::Since1601;
using kvagent::BackupEvent;
using kvagent::BackupProgressStep;
using kvagent::BackupRows;

// Every case here derives its fixture from agent_state_test::UtcZone; the expected "Backup Date"
// texts assume kDec13At0930, turned into a count by Since1601, prints as 13 Dec 2026, 09:30.
class AgentStateBackup : public agent_state_test::UtcZone {};

// The percent and the data share one line; the gauge never goes past 100
// while the text keeps the row's number; the sectors are counted in double.
TEST_F(AgentStateBackup, InProgressDetailAndGauge) {
    // One in-progress row: percent and sectors go into the row's percent and bytes fields, gauge
    // is the value the gauge must show, and lastLines is the detail text's last line.
    struct Case {
        UINT32 percent;
        UINT64 sectors;
        UINT32 type;
        int gauge;
        const char* lastLines;
    };
    // The data size counts 512-byte sectors: 2048 sectors are 2048 × 512 = 1048576 bytes, printed
    // as 1.00 MiB. With a percent of 150, the text still says 150% while the gauge stops at 100.
    const Case cases[] = {
        {37, 2048, 1, 37, "Percent Done: 37%        Data: 1.00 MiB"},
        {100, 0, 2, 100, "Percent Done: 100%        Data: 0.00 B"},
        {150, 2048, 1, 100, "Percent Done: 150%        Data: 1.00 MiB"},
        // 2^56 sectors are 2^65 bytes: a 64-bit product would wrap to 0.
        {1, 1ull << 56, 1, 1, "Percent Done: 1%        Data: 33554432.00 TiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastLines);
        BackupRows rows;
        // The state is set to ZQSDB_STATEBSI_INPROG so that BackupProgressStep builds the
        // in-progress detail; lastsnapsec supplies the date line.
        rows.bsi.state = ZQSDB_STATEBSI_INPROG;
        rows.bsi.bsitype = c.type;
        rows.bsi.percent = c.percent;
        rows.bsi.bytes = c.sectors;
        rows.bsi.lastsnapsec = Since1601(agent_state_test::kDec13At0930);
        // Elapsed and remaining times are stored as text, and the detail must repeat them word for
        // word.
        SetText(rows.bsi.elapsed, "00:10:00");
        SetText(rows.bsi.eta, "00:05:00");
        // The step is built only from the rows. A step that is not unchanged must carry a display.
        kvagent::BackupStep step = BackupProgressStep(rows);
        ASSERT_FALSE(step.unchanged);
        EXPECT_FALSE(step.final);
        // Type 1 reads as a one-time backup; every other type used in these cases (2) reads as
        // continuous protection.
        wxString type = c.type == 1 ? "Backup Type: One Time Backup"
                                    : "Backup Type: Continuous Protection Backup";
        // The detail runs in this order: date, then type, a blank line, elapsed and remaining
        // times, a blank line, then percent and data together on one line.
        EXPECT_EQ(*step.display.detail, "Backup Date: 13 Dec 2026, 09:30\n" + type +
                                            "\n\nElapsed Time: 00:10:00\nRemaining Time: "
                                            "00:05:00\n\n" +
                                            c.lastLines);
        ASSERT_TRUE(step.display.gauge.has_value());
        // The gauge holds the percent clamped to 100, so the 150% row expects 100.
        EXPECT_EQ(step.display.gauge->value, c.gauge);
        EXPECT_EQ(step.blinkTooltip, "Korvane Agent\nBackup in progress");
        EXPECT_EQ(step.display.actionMode, kvagent::ActionMode::CancelBackup);
    }
}

// Each stage of the row and its display: the final ones end the thread with
// their notice and events.
TEST_F(AgentStateBackup, DisplayByStage) {
    using kvagent::BalloonIcon;
    using kvagent::TrayIconIndex;
    // In each row, unchanged means the step has no header, and final means the stage ends the
    // thread. firstLog is the first log line expected, and icon and notice are the tray and
    // balloon icons; nullopt means no tray or balloon part.
    struct Case {
        const char* name;
        UINT32 state;
        UINT32 type;
        UINT32 readerr;
        bool warningOff;
        bool unchanged;
        bool final;
        const char* title;
        const char* firstLog;  // nullptr: none
        std::optional<TrayIconIndex> icon;
        std::optional<BalloonIcon> notice;
        std::vector<BackupEvent> events;
    };
    const std::vector<BackupEvent> reshow = {BackupEvent::ReshowBalloon};
    const std::vector<BackupEvent> reshowRestart = {BackupEvent::ReshowBalloon,
                                                    BackupEvent::RestartBalloonTimer};
    // The states: 0 and 6 leave the display unchanged, 1 is initializing, 2 in progress, 3
    // cancelling, 4 ended, 5 failed. At state 4 the type decides the outcome: 3 cancelled, 1
    // one-time, 2 protection, 0 an error. With readerr set, a one-time backup shows the Alert
    // balloon and restarts its timer, unless the warning is turned off.
    const Case cases[] = {
        {"no stage", 0, 1, 0, false, true, false, "", nullptr, {}, {}, {}},
        {"unknown stage", 6, 1, 0, false, true, false, "", nullptr, {}, {}, {}},
        {"initializing",
         1,
         1,
         0,
         false,
         false,
         false,
         "Initializing Backup...",
         nullptr,
         {},
         {},
         {}},
        {"in progress",
         2,
         1,
         0,
         false,
         false,
         false,
         "Backup in Progress...",
         nullptr,
         TrayIconIndex::Sync,
         {},
         {}},
        {"cancelling",
         3,
         1,
         0,
         false,
         false,
         false,
         "Cancelling Backup...",
         nullptr,
         TrayIconIndex::Sync,
         {},
         {}},
        {"cancelled", 4, 3, 0, false, false, true, "System not Protected",
         "AGENT: BSI_THREAD_BSI_CANCELLED", TrayIconIndex::Inactive, BalloonIcon::Inactive, reshow},
        {"one-time completed", 4, 1, 0, false, false, true, "System not Protected",
         "AGENT: BSI_THREAD_BSISTATIC_COMPLETED", TrayIconIndex::Inactive, BalloonIcon::Active,
         reshow},
        {"one-time completed, bad sectors", 4, 1, 1, false, false, true, "System not Protected",
         "AGENT: BSI_THREAD_BSISTATIC_COMPLETED", TrayIconIndex::Inactive, BalloonIcon::Alert,
         reshowRestart},
        {"one-time completed, bad sectors turned off", 4, 1, 1, true, false, true,
         "System not Protected", "AGENT: BSI_THREAD_BSISTATIC_COMPLETED", TrayIconIndex::Inactive,
         BalloonIcon::Active, reshow},
        {"protection backup completed",
         4,
         2,
         0,
         false,
         false,
         true,
         "System Protected",
         "AGENT: BSI_THREAD_BSIPROTECT_COMPLETED",
         TrayIconIndex::Active,
         BalloonIcon::Active,
         {BackupEvent::ReshowBalloon, BackupEvent::StartProtection}},
        {"failed", 5, 2, 0, false, false, true, "System not Protected",
         "AGENT: BSI_THREAD_BSI_ERROR", TrayIconIndex::Inactive, BalloonIcon::Inactive,
         reshowRestart},
        {"completed with no known type", 4, 0, 0, false, false, true, "System not Protected",
         "AGENT: BSI_THREAD_BSI_ERROR", TrayIconIndex::Inactive, BalloonIcon::Inactive,
         reshowRestart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRows rows;
        rows.bsi.state = c.state;
        rows.bsi.bsitype = c.type;
        rows.state.readerr = c.readerr;
        rows.badSectorWarningOff = c.warningOff;
        kvagent::BackupStep step = BackupProgressStep(rows);
        EXPECT_EQ(step.unchanged, c.unchanged);
        EXPECT_EQ(step.final, c.final);
        EXPECT_EQ(step.events, c.events);
        // An unchanged step holds no header, so the remaining checks do not apply to it.
        if (c.unchanged) {
            EXPECT_FALSE(step.display.header.has_value());
            continue;
        }
        EXPECT_EQ(step.display.header->title, c.title);
        if (c.firstLog == nullptr) {
            EXPECT_TRUE(step.display.logLines.empty());
        } else {
            ASSERT_FALSE(step.display.logLines.empty());
            EXPECT_EQ(step.display.logLines.front(), c.firstLog);
        }
        EXPECT_EQ(step.display.tray.has_value(), c.icon.has_value());
        if (c.icon) {
            EXPECT_EQ(step.display.tray->icon, *c.icon);
        }
        EXPECT_EQ(step.display.balloon.has_value(), c.notice.has_value());
        if (c.notice) {
            EXPECT_EQ(step.display.balloon->icon, *c.notice);
        }
        // Only final stages carry the menu links' enabled state.
        EXPECT_EQ(step.display.menuLinksEnabled.has_value(), c.final);
    }
}

// Each final state's detail starts with the date line. Cancelling shows two blank lines, and a
// failure adds two newlines after its status.
TEST_F(AgentStateBackup, FinalDetails) {
    const std::uint64_t snap = Since1601(agent_state_test::kDec13At0930);
    struct Case {
        UINT32 state;
        UINT32 type;
        const char* detail;
    };
    const Case cases[] = {
        {3, 1, "Backup Date: 13 Dec 2026, 09:30\n\n\nCancelling Backup, please wait..."},
        {4, 3, "Backup Date: 13 Dec 2026, 09:30\nStatus: Backup Cancelled"},
        {4, 1,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: One Time Backup\n"
         "Status: Backup Completed"},
        {4, 2,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: Continuous Protection Backup\n"
         "Status: Backup Completed"},
        {5, 2,
         "Backup Date: 13 Dec 2026, 09:30\nBackup Type: Continuous Protection Backup\n"
         "Status: Creating Backup Failed\n\n"},
    };
    for (const Case& c : cases) {
        BackupRows rows;
        rows.bsi.state = c.state;
        rows.bsi.bsitype = c.type;
        rows.bsi.lastsnapsec = snap;
        kvagent::BackupStep step = BackupProgressStep(rows);
        // Only the start of the detail is checked, so any text after the status line is left free.
        EXPECT_TRUE(step.display.detail->StartsWith(c.detail)) << *step.display.detail;
    }
}

// BackupStartStep takes no rows. Its display shows the Sync tray icon and balloon and a zeroed
// gauge, hides the action link while setting it to CancelBackup, and dims the options link.
TEST_F(AgentStateBackup, StartDisplay) {
    kvagent::BackupStep step = kvagent::BackupStartStep();
    EXPECT_EQ(step.display.tray->icon, kvagent::TrayIconIndex::Sync);
    EXPECT_EQ(step.blinkTooltip, "Korvane Agent\nInitializing Backup");
    EXPECT_EQ(step.display.gauge, (kvagent::GaugeDisplay{true, true, 0}));
    EXPECT_FALSE(step.display.actionLink->shown);
    EXPECT_EQ(step.display.actionMode, kvagent::ActionMode::CancelBackup);
    EXPECT_TRUE(step.dimOptionsLink);
    EXPECT_EQ(step.display.balloon->icon, kvagent::BalloonIcon::Sync);
    EXPECT_EQ(step.events, std::vector<BackupEvent>{BackupEvent::ReshowBalloon});
    EXPECT_FALSE(step.final);
}

}  // namespace
