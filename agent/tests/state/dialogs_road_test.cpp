// The options and shutdown dialogs of the account's agent on a configured
// installation, used as a person uses them: the main window opened from the
// tray icon, its links and the dialogs' controls clicked through the X
// server. An option changed and applied brings the restart notice and no
// schedule reload; a log-off asked for during a one-time backup is held by
// the shutdown dialog with the backup's texts in the agent's language.
#include <kvStateDb.h>
#include <sys/stat.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_entry_session.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr const char* kOptionsChangedResult = "5100";

// What a person reads in each language.
struct RoadTexts {
    const char* name;
    const char* environment;  // the account's LANG
    const char* uiLanguage;   // the driver's "UiLanguage" flag
    const char* settingsLink;
    const char* optionsLink;
    const char* applyButton;  // with the mnemonic's mark
    const char* restartNotice;
};

constexpr RoadTexts kEnglish{"en",
                             "LANG=C",
                             "en_US",
                             "Settings",
                             "Options",
                             "&Apply",
                             "New options will not take effect until after you restart your "
                             "computer.\n\nPlease restart your computer now."};
constexpr RoadTexts kJapanese{
    "ja_JP",
    "LANG=ja_JP.UTF-8",
    "ja_JP",
    "設定",
    "オプション",
    "適用(&A)",
    "新しいオプションは、コンピューターを再起動するまで有効になりません。\n\n今すぐコンピューター"
    "を再起動してください。"};

// The account's agent and its main window used through the X server.
class MainWindowRoad : public RunEntrySession {
protected:
    using RunEntrySession::RunEntrySession;

    // The agent of the configured installation once its start-up check
    // passed and its tray icon is set.
    AgentDriverClient StartReadyAgent(const RoadTexts& texts) {
        AgentDriverClient agent = StartAgentAsUser({"-a"}, {texts.environment});
        WaitUntilReady(agent, texts);
        return agent;
    }

    void WaitUntilReady(const AgentDriverClient& agent, const RoadTexts& texts) {
        EXPECT_TRUE(WaitFor([&] { return LoggedLine("AGENT: ROTATELOG_TIMER_START"); },
                            kInstalledAgentPolls))
            << AgentLog();
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kInstalledAgentPolls))
            << AgentLog();
        EXPECT_EQ(agent.Flags()["UiLanguage"], texts.uiLanguage);
    }

    static std::optional<WindowReport> Shown(const std::vector<WindowReport>& windows,
                                             const std::string& className,
                                             const std::string& label = std::string()) {
        for (const WindowReport& window : windows) {
            if (window.className == className && window.shown &&
                (label.empty() || window.label == label)) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The box or dialog opened last of those open now (the one in front).
    static std::optional<BoxReport> FrontBox(const AgentDriverClient& agent) {
        const std::vector<BoxReport> boxes = agent.Boxes();
        for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
            if (box->answer == "open") {
                return *box;
            }
        }
        return std::nullopt;
    }

    // Waits until the last dialog of the class ended; its answer.
    static std::string WaitForEnd(const AgentDriverClient& agent, const std::string& className) {
        std::string answer;
        WaitFor(
            [&] {
                answer = LastAnswerOf(agent, className);
                return !answer.empty() && answer != "open";
            },
            kInstalledAgentPolls);
        return answer;
    }
};

class DialogsRoad : public MainWindowRoad {
protected:
    // Options opened from its link, its performance slider moved by clicks
    // on its trough, Apply clicked: the dialog ends with 5100 and the
    // agent tells that the new options need a restart; the runner is not
    // told to reload.
    void ChangedOptionsBringTheRestartNotice(const RoadTexts& texts) {
        AgentDriverClient agent = StartReadyAgent(texts);
        ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
        ASSERT_TRUE(ClickShownLink(agent, texts.optionsLink));
        const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, "options");
        ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
        const std::optional<WindowReport> slider = Shown(dialog, "wxSlider");
        ASSERT_TRUE(slider.has_value());
        // A quarter and three quarters along its trough: whatever the stored
        // value is, one of them moves it.
        ASSERT_TRUE(ClickInside(*slider, slider->width / 4));
        ASSERT_TRUE(ClickInside(*slider, slider->width * 3 / 4));
        const std::optional<WindowReport> apply = Shown(dialog, "wxButton", texts.applyButton);
        ASSERT_TRUE(apply.has_value()) << "no Apply button";
        ASSERT_TRUE(ClickInside(*apply));
        ASSERT_EQ(WaitForEnd(agent, "options"), kOptionsChangedResult) << BoxesSeen(agent);

