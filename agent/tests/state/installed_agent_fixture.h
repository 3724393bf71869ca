// The agent's driven build run by the user account on the installation, under
// the GUI harness: the account's profile and SSH settings in its environment,
// the driver's socket in the profile, the agent ended with the test.
#pragma once

#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <signal.h>
#include <sys/wait.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_driver_client.h"
#include "agent_installation_fixture.h"
#include "driver_protocol.h"
#include "driver_reports.h"

// The GUI harness's LeakSanitizer list (GTK and its libraries' process-long
// caches), given to the agent, which is built without the harness.
extern "C" const char* __lsan_default_suppressions();

namespace kvagent::testing {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
inline constexpr int kInstalledAgentPolls = 24000;

// A bound for what waits on the service's backups and syncs (a fault, never
// a measure): four times a program's start, as the whole suite loads the
// machine.
inline constexpr int kServiceBackupPolls = 4 * kInstalledAgentPolls;

// The backup-type dialog's run-time class and what its one-time choice ends
// it with; what the settings dialog ends with once Apply stored its work.
inline constexpr const char* kBackupTypeClass = "backUp";
inline constexpr const char* kOneTimeResult = "10000";
inline constexpr const char* kSettingsApplied = "10005";

class InstalledAgent : public AgentInstallation {
protected:
    using AgentInstallation::AgentInstallation;

    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        AgentInstallation::SetUp();
    }

