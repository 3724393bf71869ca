// The account's agent starting on the installation: the schedule runner's
// link, the service's answer or silence, and the start-up check against the
// real database, on a fast machine clock that keeps the exact counts of the
// start-up's waits.
#include <win32/wtext.h>
#include <kvStateDb.h>
#include <win32/registry.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "installed_agent_fixture.h"
#include "machine_language_choice.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

// Polls of 5 ms: six minutes for the longest start-up on a loaded machine.
constexpr int kStartupPolls = 72000;

std::string Utf8(const WCHAR* text) {
    return kv::ToUtf8(text);
}

// What a person reads in each display, by the display language chosen for
// the machine.
struct StartupTexts {
    const char* name;
    long stored;  // wxTranslation_Language; 0: the system's (English here)
    const char* linkErrorBox;
    const char* linkErrorSubtitle;
    const char* serviceLostBox;
    const char* serviceLostSubtitle;
    const char* loadingErrorTooltip;
    const char* databaseBox;
    const char* databaseSubtitle;
    const char* recoveredBox;
    const char* recoveredSubtitle;
    const char* recoveredTooltip;
    const char* diskBox;
    const char* diskSubtitle;
    const char* notConfigured;
};

constexpr StartupTexts kEnglish{"en",
                                0,
                                "Connection to Schedule Service failed.",
                                "Connection to Schedule Service failed",
                                "Connection to Windows Service failed.",
                                "Connection to Windows Service failed",
                                "Loading Agent Error",
                                "Database Initialization Error.",
                                "Database init error",
                                "recovered system detected.",
                                "Recovered system detected",
                                "Recovered System Detected",
                                "Disk configuration changes detected.",
                                "Disk configuration changed",
                                "Not Configured"};

constexpr StartupTexts kJapanese{"ja_JP",
                                 429,
                                 "スケジュールサービスへの接続に失敗しました。",
                                 "スケジュールサービス接続失敗",
                                 "Windows サービスへの接続に失敗しました。",
                                 "Windows サービス接続失敗",
                                 "エージェント読込エラー",
                                 "データベースの初期化エラーです。",
                                 "データベース初期化エラー",
                                 "で復元されたシステムを検出しました。",
                                 "復元されたシステムを検出しました",
                                 "復元されたシステムを検出しました",
                                 "ディスク構成の変更を検出しました。",
                                 "ディスク構成が変更されました",
                                 "未設定"};

class AgentStateStartup : public InstalledAgent {
protected:
    // Ten machine seconds a wall second: the runner's 21 tries take 20 s.
    AgentStateStartup() : InstalledAgent("[Clock]\nRate=10\n") {}

    void SetUp() override {
        InstalledAgent::SetUp();
        if (IsSkipped() || HasFatalFailure() || Texts().stored == 0) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(
            kvagent_testing::StoreMachineLanguageChoice(static_cast<DWORD>(Texts().stored)));
    }

    virtual const StartupTexts& Texts() const { return kEnglish; }
    std::string ShotName(const std::string& display) const {
        return "agent-startup-" + display + "-" + Texts().name + ".png";
    }

    bool Logged(const std::string& line) const {
        return AgentLog().find(line) != std::string::npos;
    }
    bool WaitForLogged(const std::string& line) const {
        return WaitFor([&] { return Logged(line); }, kStartupPolls);
    }

    // The machine time (seconds) of the first log line holding the text.
    std::optional<time_t> LoggedAt(const std::string& text) const {
        std::istringstream log(AgentLog());
        std::string line;
        while (std::getline(log, line)) {
            const size_t dash = line.find(" - ");
            if (dash == std::string::npos || line.find(text, dash) == std::string::npos) {
                continue;
            }
            tm when{};
            if (strptime(line.substr(0, dash).c_str(), "%a %b %d %H:%M:%S %Y", &when) == nullptr) {
                return std::nullopt;
            }
            return timegm(&when);
        }
        return std::nullopt;
    }

