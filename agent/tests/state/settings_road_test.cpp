// The settings dialog of the real agent on the installation, used as a new
// user would: the agent (the account's own process) opens it, it shows the
// disks as the running service lists them, and server, name and password
// typed through the X server and Apply log the agent in through the real SSH
// client, under the busy notice while the server holds its answer; the kinds
// of backup are offered next.
#include <kvDiskProbe.h>
#include <kvStateDb.h>
#include <sqlite3.h>
#include <win32/wtext.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installed_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr const char* kPassword = "Road-Secret-5";

std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

std::u16string Wide(const std::string& text) {
    return kv::ToUtf16(text);
}

const WCHAR* Path(const std::u16string& path) {
    return reinterpret_cast<const WCHAR*>(path.c_str());
}

struct StoredRows {
    std::string client, server, cid, disk;
    DbStateRow state{};
};

class SettingsRoad : public InstalledAgent {
protected:
    // Boxes the agent showed before the test's own steps.
    size_t boxesAtStart_ = 0;

    void SetUp() override {
        InstalledAgent::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
    }

    StoredRows Stored() const {
        StoredRows rows;
        ZQSDB_DBHANDLE db = nullptr;
        EXPECT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        auto config = std::make_unique<DbConfigRow>();
        DbBsiRow bsi{};
        DbCibRow cib{};
        EXPECT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
        EXPECT_EQ(ZQSDB_getstate(db, &rows.state, &bsi, &cib), 0u);
        ZQSDB_closeDB(&db);
        rows.client = Narrow(config->client);
        rows.server = Narrow(config->server);
        rows.cid = Narrow(config->cid);
        rows.disk = Narrow(config->disk);
        return rows;
    }

