// What the main window refuses and what it tells when a dialog could not
// store its work, used as a person uses it: the window opened from the tray
// icon, its links and the dialogs' buttons clicked through the X server, the
// boxes answered through the driver. The Backup and Settings links while the
// real service runs a one-time backup, protection, or has written a state it
// never should; the menu links a running backup leaves usable; the database
// error box after the settings and options dialogs could not write; the
// backup displays in Japanese.
#include <kvStateDb.h>
#include <sqlite3.h>
#include <win32/wtext.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installed_agent_fixture.h"
#include "machine_language_choice.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr const char* kOptionsClass = "options";
constexpr const char* kOptionsCancelResult = "5101";
constexpr const char* kSettingsClass = "configure";
constexpr const char* kDatabaseErrorResult = "9090";
constexpr const char* kPassword = "Road-Secret-7";

// The main state the service's state row holds when a link is clicked.
enum class MainState { Protection = 1, FullBackup = 2, Unknown = 3 };

// A link refused in a state: the box's caption and text, and the log line
// written before it (none for the plain refusals).
struct RefusalCase {
    MainState state;
    const char* link;
    const char* caption;
    const char* text;
    const char* logLine;
    const char* shot;
};

constexpr const char* kInformation = "Korvane Agent: Information";
constexpr const char* kInvalidState =
    "Windows service is not responding correctly. Invalid state.\n\n"
    "Please restart your computer and try again.";

constexpr RefusalCase kRefusals[] = {
    {MainState::FullBackup, "Backup", kInformation, "A backup is already in progress.", "",
     "agent-road-refusal-backup-2-en.png"},
    {MainState::FullBackup, "Settings", kInformation, "A backup is currently in progress.", "",
     "agent-road-refusal-settings-2-en.png"},
    {MainState::Protection, "Backup", kInformation,
     "Continuous Protection is active.\n\nTo create a new backup, please stop Continuous "
     "Protection first.",
     "", "agent-road-refusal-backup-1-en.png"},
    {MainState::Protection, "Settings", kInformation,
     "Continuous Protection is active.\n\nPlease cancel Continuous Protection to re-configure "
     "Korvane Agent.",
     "", "agent-road-refusal-settings-1-en.png"},
    {MainState::Unknown, "Backup", "Korvane Agent: Error", kInvalidState,
     "AGENT: BACKUP_MAINSTATE_CHK INVALID_STATE", "agent-road-refusal-backup-3-en.png"},
    {MainState::Unknown, "Settings", "Korvane Agent: Error", kInvalidState,
     "AGENT: AGENT_CONFIG_MAINSTATE_CHK INVALID_STATE", "agent-road-refusal-settings-3-en.png"},
};

// The menu links as a backup display leaves them: the start of a backup
// enables them and greys Options, the progress displays leave them, the
// final displays enable all three.
struct MenuLinks {
    bool backup, settings, options;
};
constexpr MenuLinks kDuringBackup{true, true, false};
constexpr MenuLinks kAfterBackup{true, true, true};

// The labels of the menu links and what the backup displays show, in each
// language.
struct BackupTexts {
    const char* name;
    const char* environment;  // the agent's LANG
    const char* windowTitle;
    const char* backup;
    const char* settings;
    const char* options;
    const char* percentDone;
    const char* completed;
};

constexpr BackupTexts kEnglish{"en",       "LANG=C",  "Korvane Agent",  "Backup",
                               "Settings", "Options", "Percent Done: ", "Status: Backup Completed"};
constexpr BackupTexts kJapanese{
    "ja_JP", "LANG=ja_JP.UTF-8", "Korvane エージェント", "バックアップ",
    "設定",  "オプション",       "進行状況: ",           "状態: バックアップが完了しました"};

// The link of this label as the agent reports it (an empty class when none).
WindowReport LinkOf(const std::vector<WindowReport>& windows, const std::string& label) {
    for (const WindowReport& window : windows) {
        if (window.className == "ColouredLink" && window.label == label) {
            return window;
        }
    }
    return WindowReport{};
}

