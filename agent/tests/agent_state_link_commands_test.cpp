// The main window's link commands in the test process on a test machine: a
// real KVAgent.db with the rows of the case, a real ScheduleCfg in the data
// folder, the machine's power status, and the service's request events
// answered by a stand-in that records each request. The window is a recorder
// of what the commands asked of it, in order.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <win32/wtext.h>
#include <wx/defs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog_test_gui.h"
#include "link_commands.h"
#include "main_window_layout.h"
#include "settings_fixture.h"

namespace kvagent {
namespace {

using Steps = std::vector<std::string>;

// The service's request thread as far as the agent sees it: takes every
// request, keeps its code, acknowledges it.
class ServiceRequests {
public:
    ServiceRequests() {
        ready_ = ZQSDB_CreateEvents(events_) == ZQSDB_SUCCESS;
        if (ready_) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~ServiceRequests() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (HANDLE& event : events_) {
            ZQSDB_DestroyEvent(&event);
        }
    }
    bool Ready() const { return ready_; }
    std::vector<DWORD> Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    void Run() {
        while (!stop_) {
            DWORD request = 0;
            if (ZQSDB_GetRQ(&request) == ZQSDB_SUCCESS && request != ZQSDB_EVENT_PING) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    taken_.push_back(request);
                }
                ZQSDB_SendRQ(ZQSDB_EVENT_PING);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    HANDLE events_[ZQSDB_EVENT_COUNT] = {};
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<DWORD> taken_;
    std::thread thread_;
};

const char* DialogName(AgentDialog dialog) {
    switch (dialog) {
        case AgentDialog::BackupType:
            return "BackupType";
        case AgentDialog::ScheduleBackup:
            return "ScheduleBackup";
        case AgentDialog::Settings:
            return "Settings";
        case AgentDialog::Options:
            return "Options";
        default:
            return "other";
    }
}

// The window: answers each dialog with the case's result and each box with
// the next answer (OK when none are left); records every step.
class RecordingWindow {
public:
    std::map<AgentDialog, int> dialogResults;
    std::deque<int> boxAnswers;
    Steps steps;
    std::vector<StateDisplay> displays;

    CommandWindow Window() {
        return CommandWindow{
            [this](AgentDialog dialog) {
                steps.push_back(std::string("dialog ") + DialogName(dialog));
                auto found = dialogResults.find(dialog);
                return found != dialogResults.end() ? found->second : 0;
            },
            [this](const CommandBox& box) {
                steps.push_back("box " + box.text.utf8_string());
                int answer = boxAnswers.empty() ? wxOK : boxAnswers.front();
                if (!boxAnswers.empty()) {
                    boxAnswers.pop_front();
                }
                return answer;
            },
            [this] { steps.push_back("labels"); },
            [this] { steps.push_back("reload"); },
            [this] { steps.push_back("main state"); },
            [this] { steps.push_back("hide"); },
            [this] { steps.push_back("backup thread"); },
            [this](const StateDisplay& display) {
                steps.push_back("display");
                displays.push_back(display);
            },
            [this](int id) { steps.push_back("queue " + std::to_string(id)); },
        };
    }
};

const std::string kBatteryBox =
    "box Please plug in AC power adaptor.\n\nLosing power during backup will interrupt backup "
    "process.\nClick OK to proceed.";

class AgentStateLinkCommands : public ::testing::Test {
protected:
    void StartMachine(const char* acLine) {
        std::string error;
        ASSERT_TRUE(testing::StartDialogGui(&error)) << error;
        kv::testing::MachineOptions options;
        options.extraIni = std::string("[Power]\nACLine=") + acLine + "\n";
        machine_ = std::make_unique<testing::SettingsMachine>(options);
        ASSERT_TRUE(machine_->Ready());
        ASSERT_TRUE(machine_->StoreConfig("pc-one", "127.0.0.9", "4242000017", "1"));
        ASSERT_EQ(ZQSDB_openDB(u"KVAgent.db", &database_), ZQSDB_SUCCESS);
    }

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMachine("online")); }

    void TearDown() override {
        service_.reset();
        ZQSDB_closeDB(&database_);
        machine_.reset();
    }

    void StartService() {
        service_ = std::make_unique<ServiceRequests>();
        ASSERT_TRUE(service_->Ready());
    }

    void SetStates(UINT32 state, UINT32 cibState) {
        DbStateRow row{};
        row.state = state;
        DbCibRow cib{};
        cib.state = cibState;
        ASSERT_EQ(ZQSDB_setstaterows(database_, &row, nullptr, &cib), ZQSDB_SUCCESS);
    }