    // The agent with its tray icon set, answering its driver.
    AgentDriverClient StartAgent(const std::vector<std::string>& environment = {}) {
        AgentDriverClient agent = StartAgentAsUser({"-a"}, environment);
        EXPECT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kInstalledAgentPolls))
            << AgentLog();
        EXPECT_TRUE(agent.Ping());
        DismissRecoveredSystemBox(agent);
        return agent;
    }

    // The installation leaves both state flags raised, so the agent's
    // start-up check tells of a recovered system first; the user answers that
    // box before opening Settings, as a person would.
    void DismissRecoveredSystemBox(const AgentDriverClient& agent) {
        // Its text is in the agent's language: any box open now is that one.
        ASSERT_TRUE(WaitFor([&] { return OpenBox(agent).has_value(); }, kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        ASSERT_TRUE(agent.Dismiss("ok"));
        ASSERT_TRUE(
            WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        boxesAtStart_ = agent.Boxes().size();
    }

    // Opens the settings dialog through the driver and waits until it shows
    // (its build asks the service for the disk table first). The dialog's
    // windows, the dialog first; empty when it never showed.
    std::vector<WindowReport> OpenSettings(const AgentDriverClient& agent) {
        return OpenDialog(agent, "Settings", "configure");
    }

    // Opens the dialog through the driver and waits until the X server has
    // it on the screen (the toolkit shows it a little later than the agent
    // says so, and input before that is lost). Its windows, the dialog
    // first; empty when it never showed.
    std::vector<WindowReport> OpenDialog(const AgentDriverClient& agent, const std::string& dialog,
                                         const std::string& className) {
        EXPECT_TRUE(agent.Open(dialog));
        return WaitForSettledDialog(agent, className);
    }

    // Whether text is drawn in the screen's rectangle of the shot (more
    // than the plain background and one colour).
    static bool TextDrawnIn(const std::string& shot, int x, int y, int width, int height) {
        int status = -1;
        const std::string colours = kv::testing::RunShell(
            "convert " + kv::testing::ShellQuoted(shot) + " -crop " + std::to_string(width) + "x" +
                std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                " -format %k info:",
            &status);
        return status == 0 && atoi(colours.c_str()) > 2;
    }

    // Whether the busy notice's text is drawn below the dialog, where the
    // notice stands off the disk list (the screen there is plain black).
    static bool TextDrawnBelow(const std::string& shot, const WindowReport& dialog) {
        return TextDrawnIn(shot, std::max(0, dialog.x + dialog.width / 2 - 120),
                           dialog.y + dialog.height + 18, 240, 60);
    }

    bool LogHasInOrder(const std::vector<std::string>& lines) const {
        const std::string log = AgentLog();
        size_t at = 0;
        for (const std::string& line : lines) {
            at = log.find(" - " + line + "\r\n", at);
            if (at == std::string::npos) {
                return false;
            }
            ++at;
        }
        return true;
    }
};

// The service's disk list in the real dialog, then Apply with what was typed:
// the busy notice while the server holds the login, then the stored
// settings, dsk.toc and the cleared flags, and no identity file left.
TEST_P(SettingsRoad, NewUserAppliesAndLogsIn) {
    ASSERT_TRUE(testbed_.AddClient("road-pc", kPassword));
    AgentDriverClient agent = StartAgent();
    std::vector<WindowReport> dialog = OpenSettings(agent);
    ASSERT_FALSE(dialog.empty()) << AgentLog();
    EXPECT_EQ(agent.Flags()["AgentIdle"], "0") << "the agent is busy while the dialog is open";

    // The one disk of the installation as the service found it: its check
    // box, which can be chosen, and the bar of its NTFS volume C:.
    const std::vector<WindowReport> checks = OfClass(dialog, "wxCheckBox");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].enabled);
    EXPECT_TRUE(Labelled(dialog, "Disk 0\n").has_value());
    EXPECT_TRUE(Labelled(dialog, "KVROAD  (C:) NTFS_Capacity: ").has_value());
    EXPECT_FALSE(Labelled(dialog, "Unable to get disk information").has_value());
    DialogShot("settings-road-en.png");

    // Typed as a person types: server, name (mixed case) and password.
    const std::vector<WindowReport> fields = OfClass(dialog, "wxTextCtrl");
    ASSERT_EQ(fields.size(), 3u);
    const std::string typed[] = {testbed_.address(), "Road-PC", kPassword};
    for (size_t i = 0; i < fields.size(); ++i) {
        ASSERT_TRUE(ClickInside(fields[i]));
        ASSERT_TRUE(gui_.Type(typed[i]));
    }
    ASSERT_TRUE(ClickInside(checks[0], 8));

    // Apply, with the server holding its answer to the login.
    const std::optional<WindowReport> apply = Labelled(dialog, "Apply");
    ASSERT_TRUE(apply.has_value());
    // Whatever dsk.toc the installation has is the agent's to write anew.
    std::filesystem::remove(data_ + "/dsk.toc");
    testbed_.Hold("cltauth");
    ASSERT_TRUE(ClickInside(*apply));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const bool held =
        testbed_.WaitForHold([&] { return std::chrono::steady_clock::now() > giveUp; });
    bool noticeDrawn = false;
    if (held) {
        DialogShot("settings-road-busy-en.png");
        noticeDrawn = TextDrawnBelow(data_ + "/screenshots/settings-road-busy-en.png", dialog[0]);
    }
    testbed_.ReleaseHolds();
    if (!held) {
        DialogShot("settings-road-apply-failed.png");
    }
    ASSERT_TRUE(held) << "no login reached the server\n" << AgentLog() << BoxesSeen(agent);
    EXPECT_TRUE(noticeDrawn) << "the busy notice's text, below the dialog off its disk list";
    ASSERT_TRUE(WaitFor([&] { return agent.OpenedResult("Settings") == kSettingsApplied; },
                        kInstalledAgentPolls))
        << agent.OpenedResult("Settings") << "\n"
        << AgentLog();
    EXPECT_EQ(agent.Boxes().size(), boxesAtStart_ + 1u) << "only the dialog itself, no box";
    EXPECT_EQ(agent.Flags()["AgentIdle"], "1");

    const StoredRows rows = Stored();
    EXPECT_EQ(rows.client, "road-pc");
    EXPECT_EQ(rows.server, testbed_.address());
    EXPECT_EQ(rows.disk, "1");
    EXPECT_FALSE(rows.cid.empty());
    EXPECT_NE(rows.cid, "QM");
    EXPECT_EQ(rows.state.recovered, 0);
    EXPECT_EQ(rows.state.phydiskchg, 0u);

    // dsk.toc: the service's disk table written in the agent's form.
    auto toc = std::make_unique<TocDataStruct>();
    const std::u16string structToc = Wide(data_ + "/struct.toc");
    const std::u16string expected = Wide(machine_.Root() + "/expected-dsk.toc");
    const std::u16string written = Wide(data_ + "/dsk.toc");
    ASSERT_EQ(ZQPRB_ReadTocDataStruct(toc.get(), Path(structToc)), 0u);
    ASSERT_EQ(ZQPRB_GenerateTocFile(Path(expected), toc.get(), 1), 0u);
    EXPECT_EQ(ZQPRB_TocCompare(Path(expected), Path(written)), 0u);

    EXPECT_TRUE(LogHasInOrder({
        "AGENT: KV_SETTING_START",
        "AGENT: SETTING_CREATE_SSHID",
        "AGENT: SETTING_AUTH_CLI_PWD",
        "AGENT: NEW_UNCONFIG_AGENT",
        "AGENT: AUTHEN_API_NEW",
        "AGENT: SETTING_AUTH_CLI_PWD_PASSED",
        "AGENT: SETTING_DELETE_SSHID",
        "AGENT: SETTING_WRITE_KVAGENT_DB",
        "AGENT: SETTING_GEN_DSK_TOC",
        "AGENT: SETTING_RESET_PHYDSK_RECOV",
        "AGENT: SETTING_DELETE_SSHID",
    })) << AgentLog();
    EXPECT_FALSE(std::filesystem::exists(data_ + "/identity.ppk"));
    EXPECT_EQ(AgentLog().find(kPassword), std::string::npos);

    // The kinds of backup offered next: Cancel, then the close box.
    const std::vector<WindowReport> backupType = OpenDialog(agent, "BackupType", "backUp");
    ASSERT_FALSE(backupType.empty());
    // The start-up's notice (the recovered system) gone by its time-out: the
    // picture shows the dialog alone, as after the login.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<NoticeReport> notices = agent.Notices();
            return std::none_of(notices.begin(), notices.end(),
                                [](const NoticeReport& notice) { return notice.shown; });
        },
        kInstalledAgentPolls))
        << "a notice stays on the screen";
    DialogShot("backup-type-road-en.png");
    const std::optional<WindowReport> cancel = Labelled(backupType, "Cancel");
    ASSERT_TRUE(cancel.has_value());
    ASSERT_TRUE(ClickInside(*cancel));
    EXPECT_TRUE(
        WaitFor([&] { return agent.OpenedResult("BackupType") == "10029"; }, kInstalledAgentPolls))
        << agent.OpenedResult("BackupType");
    ASSERT_FALSE(OpenDialog(agent, "BackupType", "backUp").empty());
    ASSERT_TRUE(gui_.ClickCloseBox("^" + backupType[0].label + "$"));
    EXPECT_TRUE(
        WaitFor([&] { return agent.OpenedResult("BackupType") == "10007"; }, kInstalledAgentPolls))
        << agent.OpenedResult("BackupType");
}