size_t DialogsOfClass(const AgentDriverClient& agent, const std::string& className) {
    const std::vector<BoxReport> boxes = agent.Boxes();
    return static_cast<size_t>(std::count_if(
        boxes.begin(), boxes.end(), [&](const BoxReport& b) { return b.className == className; }));
}

class AgentStateRoadRefusal : public InstalledAgent {
protected:
    // The agent started in `environment`, its start-up check passed and its
    // tray icon set.
    AgentDriverClient StartIdleAgent(const std::string& environment) {
        return StartAgentPastStartUpCheck(kServiceBackupPolls, {environment});
    }

    static std::optional<WindowReport> Button(const std::vector<WindowReport>& dialog,
                                              const std::string& label) {
        for (const WindowReport& window : dialog) {
            std::string shown = window.label;
            std::erase(shown, '&');  // the mnemonic's mark
            if (window.className == "wxButton" && shown == label) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The box open now, once the X server shows it: its report.
    std::optional<BoxReport> WaitForShownBox(const AgentDriverClient& agent) {
        std::optional<BoxReport> box;
        if (!WaitFor([&] { return (box = OpenBox(agent)).has_value(); }, kServiceBackupPolls)) {
            return std::nullopt;
        }
        WaitFor([&] { return gui_.WindowShown("^" + box->title + "$"); }, kInstalledAgentPolls);
        return box;
    }

    // Answers the open box with OK, until the agent is idle again.
    void DismissBox(const AgentDriverClient& agent) {
        ASSERT_TRUE(agent.Dismiss("ok"));
        ASSERT_TRUE(WaitFor([&] { return !OpenBox(agent).has_value(); }, kInstalledAgentPolls))
            << BoxesSeen(agent);
        ASSERT_TRUE(
            WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kInstalledAgentPolls));
    }

    // Each refusal of the state, clicked on the window: its box with its
    // caption and text, its log line, and no dialog opened.
    void ExpectRefusals(const AgentDriverClient& agent, MainState state) {
        const size_t backupTypes = DialogsOfClass(agent, kBackupTypeClass);
        const size_t settings = DialogsOfClass(agent, kSettingsClass);
        for (const RefusalCase& c : kRefusals) {
            if (c.state != state) {
                continue;
            }
            SCOPED_TRACE(std::string(c.link) + " in state " +
                         std::to_string(static_cast<int>(c.state)));
            const bool logs = *c.logLine != '\0';
            const size_t logged = logs ? CountOf(AgentLog(), c.logLine) : 0;
            ASSERT_NO_FATAL_FAILURE(ClickLinkOnceEnabled(agent, c.link));
            const std::optional<BoxReport> box = WaitForShownBox(agent);
            ASSERT_TRUE(box.has_value()) << BoxesSeen(agent) << AgentLog();
            EXPECT_EQ(box->title, c.caption);
            EXPECT_EQ(box->message, c.text);
            if (logs) {
                EXPECT_EQ(CountOf(AgentLog(), c.logLine), logged + 1) << AgentLog();
            }
            Shot(c.shot);
            ASSERT_NO_FATAL_FAILURE(DismissBox(agent));
        }
        EXPECT_EQ(DialogsOfClass(agent, kBackupTypeClass), backupTypes) << BoxesSeen(agent);
        EXPECT_EQ(DialogsOfClass(agent, kSettingsClass), settings) << BoxesSeen(agent);
    }

    // The menu links of the window as the display should leave them.
    static void ExpectMenuLinks(const AgentDriverClient& agent, const BackupTexts& texts,
                                const MenuLinks& expected) {
        const std::vector<WindowReport> windows = agent.Windows();
        const WindowReport backup = LinkOf(windows, texts.backup);
        const WindowReport settings = LinkOf(windows, texts.settings);
        const WindowReport options = LinkOf(windows, texts.options);
        EXPECT_TRUE(backup.shown && settings.shown && options.shown);
        EXPECT_EQ(backup.enabled, expected.backup) << texts.backup;
        EXPECT_EQ(settings.enabled, expected.settings) << texts.settings;
        EXPECT_EQ(options.enabled, expected.options) << texts.options;
    }

    // The Backup link clicked, then the one-time choice of the backup-type
    // dialog: the request taken, the window hidden, the service backing up.
    void StartOneTimeBackup(const AgentDriverClient& agent, const BackupTexts& texts) {
        ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, texts.windowTitle));
        ASSERT_NO_FATAL_FAILURE(ClickLinkOnceEnabled(agent, texts.backup));
        ASSERT_NO_FATAL_FAILURE(ChooseOneTimeInBackupTypeDialog(agent));
        ASSERT_TRUE(WaitFor(
            [&] { return AgentLog().find("AGENT: START_BSI_STATIC_EVT") != std::string::npos; },
            kServiceBackupPolls))
            << AgentLog();
        EXPECT_TRUE(
            WaitFor([&] { return !TopLevelShown(agent, texts.windowTitle); }, kServiceBackupPolls));
        ASSERT_TRUE(WaitFor(
            [&] { return ReadStateRows().state.state == static_cast<UINT32>(ZQSDB_STATEMAN_BSI); },
            kServiceBackupPolls))
            << Log();
    }

    // The in-progress display with the row's percent, while the server holds
    // the backup's end; the main window opened on it.
    void WaitForProgressDisplay(const AgentDriverClient& agent, const BackupTexts& texts) {
        ASSERT_TRUE(WaitForBackupEndHeld()) << Log();
        const DbBsiRow row = ReadStateRows().bsi;
        const std::string percent = texts.percentDone + std::to_string(row.percent) + "%";
        ASSERT_TRUE(
            WaitFor([&] { return TextHolding(agent, percent).find(percent) != std::string::npos; },
                    kServiceBackupPolls))
            << TextHolding(agent, texts.percentDone) << " / " << row.percent << "\n"
            << AgentLog();
        ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, texts.windowTitle));
    }

    // The backup's end: the completed display, the thread ended.
    void WaitForCompletedDisplay(const AgentDriverClient& agent, const BackupTexts& texts) {
        EXPECT_EQ(WaitForBackupEnd().state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED)) << Log();
        ASSERT_TRUE(WaitFor([&] { return !TextHolding(agent, texts.completed).empty(); },
                            kServiceBackupPolls))
            << AgentLog();
        ASSERT_TRUE(WaitFor(
            [&] { return AgentLog().find("AGENT: BSI_THREAD_TERMINATED") != std::string::npos; },
            kServiceBackupPolls))
            << AgentLog();
    }

    // The state row's main state as the service would never write it.
    void WriteServiceState(UINT32 value) {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
        EXPECT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
        state.state = value;
        EXPECT_EQ(ZQSDB_setstate(db, &state), 0u);
        ZQSDB_closeDB(&db);
    }
};