    void TearDown() override {
        for (pid_t pid : agents_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        AgentInstallation::TearDown();
    }

    // Starts the driven agent as the user account with the arguments (and
    // these "NAME=value" settings added to its environment).
    AgentDriverClient StartAgentAsUser(const std::vector<std::string>& args = {"-a"},
                                       const std::vector<std::string>& environment = {}) {
        const std::string socket = Home() + "/driver-" + std::to_string(agents_.size()) + ".sock";
        const std::string suppressions = WriteLeakSuppressions();
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + Home(),
                                         "PUTTYDIR=" + UserPuttyDir(),
                                         "LSAN_OPTIONS=suppressions=" + suppressions,
                                         std::string(driver::kSocketVariable) + "=" + socket};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(KV_AGENT_DRIVEN_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        agents_.push_back(machine_.SpawnAs("User", argv));
        return AgentDriverClient(socket);
    }

    // The harness's LeakSanitizer list in the machine's root, readable by the
    // account; its path.
    std::string WriteLeakSuppressions() {
        const std::string suppressions = machine_.Root() + "/lsan-suppressions.txt";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        chmod(suppressions.c_str(), 0644);
        return suppressions;
    }

    // Starts the driven agent as the user account (with these "NAME=value"
    // settings) and waits, up to `polls`, for its tray icon and its start-up
    // check.
    AgentDriverClient StartAgentPastStartUpCheck(int polls,
                                                 const std::vector<std::string>& environment = {}) {
        AgentDriverClient agent = StartAgentAsUser({"-a"}, environment);
        EXPECT_TRUE(kv::testing::WaitFor([&] { return agent.Tray()["installed"] == "1"; }, polls))
            << AgentLog();
        EXPECT_TRUE(kv::testing::WaitFor(
            [&] {
                return AgentLog().find("AGENT: INIT_STATE_CHECK_COMPLETED") != std::string::npos;
            },
            polls))
            << AgentLog();
        return agent;
    }

    // A left click on the tray icon (at the top right, the only one there),
    // then the main window of this title listed shown and on the screen.
    void OpenMainWindowFromTray(const AgentDriverClient& agent, const std::string& title) {
        ASSERT_TRUE(gui_.Click(1012, 16));
        ASSERT_TRUE(kv::testing::WaitFor(
            [&] { return TopLevelShown(agent, title) && gui_.WindowShown("^" + title + "$"); },
            kInstalledAgentPolls))
            << AgentLog();
        ASSERT_TRUE(agent.Ping());
    }

    // A real click in the middle of the link of this label once it shows
    // enabled, waited for up to `polls`.
    void ClickLinkOnceEnabled(const AgentDriverClient& agent, const std::string& label,
                              int polls = kInstalledAgentPolls) {
        WindowReport link;
        ASSERT_TRUE(kv::testing::WaitFor(
            [&] {
                link = ShownLink(agent.Windows(), label);
                return link.enabled && link.width > 0;
            },
            polls))
            << label << "\n"
            << AgentLog();
        ASSERT_TRUE(ClickInside(link)) << label;
    }

    // A left click on the tray icon (at the top right, the only one there);
    // true once the main window (found by its class, or else by its title,
    // the product's agent) is on the screen.
    bool ShowMainWindowFromTray(const AgentDriverClient& agent) {
        using kv::testing::WaitFor;
        if (!gui_.Click(1012, 16)) {
            return false;
        }
        std::string title;
        if (!WaitFor(
                [&] {
                    for (const WindowReport& window : agent.Windows()) {
                        if (window.depth == 0 && window.shown && window.className == "MainGUI") {
                            title = window.label;
                            return true;
                        }
                    }
                    for (const WindowReport& window : agent.Windows()) {
                        // The main window's title is the product's agent,
                        // the notices' hold a colon.
                        if (window.depth == 0 && window.shown &&
                            window.label.rfind("Korvane", 0) == 0 &&
                            window.label.find(':') == std::string::npos) {
                            title = window.label;
                            return true;
                        }
                    }
                    return false;
                },
                kInstalledAgentPolls)) {
            return false;
        }
        return WaitFor([&] { return gui_.WindowShown("^" + title + "$"); }, kInstalledAgentPolls) &&
               agent.Ping();
    }

    // Clicks the middle of the shown, enabled link of this label (a failure
    // when there is none).
    bool ClickShownLink(const AgentDriverClient& agent, const std::string& label) {
        const WindowReport link = ShownLink(agent, label);
        if (link.className.empty() || !link.enabled) {
            ADD_FAILURE() << "no link " << label << "\n" << AgentLog();
            return false;
        }
        return ClickInside(link);
    }

    // The top-level window of the class and its children once the X server
    // shows it and it stays in place (the same place twice in a row: the
    // toolkit shows it a little later than the agent says so, and input
    // before that is lost); empty when it never shows.
    std::vector<WindowReport> WaitForSettledDialog(const AgentDriverClient& agent,
                                                   const std::string& className) {
        using kv::testing::WaitFor;
        std::vector<WindowReport> windows;
        if (!WaitFor(
                [&] {
                    windows = TopLevelWindows(agent.Windows(), className);
                    return !windows.empty();
                },
                kInstalledAgentPolls) ||
            !WaitFor([&] { return gui_.WindowShown("^" + windows[0].label + "$"); },
                     kInstalledAgentPolls)) {
            return {};
        }
        WaitFor(
            [&] {
                const std::vector<WindowReport> again = TopLevelWindows(agent.Windows(), className);
                const bool same =
                    !again.empty() && again[0].x == windows[0].x && again[0].y == windows[0].y &&
                    again[0].width == windows[0].width && again[0].height == windows[0].height;
                if (!again.empty()) {
                    windows = again;
                }
                return same;
            },
            kInstalledAgentPolls);
        return windows;
    }

    // The backup-type dialog once it shows in place, its one-time choice
    // clicked, until the dialog ended with that choice.
    void ChooseOneTimeInBackupTypeDialog(const AgentDriverClient& agent) {
        const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, kBackupTypeClass);
        ASSERT_FALSE(dialog.empty()) << AgentLog();
        const std::vector<WindowReport> choices = OfClass(dialog, "wxBitmapButton");
        ASSERT_FALSE(choices.empty());
        ASSERT_TRUE(ClickInside(choices[0]));
        ASSERT_TRUE(kv::testing::WaitFor(
            [&] { return LastAnswerOf(agent, kBackupTypeClass) == kOneTimeResult; },
            kInstalledAgentPolls))
            << BoxesSeen(agent) << AgentLog();
    }

    // While the server holds the backup's end (HoldBackupEnd): the window's
    // progress display with the percent of the service's last row, every
    // block sent (100 %: the road's volume has too few used blocks for the
    // service to write a percent between 0 and 100).
    void WaitForHeldEndShown(const AgentDriverClient& agent) {
        ASSERT_TRUE(WaitForBackupEndHeld()) << Log();
        const std::string percent = ": " + std::to_string(ReadStateRows().bsi.percent) + "%";
        ASSERT_TRUE(kv::testing::WaitFor([&] { return !TextHolding(agent, percent).empty(); },
                                         kServiceBackupPolls))
            << "the window does not show the row's" << percent << "\n"
            << AgentLog();
    }

