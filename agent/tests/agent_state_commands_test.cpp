// What the main window's commands decide before they act: the refusals of
// the Backup, Settings and Options links, the request and the battery
// warning after the type choice, the display after new settings, what the
// live command's result means, and the bounded wait for ThreadCIB before
// pause and resume start the next one.
#include <gtest/gtest.h>
#include <kvNetLink.h>
#include <wx/defs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_state_test_support.h"
#include "cib_restart_wait.h"
#include "command_checks.h"
#include "live_snapshot.h"

namespace {

using agent_state_test::SetText;
using kvagent::CommandRefusal;

const char* const kInformation = "Korvane Agent: Information";
const char* const kNotConfigured =
    "Korvane Agent is not configured.\n\nClick Settings to configure Korvane Agent.";
const char* const kInvalidState =
    "Windows service is not responding correctly. Invalid state.\n\nPlease restart your "
    "computer and try again.";

DbConfigRow Config(const char* client, const char* server, const char* disk) {
    DbConfigRow config{};
    SetText(config.client, client);
    SetText(config.server, server);
    SetText(config.disk, disk);
    return config;
}

DbStateRow State(UINT32 value) {
    DbStateRow state{};
    state.state = value;
    return state;
}

// The refusal as one comparable text: log lines, caption, text, icon.
std::string Describe(const std::optional<CommandRefusal>& refusal) {
    if (!refusal) {
        return "none";
    }
    std::string text;
    for (const wxString& line : refusal->logLines) {
        text += line.utf8_string() + " | ";
    }
    text += refusal->box.caption.utf8_string() + " / " + refusal->box.text.utf8_string();
    text += (refusal->box.style & wxICON_WARNING) != 0 ? " (warning)" : " (information)";
    return text;
}

std::string Info(const char* text) {
    return std::string(kInformation) + " / " + text + " (information)";
}

TEST(AgentStateCommands, BackupRefusals) {
    struct Case {
        const char* name;
        DbConfigRow config;
        UINT32 state;
        bool schedule;
        std::string expected;
    };
    const DbConfigRow configured = Config("pc-01", "127.0.0.9", "1");
    const Case cases[] = {
        // The configuration comes before the state: a running backup of an
        // agent whose name is the placeholder is refused as not configured.
        {"client placeholder", Config("QM", "127.0.0.9", "1"), 2, false, Info(kNotConfigured)},
        {"server placeholder", Config("pc-01", "QM", "1"), 0, false, Info(kNotConfigured)},
        {"disk placeholder", Config("pc-01", "127.0.0.9", "QM"), 1, true, Info(kNotConfigured)},
        {"full backup", configured, 2, false, Info("A backup is already in progress.")},
        {"protection", configured, 1, true,
         Info("Continuous Protection is active.\n\nTo create a new backup, please stop "
              "Continuous Protection first.")},
        {"state 3", configured, 3, false,
         "AGENT: BACKUP_MAINSTATE_CHK INVALID_STATE | Korvane Agent: Error / " +
             std::string(kInvalidState) + " (warning)"},
        {"schedule", configured, 0, true,
         Info("A backup schedule is enabled.\n\nTo create a new backup, please delete existing "
              "backup schedule.")},
        {"idle", configured, 0, false, "none"},
        // A config read that failed leaves empty texts: no placeholder, the
        // command goes on and the service refuses on its own.
        {"failed read", DbConfigRow{}, 0, false, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(kvagent::BackupRefusal(c.config, State(c.state), c.schedule)),
                  c.expected)
            << c.name;
    }
}

TEST(AgentStateCommands, SettingsAndOptionsRefusals) {
    struct Case {
        UINT32 state;
        bool schedule;
        std::string settings;
    };
    const std::string schedule = Info(
        "A backup schedule is enabled.\n\nTo re-configure Korvane Agent, please delete existing "
        "backup schedule.");
    const Case cases[] = {
        {2, true, Info("A backup is currently in progress.")},
        {1, true,
         Info("Continuous Protection is active.\n\nPlease cancel Continuous Protection to "
              "re-configure Korvane Agent.")},
        {3, false,
         "AGENT: AGENT_CONFIG_MAINSTATE_CHK INVALID_STATE | Korvane Agent: Error / " +
             std::string(kInvalidState) + " (warning)"},
        {0, true, schedule},
        {0, false, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(kvagent::SettingsRefusal(State(c.state), c.schedule)), c.settings)
            << c.state << " " << c.schedule;
    }
    // Options look only at the schedule: a running backup or protection
    // lets them open.
    EXPECT_EQ(Describe(kvagent::OptionsRefusal(true)),
              Info("A backup schedule is enabled.\n\nTo change Korvane Agent Options, please "
                   "delete existing backup schedule."));
    EXPECT_EQ(Describe(kvagent::OptionsRefusal(false)), "none");
}

TEST(AgentStateCommands, RequestsOfTheBackupTypes) {
    auto oneTime = kvagent::BackupRequestFor(kvagent::kBackupTypeOneTime);
    ASSERT_TRUE(oneTime);
    EXPECT_EQ(oneTime->code, ZQSDB_EVENT_BSI_STATIC);
    EXPECT_EQ(oneTime->startedLine, "AGENT: START_BSI_STATIC_EVT");
    EXPECT_EQ(oneTime->failedLine, "AGENT: BSI_STATIC_EVT_FAILED");
    auto protection = kvagent::BackupRequestFor(kvagent::kBackupTypeProtection);
    ASSERT_TRUE(protection);
    EXPECT_EQ(protection->code, ZQSDB_EVENT_BSI_PROTECT);
    EXPECT_EQ(protection->startedLine, "AGENT: START_BSI_PROTECT_EVT");
    EXPECT_EQ(protection->failedLine, "AGENT: BSI_PROTECT_EVT_FAILED");
    for (int other : {kvagent::kBackupTypeSchedule, kvagent::kBackupTypeCancel,
                      kvagent::kBackupTypeClosed, 0, 5100}) {
        EXPECT_FALSE(kvagent::BackupRequestFor(other)) << other;
    }
}

TEST(AgentStateCommands, BatteryWarningAfterTheTypeChoiceNotForASchedule) {
    using kvagent::PowerSource;
    struct Case {
        PowerSource power;
        int type;
        bool warned;
    };
    const Case cases[] = {
        {PowerSource::Battery, kvagent::kBackupTypeOneTime, true},
        {PowerSource::Battery, kvagent::kBackupTypeProtection, true},
        {PowerSource::Battery, kvagent::kBackupTypeSchedule, false},
        {PowerSource::Mains, kvagent::kBackupTypeOneTime, false},
        {PowerSource::Unknown, kvagent::kBackupTypeOneTime, false},
    };
    for (const Case& c : cases) {
        auto warning = kvagent::BatteryWarning(c.power, c.type);
        ASSERT_EQ(warning.has_value(), c.warned) << static_cast<int>(c.power) << " " << c.type;
        if (warning) {
            EXPECT_EQ(warning->caption, "Korvane Agent");
            EXPECT_EQ(warning->text,
                      "Please plug in AC power adaptor.\n\nLosing power during backup will "
                      "interrupt backup process.\nClick OK to proceed.");
            EXPECT_EQ(warning->style, wxOK | wxCANCEL | wxICON_INFORMATION);
        }
    }
}

TEST(AgentStateCommands, DisplayAfterNewSettingsOffersTheBackup) {
    const kvagent::StateDisplay display = kvagent::SettingsSavedDisplay();
    ASSERT_TRUE(display.tray);
    EXPECT_EQ(display.tray->icon, kvagent::TrayIconIndex::Inactive);
    EXPECT_EQ(display.tray->tooltip, "Korvane Agent\nSystem not Protected");
    // The banner, title and subtitle stay as they were.
    EXPECT_FALSE(display.header);
    EXPECT_EQ(display.detail,
              wxString("System is not protected.\n\nClick Backup or the link below."));
    ASSERT_TRUE(display.actionLink);
    EXPECT_EQ(display.actionLink->label, "Create Backup");
    EXPECT_TRUE(display.actionLink->enabled);
    EXPECT_TRUE(display.actionLink->shown);
    EXPECT_EQ(display.actionMode, kvagent::ActionMode::CreateBackup);
    for (const auto* link : {&display.deleteScheduleLink, &display.badSectorLink,
                             &display.pauseSyncLink, &display.resumeSyncLink}) {
        ASSERT_TRUE(link->has_value());
        EXPECT_FALSE((*link)->enabled);
        EXPECT_FALSE((*link)->shown);
    }
    EXPECT_EQ(display.pauseSyncLink->normalColour, kvagent::kGreyLink);
    EXPECT_EQ(display.resumeSyncLink->visitedColour, kvagent::kGreyLink);
    ASSERT_TRUE(display.gauge);
    EXPECT_FALSE(display.gauge->shown);
    EXPECT_EQ(display.menuLinksEnabled, true);
    EXPECT_FALSE(display.balloon);
    EXPECT_FALSE(display.alertBox);
}

TEST(AgentStateCommands, LiveCommandResults) {
    struct Case {
        UINT32 code;
        int result;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {0, 0, {"AGENT: CREATE_SNAPSHOT_OK"}},
        {ZQNET_ERR_NETAPI_LIVE_NOSNAP, 1, {"AGENT: CREATE_SNAPSHOT_FAILED"}},
        {ZQNET_ERR_NETAPI_LIVE_NOLOCK,
         1,
         {"AGENT: CREATE_SNAPSHOT_LIVE_NOLOCK", "AGENT: CREATE_SNAPSHOT_FAILED"}},
        // Any other error is a failure, with its name: the server never took
        // the snapshot.
        {ZQNET_ERR_NETAPI_LIVE_NOCID,
         1,
         {"AGENT: CREATE_SNAPSHOT_FAILED ZQNET_ERR_NETAPI_LIVE_NOCID"}},
        {ZQNET_ERR_NETAPI_LIVE_NOSPACE,
         1,
         {"AGENT: CREATE_SNAPSHOT_FAILED ZQNET_ERR_NETAPI_LIVE_NOSPACE"}},
        {4242424u, 1, {"AGENT: CREATE_SNAPSHOT_FAILED 4242424"}},
    };
    for (const Case& c : cases) {
        const kvagent::LiveSnapshotOutcome outcome = kvagent::LiveCommandOutcome(c.code);
        EXPECT_EQ(outcome.result, c.result) << c.code;
        EXPECT_EQ(outcome.logLines, c.lines) << c.code;
    }
}

// The wait on a machine clock of the test's own: each sleep moves it on.
class CibRestart {
public:
    explicit CibRestart(int pollsWhileAlive) : alivePolls_(pollsWhileAlive) {}