// A one-time backup clicked from the window: while it runs the Backup and
// Settings links stay usable and each refuses with its box, Options is
// greyed; the completed display gives all three back.
TEST_P(AgentStateRoadRefusal, BackupRunningRefusesBackupAndSettingsAndGreysOptions) {
    HoldBackupEnd();
    AgentDriverClient agent = StartIdleAgent(kEnglish.environment);
    ASSERT_NO_FATAL_FAILURE(StartOneTimeBackup(agent, kEnglish));
    ASSERT_NO_FATAL_FAILURE(WaitForProgressDisplay(agent, kEnglish));
    ExpectMenuLinks(agent, kEnglish, kDuringBackup);
    ASSERT_NO_FATAL_FAILURE(ExpectRefusals(agent, MainState::FullBackup));
    ExpectMenuLinks(agent, kEnglish, kDuringBackup);

    ReleaseBackupEnd();
    ASSERT_NO_FATAL_FAILURE(WaitForCompletedDisplay(agent, kEnglish));
    ExpectMenuLinks(agent, kEnglish, kAfterBackup);
}

// Protection running at the service: Backup and Settings refuse with their
// boxes; Options opens (its Cancel clicked).
TEST_P(AgentStateRoadRefusal, ProtectionRefusesBackupAndSettingsButNotOptions) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    AgentDriverClient agent = StartIdleAgent(kEnglish.environment);
    ASSERT_TRUE(
        WaitFor([&] { return !TextHolding(agent, "Status: Continuous Protection Active").empty(); },
                kServiceBackupPolls))
        << AgentLog();
    ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kEnglish.windowTitle));
    ExpectMenuLinks(agent, kEnglish, kAfterBackup);
    ASSERT_NO_FATAL_FAILURE(ExpectRefusals(agent, MainState::Protection));

    ASSERT_NO_FATAL_FAILURE(ClickLinkOnceEnabled(agent, kEnglish.options));
    const std::vector<WindowReport> dialog = WaitForSettledDialog(agent, kOptionsClass);
    ASSERT_FALSE(dialog.empty()) << BoxesSeen(agent) << AgentLog();
    const std::optional<WindowReport> cancel = Button(dialog, "Cancel");
    ASSERT_TRUE(cancel.has_value());
    ASSERT_TRUE(ClickInside(*cancel));
    EXPECT_TRUE(WaitFor([&] { return LastAnswerOf(agent, kOptionsClass) == kOptionsCancelResult; },
                        kInstalledAgentPolls))
        << BoxesSeen(agent);
    EXPECT_EQ(ReadStateRows().state.state, static_cast<UINT32>(ZQSDB_STATEMAN_CIB));
}