    // The one-time backup's end at the service, completed, then the agent's
    // completed display and its notice.
    void ExpectOneTimeBackupCompleted(const AgentDriverClient& agent) {
        using kv::testing::WaitFor;
        const DbBsiRow bsi = WaitForBackupEnd();
        EXPECT_EQ(bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
        ASSERT_TRUE(WaitFor([&] { return !TextHolding(agent, "Status: Backup Completed").empty(); },
                            kServiceBackupPolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor([&] { return HasNotice(agent, "One Time backup Completed."); },
                            kServiceBackupPolls));
    }

    // The settings dialog's three fields (server, name, password) typed
    // through the X server and its one disk ticked.
    void FillInSettings(const std::vector<WindowReport>& dialog, const std::string& server,
                        const std::string& name, const std::string& password) {
        const std::vector<WindowReport> fields = OfClass(dialog, "wxTextCtrl");
        const std::vector<WindowReport> checks = OfClass(dialog, "wxCheckBox");
        ASSERT_EQ(fields.size(), 3u);
        ASSERT_EQ(checks.size(), 1u);
        const std::string typed[] = {server, name, password};
        for (size_t i = 0; i < fields.size(); ++i) {
            ASSERT_TRUE(ClickInside(fields[i]));
            ASSERT_TRUE(gui_.Type(typed[i]));
        }
        ASSERT_TRUE(ClickInside(checks[0], 8));
    }

    // A fresh installation: the config row unset, and the flag the service
    // sets after a recovery raised, with the one after a disk change too
    // unless `diskChanged` is false.
    void MakeFreshInstallation(bool diskChanged = true) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        auto config = std::make_unique<DbConfigRow>();
        ASSERT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
        KvWcsCopy(config->client, ZQSDB_TEXT_CHARS, ZQSDB_UNSET_CLIENT);
        for (WCHAR* field : {config->server, config->cid, config->disk}) {
            KvWcsCopy(field, ZQSDB_TEXT_CHARS, ZQSDB_UNSET);
        }
        EXPECT_EQ(ZQSDB_setconfig(db, config.get()), 0u);
        EXPECT_EQ(ZQSDB_setstateflag(db, ZQSDB_FLAG_RECOVERED, 1), 0u);
        if (diskChanged) {
            EXPECT_EQ(ZQSDB_setstateflag(db, ZQSDB_FLAG_PHYDISKCHG, 1), 0u);
        }
        ZQSDB_closeDB(&db);
    }

    // The pointer to the screen's bottom left corner, off the agent's
    // windows, its notices and the tray: no button, link or icon it clicked
    // stays covered or lit, and no tooltip shows.
    static void MovePointerAway() {
        int status = -1;
        kv::testing::RunOnDisplay(kv::testing::PointerMoveCommand(40, 740), &status);
        EXPECT_EQ(status, 0);
    }

    // The screen, into the data folder and into the agent's screenshots.
    void Shot(const std::string& name) { Shot(name, name); }

    // A dialog's screen, into the data folder's "screenshots" folder and
    // into the agent's screenshots.
    void DialogShot(const std::string& name) {
        std::filesystem::create_directories(data_ + "/screenshots");
        Shot("screenshots/" + name, name);
    }

    // Each picture is taken with the pointer away from what it shows.
    void Shot(const std::string& dataName, const std::string& name) {
        MovePointerAway();
        const std::string shot = data_ + "/" + dataName;
        EXPECT_TRUE(gui_.Screenshot(shot));
        kv::testing::RunShell(
            "cp " + kv::testing::ShellQuoted(shot) + " " +
            kv::testing::ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    std::string AgentLog() const { return kv::testing::ReadText(data_ + "/kvagent.log"); }

    // Whether the agent's log holds this line (after its time stamp).
    bool LoggedLine(const std::string& line) const {
        return AgentLog().find(" - " + line + "\r\n") != std::string::npos;
    }

    // A click in the window, `dx` from its left edge (its middle by default)
    // and half way down.
    bool ClickInside(const WindowReport& window, int dx = -1) const {
        return gui_.Click(window.x + (dx >= 0 ? dx : window.width / 2),
                          window.y + window.height / 2);
    }

    kv::testing::GuiHarness gui_;
    std::vector<pid_t> agents_;
};

}  // namespace kvagent::testing