    void WriteSchedule() {
        std::ofstream(machine_->DataFile("ScheduleCfg")) << "13:12:2099:09:30:OTB\n";
    }

    bool ScheduleLeft() const { return std::filesystem::exists(machine_->DataFile("ScheduleCfg")); }

    std::unique_ptr<testing::SettingsMachine> machine_;
    ZQSDB_DBHANDLE database_ = nullptr;
    std::unique_ptr<ServiceRequests> service_;
};

class AgentStateLinkCommandsOnBattery : public AgentStateLinkCommands {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMachine("offline")); }
};

TEST_F(AgentStateLinkCommands, OneTimeBackupTakenHidesTheWindowAndFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    RecordingWindow window;
    window.dialogResults[AgentDialog::BackupType] = kBackupTypeOneTime;
    RunBackupCommand(database_, window.Window());
    EXPECT_EQ(window.steps, (Steps{"dialog BackupType", "hide", "backup thread", "labels"}));
    EXPECT_EQ(service_->Taken(), (std::vector<DWORD>{ZQSDB_EVENT_BSI_STATIC}));
    EXPECT_EQ(machine_->LogMessages(),
              (Steps{"AGENT: BACKUP_TYPE_SELECT", "AGENT: START_BSI_STATIC_EVT"}));
}

TEST_F(AgentStateLinkCommands, ARequestNobodyTakesEndsInItsBoxWithTheWindowKept) {
    // No service: the request events do not exist.
    RecordingWindow window;
    window.dialogResults[AgentDialog::BackupType] = kBackupTypeProtection;
    RunBackupCommand(database_, window.Window());
    ASSERT_EQ(window.steps.size(), 3u);
    EXPECT_EQ(window.steps[0], "dialog BackupType");
    EXPECT_EQ(window.steps[1],
              "box Unable to start backup, please try again.\n\nPossible cause: Windows Service "
              "not responding.");
    EXPECT_EQ(window.steps[2], "labels");
    // The error's line ends with its own line feed: an empty line follows.
    const Steps log = machine_->LogMessages();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "AGENT: BSI_PROTECT_EVT_FAILED");
    EXPECT_EQ(log[2].rfind("AGENT: ErrCode: ZQSDB_", 0), 0u) << log[2];
    EXPECT_EQ(log[3], "");
}

TEST_F(AgentStateLinkCommands, RefusalsOpenNoDialog) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    struct Case {
        UINT32 state;
        bool schedule;
        const char* box;
    };
    const Case cases[] = {
        {2, false, "box A backup is already in progress."},
        {1, false,
         "box Continuous Protection is active.\n\nTo create a new backup, please stop Continuous "
         "Protection first."},
        {3, false,
         "box Windows service is not responding correctly. Invalid state.\n\nPlease restart your "
         "computer and try again."},
        {0, true,
         "box A backup schedule is enabled.\n\nTo create a new backup, please delete existing "
         "backup schedule."},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(SetStates(c.state, 0));
        std::filesystem::remove(machine_->DataFile("ScheduleCfg"));
        if (c.schedule) {
            WriteSchedule();
        }
        RecordingWindow window;
        RunBackupCommand(database_, window.Window());
        EXPECT_EQ(window.steps, (Steps{c.box, "labels"})) << c.state;
    }
    EXPECT_TRUE(service_->Taken().empty());
}

TEST_F(AgentStateLinkCommandsOnBattery, TheWarningComesAfterTheTypeNotForASchedule) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    {
        // Cancelled at the warning: nothing is sent.
        RecordingWindow window;
        window.dialogResults[AgentDialog::BackupType] = kBackupTypeOneTime;
        window.boxAnswers = {wxCANCEL};
        RunBackupCommand(database_, window.Window());
        EXPECT_EQ(window.steps, (Steps{"dialog BackupType", kBatteryBox, "labels"}));
        EXPECT_TRUE(service_->Taken().empty());
    }
    {
        RecordingWindow window;
        window.dialogResults[AgentDialog::BackupType] = kBackupTypeOneTime;
        RunBackupCommand(database_, window.Window());
        EXPECT_EQ(window.steps,
                  (Steps{"dialog BackupType", kBatteryBox, "hide", "backup thread", "labels"}));
        EXPECT_EQ(service_->Taken(), (std::vector<DWORD>{ZQSDB_EVENT_BSI_STATIC}));
    }
    {
        // A schedule runs later: no warning; a saved one reloads the runner.
        RecordingWindow window;
        window.dialogResults[AgentDialog::BackupType] = kBackupTypeSchedule;
        window.dialogResults[AgentDialog::ScheduleBackup] = kDialogSaved;
        RunBackupCommand(database_, window.Window());
        EXPECT_EQ(window.steps,
                  (Steps{"dialog BackupType", "dialog ScheduleBackup", "reload", "main state"}));
    }
    {
        RecordingWindow window;
        window.dialogResults[AgentDialog::BackupType] = kBackupTypeSchedule;
        window.dialogResults[AgentDialog::ScheduleBackup] = kDialogCancelled;
        RunBackupCommand(database_, window.Window());
        EXPECT_EQ(window.steps, (Steps{"dialog BackupType", "dialog ScheduleBackup"}));
    }
    EXPECT_EQ(service_->Taken().size(), 1u);
    const Steps log = machine_->LogMessages();
    EXPECT_EQ(log[0], "AGENT: BACKUP_TYPE_SELECT");
    EXPECT_EQ(log[1], "AGENT: CANCEL_BACKUP_TYPE_SELECT");
}