        std::optional<BoxReport> notice;
        ASSERT_TRUE(WaitFor(
            [&] {
                notice = OpenBox(agent);
                return notice.has_value() && gui_.WindowShown("^" + notice->title + "$");
            },
            kInstalledAgentPolls))
            << BoxesSeen(agent) << AgentLog();
        EXPECT_EQ(notice->message, texts.restartNotice);
        Shot(std::string("agent-road-options-restart-") + texts.name + ".png");
        ASSERT_TRUE(agent.Dismiss("ok"));
        EXPECT_TRUE(
            WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls));
        EXPECT_TRUE(LoggedLine("AGENT: KV_OPTIONS_SAVED")) << AgentLog();
        EXPECT_TRUE(runner_->Messages().empty()) << "a restart is needed, no schedule reload";
    }
};

TEST_P(DialogsRoad, ChangedOptionsBringTheRestartNotice) {
    ChangedOptionsBringTheRestartNotice(kEnglish);
}

TEST_P(DialogsRoad, ChangedOptionsBringTheRestartNoticeInJapanese) {
    ChangedOptionsBringTheRestartNotice(kJapanese);
}

// The account logged on in Japanese with the agent as its Run entry while
// the service runs a one-time backup: another program's log-off is vetoed,
// and the shutdown dialog tells in Japanese of the backup that goes on during
// the log-off, with the log-off's row only; its close box withdraws.
TEST_P(DialogsRoad, LogOffDuringOneTimeBackupShowsTheBackupTextsInJapanese) {
    const std::string socket = Home() + "/logon-driver.sock";
    ASSERT_NO_FATAL_FAILURE(LogOnDuringOneTimeBackup(socket, {"LANG=ja_JP.UTF-8"}));
    AgentDriverClient agent(socket);
    ASSERT_EQ(agent.Flags()["UiLanguage"], "ja_JP");

    // Another program of the session asks for the log-off: vetoed.
    EXPECT_EQ(SessionCommand("logoff"), 3) << "the log-off is vetoed";
    EXPECT_TRUE(LoggedLine("AGENT: SHUTDOWN_LOGOFF_BSI_ACTIVE")) << AgentLog();
    const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, "ShutDownDialog");
    ASSERT_FALSE(dialog.empty()) << AgentLog();
    const auto holds = [&](const std::string& text) { return ShowsLabel(dialog, text); };
    std::string seen;
    for (const WindowReport& window : dialog) {
        seen +=
            window.className + " [" + window.label + "]" + (window.shown ? "" : " hidden") + "\n";
    }
    EXPECT_TRUE(holds("現在バックアップを実行中です。")) << seen;
    EXPECT_TRUE(holds("Korvane エージェントのバックアップを実行中です。")) << seen;
    EXPECT_TRUE(
        holds("ログオフ中も現在のバックアップは続行されます。\n"
              "バックアップの完了後にシャットダウンすることもできます。"))
        << seen;
    EXPECT_TRUE(holds("ログオフ")) << seen;
    EXPECT_FALSE(holds("シャットダウン")) << seen;
    EXPECT_FALSE(holds("再起動")) << seen;
    EXPECT_TRUE(holds("バックアップの完了後にシャットダウンする")) << seen;
    Shot("agent-road-logoff-backup-ja_JP.png");
    ASSERT_TRUE(gui_.ClickCloseBox("^" + dialog[0].label + "$"));
    EXPECT_TRUE(WaitFor([&] { return TopLevelWindows(agent.Windows(), "ShutDownDialog").empty(); },
                        kInstalledAgentPolls));
    EXPECT_EQ(agent.Flags()["EndSessionAllowed"], "0");

    ReleaseBackupEnd();
    EXPECT_EQ(WaitForBackupEnd().state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
    EXPECT_EQ(SessionCommand("logoff", "--force"), 0);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, DialogsRoad, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing

namespace kvagent::testing {
namespace {

constexpr const char* kSettingsPassword = "Road-Secret-7";

std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// The settings dialog reached through the main window of a fresh
// installation: the config row unset and both flags the service sets after a
// recovery or a disk change raised, so the start-up tells of a recovered
// system first (its box answered as a person answers it).
class SettingsRoadMore : public MainWindowRoad {
protected:
    using MainWindowRoad::MainWindowRoad;

    // The agent of the fresh installation, its recovered-system box
    // answered, idle.
    AgentDriverClient StartFreshAgent(const RoadTexts& texts) {
        AgentDriverClient agent = StartAgentAsUser({"-a"}, {texts.environment});
        EXPECT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kInstalledAgentPolls))
            << AgentLog();
        EXPECT_EQ(agent.Flags()["UiLanguage"], texts.uiLanguage);
        EXPECT_TRUE(WaitFor([&] { return OpenBox(agent).has_value(); }, kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        EXPECT_TRUE(agent.Dismiss("ok"));
        EXPECT_TRUE(
            WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls))
            << AgentLog() << BoxesSeen(agent);
        return agent;
    }

    // The main window opened from the tray icon and its Settings link
    // clicked: the settings dialog once it shows (it asks the service for
    // the disk table first).
    std::vector<WindowReport> OpenSettingsFromTheMainWindow(const AgentDriverClient& agent,
                                                            const RoadTexts& texts) {
        if (!ShowMainWindowFromTray(agent) || !ClickShownLink(agent, texts.settingsLink)) {
            return {};
        }
        return WaitForSettledDialog(agent, "configure");
    }

    static std::string Labels(const std::vector<WindowReport>& windows) {
        std::string labels;
        for (const WindowReport& window : windows) {
            labels += window.className + " [" + window.label + "]" +
                      (window.enabled ? "" : " disabled") + "\n";
        }
        return labels;
    }
};

// Settings applied through the main window, then the kinds of backup the
// agent offers next: One Time clicked starts a full backup at the service
// with the new settings, followed through its progress to its end.
TEST_P(SettingsRoadMore, AppliedSettingsThenOneTimeBackupRunsToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
    ASSERT_TRUE(testbed_.AddClient("road-pc3", kSettingsPassword));
    HoldBackupEnd();
    AgentDriverClient agent = StartFreshAgent(kEnglish);
    const std::vector<WindowReport> dialog = OpenSettingsFromTheMainWindow(agent, kEnglish);
    ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
    ASSERT_NO_FATAL_FAILURE(
        FillInSettings(dialog, testbed_.address(), "road-pc3", kSettingsPassword));
    const std::optional<WindowReport> apply = Labelled(dialog, "Apply");
    ASSERT_TRUE(apply.has_value());
    ASSERT_TRUE(ClickInside(*apply));
    ASSERT_EQ(WaitForEnd(agent, "configure"), kSettingsApplied) << BoxesSeen(agent) << AgentLog();

    // The backup-type dialog follows by itself; One Time clicked.
    const std::vector<WindowReport> backupType = WaitForSettledDialog(agent, "backUp");
    ASSERT_FALSE(backupType.empty()) << BoxesSeen(agent) << AgentLog();
    const std::vector<WindowReport> choices = OfClass(backupType, "wxBitmapButton");
    ASSERT_FALSE(choices.empty());
    ASSERT_TRUE(ClickInside(choices[0]));
    ASSERT_EQ(WaitForEnd(agent, "backUp"), kOneTimeResult) << BoxesSeen(agent);

    // The service takes the request with the settings just stored and the
    // agent follows the backup: D2 while the server holds its end.
    ASSERT_TRUE(
        WaitFor([&] { return AgentLog().find("AGENT: START_BSI_STATIC_EVT") != std::string::npos; },
                kServiceBackupPolls))
        << AgentLog();
    EXPECT_EQ(AgentLog().find("AGENT: BSI_STATIC_EVT_FAILED"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(WaitForHeldEndShown(agent));
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string progress = TextHolding(agent, "Percent Done: ");
            return progress.find("Backup Type: One Time Backup") != std::string::npos;
        },
        kServiceBackupPolls))
        << AgentLog();
    ASSERT_TRUE(ShowMainWindowFromTray(agent)) << AgentLog();
    Shot("agent-road-settings-backup-D2-en.png");

    ReleaseBackupEnd();
    ASSERT_NO_FATAL_FAILURE(ExpectOneTimeBackupCompleted(agent));
    Shot("agent-road-settings-backup-D5-en.png");
    // The settings the backup ran with, as Apply stored them.
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    auto config = std::make_unique<DbConfigRow>();
    EXPECT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
    ZQSDB_closeDB(&db);
    EXPECT_EQ(Narrow(config->client), "road-pc3");
    EXPECT_EQ(Narrow(config->disk), "1");
    EXPECT_FALSE(std::filesystem::exists(data_ + "/identity.ppk"));
}

// The logins the server refuses or answers otherwise, each tried through the
// main window's Settings link with typed fields and Apply on the running
// agent; the driver answers the boxes as the user would.
TEST_P(SettingsRoadMore, LoginOutcomesAsTheServerAnswers) {
    ASSERT_TRUE(testbed_.AddClient("road-old", kSettingsPassword));
    ASSERT_TRUE(testbed_.AddClient("road-bound", kSettingsPassword, "5550001234"));
    ASSERT_TRUE(testbed_.AddClient("road-left", kSettingsPassword, "5550001234"));
    ASSERT_TRUE(testbed_.AddClient("road-pwd", "another-password"));
    const std::string bound =
        "Authentication failed.\n\nThe Agent account you are authenticating is currently "
        "associated to another computer.\n\nDo you wish to take ownership and associate this "
        "Agent account with this computer?\n\nIf you are not sure, click NO.";
    const std::string invalidLogin = "Authentication failed:\n\nInvaild Agent Name or Password.";
    const std::string networkFailure =
        "Authentication failed:\n\nPlease check network connection and Korvane IP address.";
    struct Case {
        const char* what;
        const char* server;  // "" the testbed's address
        const char* name;
        const char* storedCid;
        const char* control;
        const char* answer;  // the driver's answer to the box; "" no box
        std::string box;
        bool stored;                        // the dialog ended with 10005
        std::vector<std::string> logLines;  // each the start of a line
    };
    // Nothing listens on the unreachable server's address.
    const Case cases[] = {
        {"a wrong password",
         "",
         "road-pwd",
         "QM",
         "{}",
         "ok",
         invalidLogin,
         false,
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_PWDFAIL"}},
        {"an unknown client",
         "",
         "road-nobody",
         "QM",
         "{}",
         "ok",
         invalidLogin,
         false,
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_NOCLIENT"}},
        {"an unreachable server",
         "127.1.2.3",
         "road-old",
         "QM",
         "{}",
         "ok",
         networkFailure,
         false,
         {"AGENT: AUTHEN_API_NEW", "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_"}},
        {"an account bound elsewhere, left",
         "",
         "road-left",
         "5550009999",
         "{}",
         "no",
         bound,
         false,
         {"AGENT: AUTHEN_API_NEW_FORCE_CID ABORTED"}},
        {"an account bound elsewhere, taken over",
         "",
         "road-bound",
         "5550009999",
         "{}",
         "yes",
         bound,
         true,
         {"AGENT: EXISTING_AGENT", "AGENT: AUTHEN_API_NEW_CID_MISMATCHED",
          "AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_CLTPWD_CIDFAIL",
          "AGENT: AUTHEN_API_NEW_FORCE_CID"}},
        {"a server without the new command gets the older one",
         "",
         "road-old",
         "QM",
         R"({"answer": {"cltauth": "Command not found!"}})",
         "",
         "",
         true,
         {"AGENT: AUTH_ERR ErrCode: ZQNET_ERR_NETAPI_APIVER_FAIL", "AGENT: AUTHEN_API_OLD"}},
    };
    ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
    AgentDriverClient agent = StartFreshAgent(kEnglish);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The config row as the case has it, read by the dialog's build.
        ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
        {
            ZQSDB_DBHANDLE db = nullptr;
            ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
            auto config = std::make_unique<DbConfigRow>();
            ASSERT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
            KvWcsCopy(config->cid, ZQSDB_TEXT_CHARS,
                      reinterpret_cast<const WCHAR*>(kv::ToUtf16(c.storedCid).c_str()));
            ASSERT_EQ(ZQSDB_setconfig(db, config.get()), 0u);
            ZQSDB_closeDB(&db);
        }
        testbed_.Control(c.control);
        const size_t logBefore = AgentLog().size();
        const size_t boxesBefore = agent.Boxes().size();

        const std::vector<WindowReport> dialog = OpenSettingsFromTheMainWindow(agent, kEnglish);
        ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
        ASSERT_NO_FATAL_FAILURE(FillInSettings(dialog, *c.server ? c.server : testbed_.address(),
                                               c.name, kSettingsPassword));
        const std::optional<WindowReport> apply = Labelled(dialog, "Apply");
        ASSERT_TRUE(apply.has_value());
        ASSERT_TRUE(ClickInside(*apply));

        if (*c.answer) {
            std::optional<BoxReport> box;
            ASSERT_TRUE(WaitFor(
                [&] {
                    box = FrontBox(agent);
                    return box.has_value() && box->className != "configure";
                },
                kInstalledAgentPolls))
                << BoxesSeen(agent) << AgentLog();
            EXPECT_EQ(box->message, c.box);
            EXPECT_EQ(box->title, "Authentication Error");
            ASSERT_TRUE(agent.Dismiss(c.answer));
        }
        if (c.stored) {
            ASSERT_EQ(WaitForEnd(agent, "configure"), kSettingsApplied)
                << BoxesSeen(agent) << AgentLog();
            // The kinds of backup are offered next; Cancel leaves them.
            const std::vector<WindowReport> backupType = WaitForSettledDialog(agent, "backUp");
            ASSERT_FALSE(backupType.empty()) << BoxesSeen(agent) << AgentLog();
            const std::optional<WindowReport> cancel = Labelled(backupType, "Cancel");
            ASSERT_TRUE(cancel.has_value());
            ASSERT_TRUE(ClickInside(*cancel));
            EXPECT_EQ(WaitForEnd(agent, "backUp"), "10029");
        } else {
            // The dialog stays for another try; its close box ends it.
            ASSERT_TRUE(WaitFor(
                [&] {
                    const std::string log = AgentLog();
                    const std::optional<BoxReport> front = FrontBox(agent);
                    return log.find(" - AGENT: SETTING_DELETE_SSHID\r\n", logBefore) !=
                               std::string::npos &&
                           front.has_value() && front->className == "configure";
                },
                kInstalledAgentPolls))
                << BoxesSeen(agent) << AgentLog();
            // The close box asks first; Yes ends it.
            ASSERT_TRUE(gui_.ClickCloseBox("^" + dialog[0].label + "$"));
            std::optional<BoxReport> question;
            ASSERT_TRUE(WaitFor(
                [&] {
                    question = FrontBox(agent);
                    return question.has_value() && question->className != "configure";
                },
                kInstalledAgentPolls))
                << BoxesSeen(agent);
            EXPECT_EQ(question->title, "Korvane Agent: Question");
            ASSERT_TRUE(agent.Dismiss("yes"));
            EXPECT_EQ(WaitForEnd(agent, "configure"), "10003") << BoxesSeen(agent);
        }
        // The login's box at most: the case's (none after the question's No).
        const std::vector<BoxReport> boxes = agent.Boxes();
        size_t shownBoxes = 0;
        for (size_t i = boxesBefore; i < boxes.size(); ++i) {
            shownBoxes += boxes[i].title == "Authentication Error";
        }
        EXPECT_EQ(shownBoxes, *c.answer ? 1u : 0u) << BoxesSeen(agent);
        const std::string log = AgentLog().substr(logBefore);
        for (const std::string& line : c.logLines) {
            EXPECT_NE(log.find(" - " + line), std::string::npos) << line << "\n" << log;
        }
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        auto config = std::make_unique<DbConfigRow>();
        EXPECT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
        ZQSDB_closeDB(&db);
        if (c.stored) {
            EXPECT_EQ(Narrow(config->client), c.name);
            EXPECT_NE(Narrow(config->cid), c.storedCid);
            EXPECT_FALSE(Narrow(config->cid).empty());
        } else {
            EXPECT_EQ(Narrow(config->cid), c.storedCid) << "nothing stored";
            EXPECT_EQ(Narrow(config->client), Narrow(ZQSDB_UNSET_CLIENT));
        }
        EXPECT_FALSE(std::filesystem::exists(data_ + "/identity.ppk"));
    }
    EXPECT_EQ(AgentLog().find(kSettingsPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, SettingsRoadMore, ::testing::Values(1));

// Disks 1 and 2 beside the installation's C:: a FAT32 volume (E:) and a
// Linux partition on one, a partition of type 0x42 (a dynamic disk's) on the
// other.
constexpr const char* kMoreDisks =
    "[disk1]\nimage=disks/data.img\npartition1=E\npartition2=none\n"
    "[disk2]\nimage=disks/dynamic.img\npartition1=none\n";

class SettingsRoadMoreDisks : public SettingsRoadMore {
protected:
    SettingsRoadMoreDisks() : SettingsRoadMore(kMoreDisks) {}

    // The further disks are made before the machine host starts, which
    // reads its disks then.
    void MakeDisk() override {
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks);
        using kv::testing::ShellQuoted;
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) +
            "; truncate -s 40M e.part; mkfs.fat -F 32 -S 512 -s 1 -h 2048 -i 0A0B0C0D -n KVDATA "
            "e.part >/dev/null; truncate -s 60M data.img; printf 'label-id: "
            "0x4b560001\\n2048,81920,c\\n83968,,83\\n' | sfdisk -q data.img >/dev/null; dd "
            "if=e.part of=data.img bs=512 seek=2048 conv=notrunc,sparse status=none; rm e.part; "
            "truncate -s 16M dynamic.img; printf 'label-id: 0x4b560002\\n2048,,42\\n' | sfdisk -q "
            "dynamic.img >/dev/null";
        int status = -1;
        const std::string output =
            kv::testing::RunShell("sh -c " + ShellQuoted(script) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
        SettingsRoadMore::MakeDisk();
    }

    // The installation's disk is made with a random disk signature and
    // volume serial; fixed ones give every machine the same disk table.
    void AdjustDisks() override {
        using kv::testing::ShellQuoted;
        const std::string script = "set -e; cd " + ShellQuoted(machine_.Root() + "/disks") +
                                   "; sfdisk -q --disk-id c.img 0x4b560000 >/dev/null; printf "
                                   "'\\001\\002\\003\\004\\315\\253\\064\\022' | dd of=c.img bs=1 "
                                   "seek=1048648 conv=notrunc status=none";
        int status = -1;
        const std::string output =
            kv::testing::RunShell("sh -c " + ShellQuoted(script) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
    }

    // The real disk list as the running service found it, in the language
    // of the texts: three disks, the dynamic one not to be chosen.
    void ShowsTheRealDiskList(const RoadTexts& texts, const std::string& shot) {
        ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
        AgentDriverClient agent = StartFreshAgent(texts);
        const std::vector<WindowReport> dialog = OpenSettingsFromTheMainWindow(agent, texts);
        ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
        const std::string labels = Labels(dialog);
        const std::vector<WindowReport> checks = OfClass(dialog, "wxCheckBox");
        ASSERT_EQ(checks.size(), 3u) << labels;
        EXPECT_TRUE(checks[0].enabled) << labels;
        EXPECT_TRUE(checks[1].enabled) << labels;
        EXPECT_FALSE(checks[2].enabled) << labels;
        EXPECT_TRUE(Labelled(dialog, "Disk 2\n16.00 MiB\nDynamic Disk").has_value()) << labels;
        for (const char* row :
             {"Disk 0\n", "Disk 1\n", "KVROAD  (C:) NTFS_", "KVDATA  (E:) FAT32_",
              "Linux (Unix) Partition_", "Disk 2\n", "Windows Dynamic Disk (Not Supported)"}) {
            EXPECT_TRUE(Labelled(dialog, row).has_value()) << row << "\n" << labels;
        }
        EXPECT_FALSE(Labelled(dialog, "Unable to get disk information").has_value()) << labels;
        DialogShot(shot);
    }
};

TEST_P(SettingsRoadMoreDisks, ShowsTheRealDiskList) {
    ShowsTheRealDiskList(kEnglish, "settings-road-disks-en.png");
}

TEST_P(SettingsRoadMoreDisks, ShowsTheRealDiskListInJapanese) {
    ShowsTheRealDiskList(kJapanese, "settings-road-disks-ja_JP.png");
}

// Both disks that can be chosen ticked on the mixed machine, the settings
// typed and applied: the real login, then the stored row, the cleared flags
// and a dsk.toc that lists the machine's disks and volumes as the service's
// table has them (the committed golden file).
TEST_P(SettingsRoadMoreDisks, AppliesOnTheMixedMachine) {
    ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation());
    ASSERT_TRUE(testbed_.AddClient("road-mixed", kSettingsPassword));
    AgentDriverClient agent = StartFreshAgent(kEnglish);
    const std::vector<WindowReport> dialog = OpenSettingsFromTheMainWindow(agent, kEnglish);
    ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
    const std::vector<WindowReport> fields = OfClass(dialog, "wxTextCtrl");
    const std::vector<WindowReport> checks = OfClass(dialog, "wxCheckBox");
    ASSERT_EQ(fields.size(), 3u);
    ASSERT_EQ(checks.size(), 3u) << Labels(dialog);
    const std::string typed[] = {testbed_.address(), "Road-Mixed", kSettingsPassword};
    for (size_t i = 0; i < fields.size(); ++i) {
        ASSERT_TRUE(ClickInside(fields[i]));
        ASSERT_TRUE(gui_.Type(typed[i]));
    }
    for (const WindowReport& check : checks) {
        if (check.enabled) {
            ASSERT_TRUE(ClickInside(check, 8));
        }
    }
    const std::optional<WindowReport> apply = Labelled(dialog, "Apply");
    ASSERT_TRUE(apply.has_value());
    // Whatever dsk.toc the installation has is the agent's to write anew.
    std::filesystem::remove(data_ + "/dsk.toc");
    ASSERT_TRUE(ClickInside(*apply));
    ASSERT_EQ(WaitForEnd(agent, "configure"), kSettingsApplied) << BoxesSeen(agent) << AgentLog();

    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    auto config = std::make_unique<DbConfigRow>();
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    EXPECT_EQ(ZQSDB_getconfig(db, config.get()), 0u);
    EXPECT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
    ZQSDB_closeDB(&db);
    EXPECT_EQ(Narrow(config->client), "road-mixed");
    EXPECT_EQ(Narrow(config->server), testbed_.address());
    EXPECT_FALSE(Narrow(config->cid).empty());
    EXPECT_NE(Narrow(config->cid), "QM");
    EXPECT_EQ(Narrow(config->disk), "110") << "the dynamic disk is never chosen";
    EXPECT_EQ(state.recovered, 0);
    EXPECT_EQ(state.phydiskchg, 0u);

    const std::string written = kv::testing::ReadText(data_ + "/dsk.toc");
    const std::string golden =
        kv::testing::ReadText(std::string(KV_AGENT_ROAD_GOLDEN_DIR) + "/mixed_machine_dsk.toc");
    ASSERT_FALSE(golden.empty());
    if (written != golden) {
        // Kept beside the screenshots to be looked at.
        std::filesystem::copy_file(data_ + "/dsk.toc",
                                   std::string(KV_SCREENSHOT_DIR) + "/mixed_machine_dsk.toc",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(written, golden);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/identity.ppk"));
    EXPECT_EQ(AgentLog().find(kSettingsPassword), std::string::npos);
    EXPECT_EQ(Log().find(kSettingsPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, SettingsRoadMoreDisks, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