    bool Run() {
        return kvagent::RestartCibWhenEnded(kvagent::CibRestartSteps{
            [this] {
                ++stops;
                clockMs += stopWaitMs;
            },
            [this] {
                ++looks;
                return alivePolls_ < 0 || looks <= alivePolls_;
            },
            [this] { ++started; },
            [this] { return clockMs; },
            [this](std::uint32_t ms) {
                sleeps.push_back(ms);
                clockMs += ms;
            },
            [this] { ++yields; },
        });
    }

    int stops = 0;
    // How long the stop itself waited.
    std::uint64_t stopWaitMs = 0;
    int looks = 0;
    int started = 0;
    int yields = 0;
    std::uint64_t clockMs = 5000000;
    std::vector<std::uint32_t> sleeps;

private:
    int alivePolls_;  // looks that still find it running; -1: it never ends
};

TEST(AgentStateCommands, CibRestartWaitsForTheOldThreadThenStartsOne) {
    // Already ended: only the first second.
    CibRestart ended(0);
    EXPECT_TRUE(ended.Run());
    EXPECT_EQ(ended.sleeps, (std::vector<std::uint32_t>{1000}));
    EXPECT_EQ(ended.stops, 1);
    EXPECT_EQ(ended.started, 1);
    EXPECT_EQ(ended.yields, 1);

    // Ends after two looks: 3 s between looks, events handled after each.
    CibRestart later(2);
    EXPECT_TRUE(later.Run());
    EXPECT_EQ(later.sleeps, (std::vector<std::uint32_t>{1000, 3000, 3000}));
    EXPECT_EQ(later.started, 1);
    EXPECT_EQ(later.yields, 3);
}

TEST(AgentStateCommands, CibRestartGivesUpAfterSixtySecondsWithoutASecondThread) {
    CibRestart never(-1);
    const std::uint64_t begin = never.clockMs;
    EXPECT_FALSE(never.Run());
    EXPECT_EQ(never.started, 0);
    EXPECT_GE(never.clockMs - begin, 60000u);
    EXPECT_LT(never.clockMs - begin, 60000u + 3000u);
    // Still looked at the end: a thread that ends in the last round counts.
    EXPECT_EQ(never.looks, static_cast<int>(never.sleeps.size()));

    // The stop's own wait counts: after a stop that waited the whole minute,
    // one look and no second minute.
    CibRestart stuck(-1);
    stuck.stopWaitMs = 60000;
    EXPECT_FALSE(stuck.Run());
    EXPECT_EQ(stuck.looks, 1);
    EXPECT_EQ(stuck.sleeps, (std::vector<std::uint32_t>{1000}));
    EXPECT_EQ(stuck.started, 0);

    // It ends at the very last look before the limit: started.
    CibRestart last(20);
    EXPECT_TRUE(last.Run());
    EXPECT_EQ(last.started, 1);
}

}  // namespace