    // The box that the agent shows now, when its message holds the text.
    static bool BoxOpen(const AgentDriverClient& agent, const std::string& text) {
        for (const BoxReport& box : agent.Boxes()) {
            if (box.answer == "open" && box.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static bool WaitForBox(const AgentDriverClient& agent, const std::string& text) {
        return WaitFor([&] { return BoxOpen(agent, text); }, kStartupPolls);
    }

    static bool LabelShown(const AgentDriverClient& agent, const std::string& label) {
        for (const WindowReport& window : agent.Windows()) {
            if (window.label == label) {
                return true;
            }
        }
        return false;
    }

    // The box as shown, then, once it is answered, the main window opened
    // from the tray icon (trayer, at the top right, holds only the agent's)
    // showing the display's `subtitle`. With a notice, its two-hour
    // repetition runs once the box is answered (until the window is opened).
    void ShotBoxAndWindow(const AgentDriverClient& agent, const std::string& display,
                          const std::string& subtitle, bool notice) {
        const std::optional<BoxReport> box = OpenBox(agent);
        ASSERT_TRUE(box.has_value()) << BoxesSeen(agent);
        Shot(ShotName(display + "-box"));
        ASSERT_TRUE(agent.Dismiss("5100"));
        ASSERT_TRUE(WaitFor([&] { return !BoxOpen(agent, ""); }, kStartupPolls));
        if (notice) {
            ASSERT_TRUE(
                WaitFor([&] { return agent.Flags()["BalloonTimer"] == "1"; }, kStartupPolls));
        }
        ASSERT_TRUE(gui_.Click(1012, 16));
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const WindowReport& window : agent.Windows()) {
                    // The main window's title is the product's agent,
                    // the notices' hold a colon.
                    if (window.depth == 0 && window.shown &&
                        window.label.rfind("Korvane", 0) == 0 &&
                        window.label.find(':') == std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            kStartupPolls));
        ASSERT_TRUE(agent.Ping());
        EXPECT_TRUE(ShowsLabel(agent.Windows(), subtitle)) << subtitle;
        Shot(ShotName(display));
    }

    struct Rows {
        DbStateRow state{};
        DbConfigRow config{};
    };
    Rows ReadDatabase() const {
        Rows rows;
        ZQSDB_DBHANDLE db = nullptr;
        EXPECT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbBsiRow bsi{};
        DbCibRow cib{};
        EXPECT_EQ(ZQSDB_getstate(db, &rows.state, &bsi, &cib), 0u);
        EXPECT_EQ(ZQSDB_getconfig(db, &rows.config), 0u);
        ZQSDB_closeDB(&db);
        return rows;
    }

    // The start-up check's flags, as the service's checks leave them.
    void SetStateFlags(INT32 recovered, UINT32 phydiskchg) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
        ASSERT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
        state.recovered = recovered;
        state.phydiskchg = phydiskchg;
        ASSERT_EQ(ZQSDB_setstate(db, &state), 0u);
        ZQSDB_closeDB(&db);
    }

    void PutDataFile(const std::string& name, const std::string& content) {
        const std::string path = data_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), 0666);
    }
    bool DataFileExists(const std::string& name) const {
        return std::filesystem::exists(data_ + "/" + name);
    }

    // The service answers the first probe: the database is opened, the
    // labels show the configured agent and the start-up check passes; the
    // log timer runs.
    void ServiceReady() {
        const Rows rows = ReadDatabase();
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForLogged("AGENT: ROTATELOG_TIMER_START")) << AgentLog();
        const std::string log = AgentLog();
        EXPECT_TRUE(Logged("AGENT: KVTASKAPP_SOCKET_CONNECT OK")) << log;
        EXPECT_TRUE(Logged("AGENT: KVWINSERV_HEARTBEAT OK")) << log;
        EXPECT_TRUE(Logged("AGENT: OPEN_DB")) << log;
        EXPECT_FALSE(Logged("AGENT: OPEN_DB_ERR")) << log;
        EXPECT_TRUE(Logged("AGENT: RECVSYSTEM_NO")) << log;
        EXPECT_TRUE(Logged("AGENT: PHYDISKCHG_NO")) << log;
        EXPECT_TRUE(Logged("AGENT: INIT_STATE_CHECK_COMPLETED")) << log;
        EXPECT_TRUE(LabelShown(agent, Utf8(rows.config.client)));
        EXPECT_TRUE(LabelShown(agent, Utf8(rows.config.server)));
        EXPECT_EQ(agent.Flags()["LogTimer"], "1");
        EXPECT_EQ(runner_->ClientsAccepted(), 1);
        EXPECT_TRUE(runner_->Messages().empty());
    }

    // No runner: 21 tries, ten machine seconds apart, while the window keeps
    // answering; then the link error, and the service is never probed.
    void NoRunner() {
        runner_.reset();
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForLogged("AGENT: KVTASKAPP_SOCKET_CONNECT")) << AgentLog();
        // The GUI thread is free between the tries.
        EXPECT_TRUE(agent.Ping());
        EXPECT_FALSE(Logged("AGENT: KVTASKAPP_SOCKET_CONNECT FAILED")) << AgentLog();
        ASSERT_TRUE(WaitForBox(agent, Texts().linkErrorBox)) << AgentLog();
        const std::optional<time_t> first = LoggedAt("AGENT: KVTASKAPP_SOCKET_CONNECT");
        const std::optional<time_t> failed = LoggedAt("AGENT: KVTASKAPP_SOCKET_CONNECT FAILED");
        ASSERT_TRUE(first && failed) << AgentLog();
        EXPECT_GE(*failed - *first, 200) << AgentLog();
        EXPECT_NE(agent.Tray()["tooltip"].find(Texts().loadingErrorTooltip), std::string::npos);
        EXPECT_TRUE(LabelShown(agent, Texts().linkErrorSubtitle));
        ASSERT_NO_FATAL_FAILURE(ShotBoxAndWindow(agent, "A", Texts().linkErrorSubtitle, true));
        EXPECT_FALSE(Logged("HEARTBEAT")) << AgentLog();
        EXPECT_FALSE(Logged("AGENT: OPEN_DB")) << AgentLog();
    }

    // The service stopped for good: 182 probes a machine second apart, then
    // the lost-service display; the database is never opened.
    void StoppedService() {
        ASSERT_EQ(RunService({"-k"}), 0);
        ASSERT_TRUE(WaitUntil(60, [&] { return ServiceState() == SERVICE_STOPPED; }));
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForBox(agent, Texts().serviceLostBox)) << AgentLog();
        const std::optional<time_t> entry = LoggedAt("AGENT: HEARTBEAT_THREAD_ENTRY");
        const std::optional<time_t> timeout = LoggedAt("AGENT: KVWINSERV_HEARTBEAT_TIMEOUT");
        ASSERT_TRUE(entry && timeout) << AgentLog();
        EXPECT_GE(*timeout - *entry, 181) << AgentLog();
        EXPECT_TRUE(Logged("AGENT: ErrCode: ZQSDB_ERR_")) << AgentLog();
        EXPECT_NE(agent.Tray()["tooltip"].find(Texts().loadingErrorTooltip), std::string::npos);
        EXPECT_TRUE(LabelShown(agent, Texts().serviceLostSubtitle));
        ASSERT_NO_FATAL_FAILURE(ShotBoxAndWindow(agent, "B", Texts().serviceLostSubtitle, true));
        EXPECT_FALSE(Logged("AGENT: OPEN_DB")) << AgentLog();
    }

    // A recovered system (the disk flag set as well): display E only, the
    // schedule files removed and the runner told once, the config row reset;
    // the disk table and selection stay.
    void RecoveredSystem() {
        ASSERT_NO_FATAL_FAILURE(SetStateFlags(1, 1));
        PutDataFile("ScheduleCfg", "2099-12-31,09:30,OTB\r\n");
        PutDataFile("PPScheduleCfg", "1,07,00,1\r\n");
        PutDataFile("NextRunPPSched", "x\r\n");
        PutDataFile("dsk.toc", "disks\r\n");
        const Rows before = ReadDatabase();
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForBox(agent, Texts().recoveredBox)) << AgentLog();
        EXPECT_FALSE(DataFileExists("ScheduleCfg"));
        EXPECT_FALSE(DataFileExists("PPScheduleCfg"));
        EXPECT_FALSE(DataFileExists("NextRunPPSched"));
        EXPECT_TRUE(DataFileExists("dsk.toc"));
        ASSERT_TRUE(runner_->WaitForMessages(1));
        ASSERT_EQ(runner_->Messages().size(), 1u);
        EXPECT_EQ(runner_->Messages()[0][0], kReloadSchedulesCode);
        EXPECT_TRUE(LabelShown(agent, Texts().notConfigured));
        EXPECT_TRUE(LabelShown(agent, Texts().recoveredSubtitle));
        EXPECT_NE(agent.Tray()["tooltip"].find(Texts().recoveredTooltip), std::string::npos);
        EXPECT_FALSE(Logged("AGENT: PHYDISKCHG_YES")) << AgentLog();
        // The config row holds its placeholders again; the disk selection
        // stays.
        const Rows rows = ReadDatabase();
        EXPECT_EQ(Utf8(rows.config.client).rfind("qm", 0), 0u) << Utf8(rows.config.client);
        EXPECT_NE(Utf8(rows.config.client), Utf8(before.config.client));
        EXPECT_NE(Utf8(rows.config.server), Utf8(before.config.server));
        ASSERT_NO_FATAL_FAILURE(ShotBoxAndWindow(agent, "E", Texts().recoveredSubtitle, true));
        EXPECT_FALSE(Logged("AGENT: ROTATELOG_TIMER_START")) << AgentLog();
    }

    // Changed disks: display F, the disk table removed, the selection
    // cleared and the agent's name, server and client id kept; no schedule,
    // no message.
    void DiskChange() {
        ASSERT_NO_FATAL_FAILURE(SetStateFlags(0, 1));
        PutDataFile("dsk.toc", "disks\r\n");
        const Rows before = ReadDatabase();
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForBox(agent, Texts().diskBox)) << AgentLog();
        EXPECT_FALSE(DataFileExists("dsk.toc"));
        const Rows after = ReadDatabase();
        EXPECT_EQ(Utf8(after.config.disk), "QM");
        EXPECT_EQ(Utf8(after.config.client), Utf8(before.config.client));
        EXPECT_EQ(Utf8(after.config.server), Utf8(before.config.server));
        EXPECT_EQ(Utf8(after.config.cid), Utf8(before.config.cid));
        EXPECT_TRUE(LabelShown(agent, Utf8(before.config.client)));
        EXPECT_TRUE(LabelShown(agent, Texts().diskSubtitle));
        EXPECT_TRUE(runner_->Messages().empty());
        ASSERT_NO_FATAL_FAILURE(ShotBoxAndWindow(agent, "F", Texts().diskSubtitle, true));
    }

    // A database the account cannot open: display C, no start-up check.
    void UnreadableDatabase() {
        ASSERT_EQ(chmod(DatabaseFile().c_str(), 0600), 0);
        AgentDriverClient agent = StartAgentAsUser();
        ASSERT_TRUE(WaitForBox(agent, Texts().databaseBox)) << AgentLog();
        EXPECT_TRUE(Logged("AGENT: OPEN_DB_ERR - ")) << AgentLog();
        EXPECT_FALSE(Logged("AGENT: INIT_STATE_CHECK")) << AgentLog();
        EXPECT_TRUE(LabelShown(agent, Texts().databaseSubtitle));
        ASSERT_NO_FATAL_FAILURE(ShotBoxAndWindow(agent, "C", Texts().databaseSubtitle, false));
    }
};