TEST_F(AgentStateLinkCommands, DeleteScheduleRemovesTheFileAndReloads) {
    WriteSchedule();
    RecordingWindow window;
    RunDeleteSchedule(window.Window());
    EXPECT_EQ(window.steps, (Steps{"box Backup schedule deleted.", "reload", "main state"}));
    EXPECT_FALSE(ScheduleLeft());

    RecordingWindow again;
    RunDeleteSchedule(again.Window());
    EXPECT_EQ(again.steps,
              (Steps{"box Unable to delete backup schedule. Please try again later."}));
}

TEST_F(AgentStateLinkCommands, SettingsByTheirResults) {
    struct Case {
        UINT32 state;
        bool schedule;
        int result;
        Steps steps;
    };
    const Case cases[] = {
        {2, false, 0, {"box A backup is currently in progress."}},
        {1,
         false,
         0,
         {"box Continuous Protection is active.\n\nPlease cancel Continuous Protection to "
          "re-configure Korvane Agent."}},
        {0,
         true,
         0,
         {"box A backup schedule is enabled.\n\nTo re-configure Korvane Agent, please delete "
          "existing backup schedule."}},
        {0,
         false,
         kDialogSaveFailed,
         {"dialog Settings", "labels",
          "box Database error.\n\nPlease restart Korvane Agent and try again."}},
        {0, false, kSettingsSaved, {"dialog Settings", "labels", "display", "queue 10009"}},
        {0, false, 10006, {"dialog Settings", "labels"}},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(SetStates(c.state, 0));
        std::filesystem::remove(machine_->DataFile("ScheduleCfg"));
        if (c.schedule) {
            WriteSchedule();
        }
        RecordingWindow window;
        window.dialogResults[AgentDialog::Settings] = c.result;
        RunSettingsCommand(database_, window.Window());
        EXPECT_EQ(window.steps, c.steps) << c.state << " " << c.result;
        if (c.result == kSettingsSaved) {
            ASSERT_EQ(window.displays.size(), 1u);
            EXPECT_EQ(window.displays[0].actionMode, ActionMode::CreateBackup);
        }
    }
    EXPECT_EQ(kIdBackupLink, 10009);
}

TEST_F(AgentStateLinkCommands, OptionsByTheirResultsAndOpenDuringProtection) {
    // Protection runs: only a schedule would refuse the options.
    ASSERT_NO_FATAL_FAILURE(SetStates(1, 1));
    struct Case {
        int result;
        Steps steps;
    };
    const Case cases[] = {
        {kDialogSaved,
         {"dialog Options",
          "box New options will not take effect until after you restart your computer.\n\nPlease "
          "restart your computer now."}},
        {kDialogSavedNoRestart, {"dialog Options", "reload"}},
        {kDialogSaveFailed,
         {"dialog Options", "box Database error.\n\nPlease restart Korvane Agent and try again."}},
        {kDialogCancelled, {"dialog Options"}},
        {10004, {"dialog Options"}},
    };
    for (const Case& c : cases) {
        RecordingWindow window;
        window.dialogResults[AgentDialog::Options] = c.result;
        RunOptionsCommand(window.Window());
        EXPECT_EQ(window.steps, c.steps) << c.result;
    }
    WriteSchedule();
    RecordingWindow refused;
    RunOptionsCommand(refused.Window());
    EXPECT_EQ(refused.steps, (Steps{"box A backup schedule is enabled.\n\nTo change Korvane Agent "
                                    "Options, please delete existing backup schedule."}));
}