// Another connection holds the database locked while Apply stores what the
// login passed: the dialog's write gives up after its retries and the dialog
// ends with 9090, nothing stored and no identity file left.
TEST_P(SettingsRoad, LockedDatabaseEndsApplyWithDatabaseError) {
    ASSERT_TRUE(testbed_.AddClient("road-pc2", kPassword));
    AgentDriverClient agent = StartAgent();
    std::vector<WindowReport> dialog = OpenSettings(agent);
    ASSERT_FALSE(dialog.empty()) << AgentLog();
    ASSERT_NO_FATAL_FAILURE(FillInSettings(dialog, testbed_.address(), "road-pc2", kPassword));
    const std::optional<WindowReport> apply = Labelled(dialog, "Apply");
    ASSERT_TRUE(apply.has_value());

    const std::string tocBefore = kv::testing::ReadText(data_ + "/dsk.toc");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(DatabaseFile().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(ClickInside(*apply));
    const bool ended = WaitFor(
        [&] {
            const std::string result = agent.OpenedResult("Settings");
            return !result.empty() && result != "open";
        },
        kInstalledAgentPolls);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    if (!ended) {
        DialogShot("settings-road-locked-failed.png");
    }
    ASSERT_TRUE(ended) << AgentLog() << BoxesSeen(agent);
    EXPECT_EQ(agent.OpenedResult("Settings"), "9090");

    EXPECT_TRUE(
        LogHasInOrder({"AGENT: SETTING_AUTH_CLI_PWD_PASSED", "AGENT: SETTING_WRITE_KVAGENT_DB"}))
        << AgentLog();
    EXPECT_NE(AgentLog().find(" - AGENT: KV_CONFIG_SETCONFIG_FAILED - ZQSDB_"), std::string::npos)
        << AgentLog();
    const StoredRows rows = Stored();
    EXPECT_EQ(rows.client, Narrow(ZQSDB_UNSET_CLIENT));
    EXPECT_EQ(rows.cid, "QM");
    EXPECT_EQ(rows.state.recovered, 1);
    EXPECT_EQ(kv::testing::ReadText(data_ + "/dsk.toc"), tocBefore) << "dsk.toc untouched";
    EXPECT_FALSE(std::filesystem::exists(data_ + "/identity.ppk"));
}

// The agent running in Japanese shows the same disk list with its texts
// translated.
TEST_P(SettingsRoad, DiskListInJapanese) {
    AgentDriverClient agent = StartAgent({"LANG=ja_JP.UTF-8"});
    ASSERT_EQ(agent.Flags()["UiLanguage"], "ja_JP");
    std::vector<WindowReport> dialog = OpenSettings(agent);
    ASSERT_FALSE(dialog.empty()) << AgentLog();
    ASSERT_EQ(OfClass(dialog, "wxCheckBox").size(), 1u);
    EXPECT_TRUE(Labelled(dialog, "KVROAD  (C:) NTFS_").has_value());
    EXPECT_FALSE(Labelled(dialog, "Apply").has_value()) << "the button's text is translated";
    DialogShot("settings-road-ja_JP.png");
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, SettingsRoad, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