// The runner's messages once the agent has started: each read whole, a
// started backup however its other bytes are set, another code unknown, a
// short message given up within seconds with the window answering after it,
// and the runner's going noticed.
TEST_P(AgentStateStartup, RunnerMessagesAreReadWholeOrGivenUp) {
    AgentDriverClient agent = StartAgentAsUser();
    ASSERT_TRUE(WaitForLogged("AGENT: ROTATELOG_TIMER_START")) << AgentLog();
    auto count = [&](const std::string& line) {
        const std::string log = AgentLog();
        int found = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++found;
        }
        return found;
    };
    ASSERT_TRUE(runner_->SendToClient({kBackupStartedCode, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(WaitForLogged("AGENT: SOCKET_MSG SCHEDULE_BSI_START")) << AgentLog();
    ASSERT_TRUE(runner_->SendToClient({0x41, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(
        WaitFor([&] { return count("AGENT: SOCKET_MSG UNKNOWN_INVALID") == 1; }, kStartupPolls))
        << AgentLog();
    ASSERT_TRUE(runner_->SendToClient({kBackupStartedCode, 0, 0}));
    ASSERT_TRUE(
        WaitFor([&] { return count("AGENT: SOCKET_MSG UNKNOWN_INVALID") == 2; }, kStartupPolls))
        << AgentLog();
    EXPECT_TRUE(agent.Ping());
    EXPECT_EQ(count("AGENT: SOCKET_MSG SCHEDULE_BSI_START"), 1) << AgentLog();
    EXPECT_EQ(count("AGENT: SOCKET_INPUT_EVENT"), 3) << AgentLog();
    runner_.reset();
    ASSERT_TRUE(WaitForLogged("AGENT: SOCKET_CLOSED")) << AgentLog();
    EXPECT_TRUE(Logged("AGENT: SOCKET_LOST_EVENT")) << AgentLog();
    EXPECT_TRUE(agent.Ping());
}

class AgentStateStartupJapanese : public AgentStateStartup {
protected:
    const StartupTexts& Texts() const override { return kJapanese; }
};

TEST_P(AgentStateStartup, ServiceReadyOpensTheDatabaseAndShowsTheLabels) {
    ServiceReady();
}
TEST_P(AgentStateStartup, NoRunnerShowsTheLinkErrorAfterEveryTry) {
    NoRunner();
}
TEST_P(AgentStateStartup, StoppedServiceShowsTheServiceLostAfterEveryProbe) {
    StoppedService();
}
TEST_P(AgentStateStartup, RecoveredSystemRemovesTheSchedulesAndResetsTheConfig) {
    RecoveredSystem();
}
TEST_P(AgentStateStartup, DiskChangeClearsTheSelectionOnly) {
    DiskChange();
}
TEST_P(AgentStateStartup, UnreadableDatabaseShowsTheInitializationError) {
    UnreadableDatabase();
}

TEST_P(AgentStateStartupJapanese, NoRunnerShowsTheLinkErrorAfterEveryTry) {
    NoRunner();
}
TEST_P(AgentStateStartupJapanese, StoppedServiceShowsTheServiceLostAfterEveryProbe) {
    StoppedService();
}
TEST_P(AgentStateStartupJapanese, RecoveredSystemRemovesTheSchedulesAndResetsTheConfig) {
    RecoveredSystem();
}
TEST_P(AgentStateStartupJapanese, DiskChangeClearsTheSelectionOnly) {
    DiskChange();
}
TEST_P(AgentStateStartupJapanese, UnreadableDatabaseShowsTheInitializationError) {
    UnreadableDatabase();
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateStartup, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateStartupJapanese, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