TEST_F(AgentStateLinkCommands, CancelsAskFirstAndProtectionsIsVetoedDuringASync) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string backupQuestion = "box Do you really wish to cancel this backup?";
    const std::string protectionQuestion =
        "box Do you really wish to cancel Continuous Protection?";
    {
        RecordingWindow window;
        window.boxAnswers = {wxNO};
        RunCancelBackup(window.Window());
        EXPECT_EQ(window.steps, (Steps{backupQuestion}));
    }
    {
        RecordingWindow window;
        window.boxAnswers = {wxYES};
        RunCancelBackup(window.Window());
        EXPECT_EQ(window.steps, (Steps{backupQuestion, "display"}));
        ASSERT_EQ(window.displays.size(), 1u);
        EXPECT_EQ(window.displays[0].actionLink->label, "Cancelling Backup...");
        EXPECT_FALSE(window.displays[0].actionLink->enabled);
        EXPECT_EQ(window.displays[0].actionMode, ActionMode::None);
    }
    ASSERT_NO_FATAL_FAILURE(SetStates(1, 2));
    {
        RecordingWindow window;
        window.boxAnswers = {wxYES};
        EXPECT_EQ(RunCancelProtection(database_, window.Window()), CancelOutcome::Vetoed);
        EXPECT_EQ(window.steps,
                  (Steps{protectionQuestion,
                         "box Unable to cancel Continuous Protection, Synchronizing Data in "
                         "progress."}));
    }
    ASSERT_NO_FATAL_FAILURE(SetStates(1, 1));
    {
        RecordingWindow window;
        window.boxAnswers = {wxNO};
        EXPECT_EQ(RunCancelProtection(database_, window.Window()), CancelOutcome::Declined);
    }
    {
        RecordingWindow window;
        window.boxAnswers = {wxYES};
        EXPECT_EQ(RunCancelProtection(database_, window.Window()), CancelOutcome::Taken);
        EXPECT_EQ(window.steps, (Steps{protectionQuestion, "display"}));
        EXPECT_EQ(window.displays[0].actionLink->label, "Cancelling Protection...");
    }
    {
        // A state read that fails does not hold the cancel back.
        RecordingWindow window;
        window.boxAnswers = {wxYES};
        EXPECT_EQ(RunCancelProtection(nullptr, window.Window()), CancelOutcome::Taken);
    }
    EXPECT_EQ(service_->Taken(), (std::vector<DWORD>{ZQSDB_EVENT_BSI_CANCEL, ZQSDB_EVENT_CIB_CANCEL,
                                                     ZQSDB_EVENT_CIB_CANCEL}));
    const Steps log = machine_->LogMessages();
    EXPECT_EQ(log,
              (Steps{"Agent: CANCEL_BSI_EVT", "Agent: CIB_DATA_SYNC_INPROG",
                     "Agent: CIB_CANCEL_VETO", "Agent: CANCEL_CIB_EVT", "Agent: CANCEL_CIB_EVT"}));
}

// A request that nobody takes (no service): the failure's line, then the
// error's name on a line of its own that ends with its line feed (the line
// feed shows as an empty line before the log's own line end).
TEST_F(AgentStateLinkCommands, UnacknowledgedRequestsLogTheNamedErrorCode) {
    struct Case {
        const char* failedLine;
        std::function<void(RecordingWindow&)> run;
    };
    const Case cases[] = {
        {"AGENT: BSI_STATIC_EVT_FAILED",
         [&](RecordingWindow& window) {
             window.dialogResults[AgentDialog::BackupType] = kBackupTypeOneTime;
             RunBackupCommand(database_, window.Window());
         }},
        {"AGENT: BSI_PROTECT_EVT_FAILED",
         [&](RecordingWindow& window) {
             window.dialogResults[AgentDialog::BackupType] = kBackupTypeProtection;
             RunBackupCommand(database_, window.Window());
         }},
        {"AGENT: CANCEL_BSI_EVT_FAILED",
         [](RecordingWindow& window) {
             window.boxAnswers = {wxYES};
             RunCancelBackup(window.Window());
         }},
        {"AGENT: CANCEL_CIB_EVT_FAILED",
         [](RecordingWindow& window) {
             window.boxAnswers = {wxYES};
             EXPECT_EQ(RunCancelProtection(nullptr, window.Window()), CancelOutcome::Failed);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedLine);
        std::filesystem::remove(machine_->DataFile("kvagent.log"));
        RecordingWindow window;
        c.run(window);
        const Steps log = machine_->LogMessages();
        const auto failed = std::find(log.begin(), log.end(), c.failedLine);
        ASSERT_NE(failed, log.end());
        ASSERT_GE(log.end() - failed, 3);
        EXPECT_EQ(failed[1].rfind("AGENT: ErrCode: ZQSDB_", 0), 0u) << failed[1];
        EXPECT_EQ(failed[2], "") << "the line feed after the name";
    }
}

}  // namespace
}  // namespace kvagent