// A main state the service never writes: Backup and Settings each tell the
// service is not answering correctly, with their log lines.
TEST_P(AgentStateRoadRefusal, UnknownServiceStateRefusesBackupAndSettings) {
    AgentDriverClient agent = StartIdleAgent(kEnglish.environment);
    ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kEnglish.windowTitle));
    ExpectMenuLinks(agent, kEnglish, kAfterBackup);
    ASSERT_NO_FATAL_FAILURE(WriteServiceState(static_cast<UINT32>(MainState::Unknown)));
    ASSERT_NO_FATAL_FAILURE(ExpectRefusals(agent, MainState::Unknown));
    EXPECT_EQ(ReadStateRows().state.state, static_cast<UINT32>(MainState::Unknown));
}

// The settings dialog and then the options dialog opened from their links
// while another connection holds the database locked at Apply: each ends
// with 9090 and the window tells of the database error.
TEST_P(AgentStateRoadRefusal, DialogsThatCannotStoreEndInTheDatabaseErrorBox) {
    // A new user's installation: the config row unset, the recovered flag
    // raised.
    ASSERT_NO_FATAL_FAILURE(MakeFreshInstallation(/*diskChanged=*/false));
    ASSERT_TRUE(testbed_.AddClient("road-pc3", kPassword));
    AgentDriverClient agent = StartAgentAsUser({"-a"}, {kEnglish.environment});
    // The recovered system's box at start-up, answered as a person would.
    ASSERT_TRUE(WaitFor([&] { return OpenBox(agent).has_value(); }, kServiceBackupPolls))
        << AgentLog() << BoxesSeen(agent);
    ASSERT_NO_FATAL_FAILURE(DismissBox(agent));
    ASSERT_NO_FATAL_FAILURE(OpenMainWindowFromTray(agent, kEnglish.windowTitle));

    // Holds the database locked from another connection while `apply` is
    // clicked, until the dialog of the class ended.
    const auto applyWhileLocked = [&](const std::string& className, const WindowReport& apply) {
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open_v2(DatabaseFile().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        // The service or the agent may be writing just now: wait for them.
        sqlite3_busy_timeout(holder, 120000);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const bool clicked = ClickInside(apply);
        const bool ended = clicked && WaitFor(
                                          [&] {
                                              const std::string answer =
                                                  LastAnswerOf(agent, className);
                                              return !answer.empty() && answer != "open";
                                          },
                                          kServiceBackupPolls);
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        ASSERT_TRUE(ended) << AgentLog() << BoxesSeen(agent);
        EXPECT_EQ(LastAnswerOf(agent, className), kDatabaseErrorResult) << BoxesSeen(agent);
    };
    const auto expectDatabaseErrorBox = [&](const std::string& shot) {
        const std::optional<BoxReport> box = WaitForShownBox(agent);
        ASSERT_TRUE(box.has_value()) << BoxesSeen(agent) << AgentLog();
        EXPECT_EQ(box->title, kInformation);
        EXPECT_EQ(box->message, "Database error.\n\nPlease restart Korvane Agent and try again.");
        Shot(shot);
        ASSERT_NO_FATAL_FAILURE(DismissBox(agent));
    };

    // Settings: server, name and password typed, the disk ticked, Apply.
    ASSERT_NO_FATAL_FAILURE(ClickLinkOnceEnabled(agent, kEnglish.settings));
    const std::vector<WindowReport> settings = WaitForSettledDialog(agent, kSettingsClass);
    ASSERT_FALSE(settings.empty()) << BoxesSeen(agent) << AgentLog();
    ASSERT_NO_FATAL_FAILURE(FillInSettings(settings, testbed_.address(), "road-pc3", kPassword));
    const std::optional<WindowReport> settingsApply = Button(settings, "Apply");
    ASSERT_TRUE(settingsApply.has_value());
    ASSERT_NO_FATAL_FAILURE(applyWhileLocked(kSettingsClass, *settingsApply));
    EXPECT_NE(AgentLog().find(" - AGENT: KV_CONFIG_SETCONFIG_FAILED - ZQSDB_"), std::string::npos)
        << AgentLog();
    ASSERT_NO_FATAL_FAILURE(expectDatabaseErrorBox("agent-road-refusal-settings-9090-en.png"));
    // The backup flow is not offered after a failed store.
    EXPECT_EQ(DialogsOfClass(agent, kBackupTypeClass), 0u) << BoxesSeen(agent);

    // Options: Apply as the dialog opened.
    const size_t runnerMessages = runner_->Messages().size();
    ASSERT_NO_FATAL_FAILURE(ClickLinkOnceEnabled(agent, kEnglish.options));
    const std::vector<WindowReport> options = WaitForSettledDialog(agent, kOptionsClass);
    ASSERT_FALSE(options.empty()) << BoxesSeen(agent) << AgentLog();
    const std::optional<WindowReport> optionsApply = Button(options, "Apply");
    ASSERT_TRUE(optionsApply.has_value());
    ASSERT_NO_FATAL_FAILURE(applyWhileLocked(kOptionsClass, *optionsApply));
    EXPECT_NE(AgentLog().find(" - AGENT: KV_OPTIONS_SETOPTION_FAILED - ZQSDB_"), std::string::npos)
        << AgentLog();
    ASSERT_NO_FATAL_FAILURE(expectDatabaseErrorBox("agent-road-refusal-options-9090-en.png"));
    EXPECT_EQ(runner_->Messages().size(), runnerMessages) << "no reload after a failed store";
}

// The backup displays as a Japanese reader sees them (the machine's language
// choice): in progress with the menu links a backup leaves, then completed.
TEST_P(AgentStateRoadRefusal, BackupDisplaysInJapanese) {
    ASSERT_NO_FATAL_FAILURE(kvagent_testing::StoreMachineLanguageChoice(429));  // ja_JP
    HoldBackupEnd();
    AgentDriverClient agent = StartIdleAgent(kJapanese.environment);
    ASSERT_EQ(agent.Flags()["UiLanguage"], "ja_JP");
    ASSERT_NO_FATAL_FAILURE(StartOneTimeBackup(agent, kJapanese));
    ASSERT_NO_FATAL_FAILURE(WaitForProgressDisplay(agent, kJapanese));
    ExpectMenuLinks(agent, kJapanese, kDuringBackup);
    EXPECT_FALSE(TextHolding(agent, "バックアップ中...").empty());
    Shot("agent-road-refusal-D2-ja_JP.png");

    ReleaseBackupEnd();
    ASSERT_NO_FATAL_FAILURE(WaitForCompletedDisplay(agent, kJapanese));
    ExpectMenuLinks(agent, kJapanese, kAfterBackup);
    Shot("agent-road-refusal-D5-ja_JP.png");
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateRoadRefusal, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
