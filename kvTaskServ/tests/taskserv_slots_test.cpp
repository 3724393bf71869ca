// The slots of the .ini started by the service: in order, as their sections
// ask (account, desktop, show state, folder, arguments), and only from an
// .ini no other account can change (nor read, for a password).
#include "task_machine_fixture.h"

#include <kvtest/service_manager.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kvts_test {

namespace {

class TaskServSlots : public TaskMachine {
protected:
    // The text of one slot section.
    std::string Section(int slot, const std::string& body) const {
        return "[Process" + std::to_string(slot) + "]\n" + body;
    }
    uid_t TestUserUid() const {
        const passwd* user = getpwnam(kv::testing::TestUserName());
        return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
    }
};

TEST_F(TaskServSlots, StartsTheSlotsInOrderAsTheirSectionsAsk) {
    const std::string password = kAccountPassword;
    // A value of 600 characters counts with its first 499, and the message
    // that quotes them is written whole.
    const std::string longCommand = "/nonexistent/" + std::string(587, 'x');
    const std::string counted = longCommand.substr(0, 499);
    // A second between starts keeps the creation times apart.
    const auto Section = [this](int slot, const std::string& body) {
        return TaskServSlots::Section(slot, "PauseStart=1000\n" + body);
    };
    WriteIni("[Settings]\nCheckProcessSeconds=0\n" +
             Section(0, "CommandLine=" + SlotCommand("hidden", "plain", {"one", "two"}) +
                            "\nWorkingDir=" + ReportFolder() + "\n") +
             Section(1, "CommandLine=" + SlotCommand("shown", "plain") + "\nUserInterface=Y\n") +
             Section(2, "CommandLine=" + SlotCommand("account", "plain") +
                            "\nUserName=User\nPassword=" + password + "\nUserInterface=Y\n") +
             Section(3, "CommandLine=" + SlotCommand("nopassword", "plain") + "\nUserName=User\n") +
             Section(4, "CommandLine=abcd\n") + Section(5, "CommandLine=abcde\n") +
             Section(6, "CommandLine=" + SlotCommand("last", "plain") + "\n") +
             Section(7, "CommandLine=" + longCommand + "\nPauseStart=-5\n"));
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 5; })) << ReadText(ReportPath());
    ASSERT_TRUE(WaitFor([&] { return CountLoggedPrefix("Failed to start program 'abcde'") == 1; }));

    const std::vector<SlotStart> starts = Starts();
    ASSERT_EQ(starts.size(), 5u) << ReadText(ReportPath()) << ReadText(LogPath());
    const char* order[] = {"hidden", "shown", "account", "nopassword", "last"};
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].tag, order[i]);
    }
    // No account: hidden, on the service's own desktop, in its folder, with
    // its arguments, as LocalSystem.
    EXPECT_EQ(starts[0].uid, 0u);
    EXPECT_EQ(starts[0].show, SW_HIDE);
    EXPECT_EQ(starts[0].desktop, "Service-0x0-3e7$\\Default");
    EXPECT_EQ(starts[0].folder, ReportFolder());
    EXPECT_EQ(starts[0].arguments, "one|two");
    // Shown: the service's desktop inherited.
    EXPECT_EQ(starts[1].uid, 0u);
    EXPECT_EQ(starts[1].show, SW_SHOW);
    // An account with its password: the account's uid, hidden on a station of
    // its own, whatever UserInterface says.
    EXPECT_EQ(starts[2].uid, TestUserUid());
    EXPECT_EQ(starts[2].show, SW_HIDE);
    EXPECT_NE(starts[2].desktop.find("Service-0x"), std::string::npos) << starts[2].desktop;
    // A user name without a password: no account.
    EXPECT_EQ(starts[3].uid, 0u);
    // Four characters are no program; five are tried.
    EXPECT_EQ(CountLoggedPrefix("Failed to start program 'abcd'"), 0);
    EXPECT_EQ(CountLoggedPrefix("Failed to start program 'abcde', error code = "), 1);
    EXPECT_EQ(ReadText(LogPath()).find(password), std::string::npos);
    EXPECT_TRUE(WaitFor([&] {
        return CountLoggedPrefix("Failed to start program '" + counted + "', error code = ") == 1;
    })) << ReadText(LogPath());
}

TEST_F(TaskServSlots, LogsLogonFailuresAndKeepsThePasswordToTheIni) {
    const std::string password = kAccountPassword;
    WriteIni("[Settings]\nCheckProcessSeconds=0\n" +
             Section(0, "CommandLine=" + SlotCommand("wrong", "plain") +
                            "\nUserName=User\nPassword=Not-" + password + "\n") +
             Section(1, "CommandLine=" + SlotCommand("noright", "plain") +
                            "\nUserName=NoRight\nPassword=" + password + "\n") +
             Section(2, "CommandLine=" + SlotCommand("disabled", "plain") +
                            "\nUserName=Disabled\nPassword=" + password + "\n") +
             Section(3, "CommandLine=" + SlotCommand("user", "plain") +
                            "\nUserName=User\nPassword=" + password + "\nDomain=.\n"));
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return StartsOf("user").size() == 1; })) << ReadText(LogPath());
    EXPECT_EQ(CountLogged("Failed to logon as user 'User', error code = 1326"), 1);
    EXPECT_EQ(CountLogged("Failed to logon as user 'NoRight', error code = 1385"), 1);
    EXPECT_EQ(CountLogged("Failed to logon as user 'Disabled', error code = 1331"), 1);
    EXPECT_EQ(Starts().size(), 1u);

    // Outside the .ini the password is in no file of the machine, and in no
    // command line or environment of the service or of the program it started.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             Root(), std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file() || entry.path() == IniPath() ||
            entry.path().filename() == "kvTaskServ.exe" || entry.file_size() > (64u << 20)) {
            continue;
        }
        EXPECT_EQ(ReadText(entry.path()).find(password), std::string::npos) << entry.path();
    }
    for (pid_t pid : {static_cast<pid_t>(ServicePid()), StartsOf("user")[0].pid}) {
        for (const char* what : {"cmdline", "environ"}) {
            const std::string text = ReadText("/proc/" + std::to_string(pid) + "/" + what);
            EXPECT_FALSE(text.empty()) << pid << " " << what;
            EXPECT_EQ(text.find(password), std::string::npos) << pid << " " << what;
        }
    }
}

// The rights of the .ini decide: a password only from a file no other account
// may read, a program only from one no other account may change.
TEST_F(TaskServSlots, StartsNothingThatAnotherAccountCouldHaveChangedOrRead) {
    const std::string password = kAccountPassword;
    const std::string ini = "[Settings]\nCheckProcessSeconds=0\n" +
                            Section(0, "CommandLine=" + SlotCommand("account", "plain") +
                                           "\nUserName=User\nPassword=" + password + "\n") +
                            Section(1, "CommandLine=" + SlotCommand("plain", "plain") + "\n");
    const struct {
        mode_t mode;
        bool owned;  // by LocalSystem
        size_t started;
        int refusedPassword;
        int refusedPrograms;
    } cases[] = {
        {0644, true, 1, 1, 0},                          // readable by others: no password
        {0640, true, 1, 1, 0}, {0606, true, 0, 0, 2},   // writable by others: nothing
        {0620, true, 0, 0, 2}, {0600, false, 0, 0, 2},  // another account's file: nothing
        {0600, true, 2, 0, 0},
    };
    ASSERT_EQ(Run({"-i"}), 0);
    for (const auto& c : cases) {
        std::ofstream(ReportPath(), std::ios::trunc).close();
        std::filesystem::remove(LogPath());
        WriteIni(ini, c.mode);
        if (!c.owned) {
            const passwd* user = getpwnam(kv::testing::TestUserName());
            ASSERT_NE(user, nullptr);
            ASSERT_EQ(chown(IniPath().c_str(), user->pw_uid, user->pw_gid), 0);
        }
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_RUNNING; }));
        // Each slot's start or refusal. A started program reports itself once
        // it runs, so the second slot's report may come before the first's.
        ASSERT_TRUE(WaitFor([&] {
            return (!StartsOf("account").empty() ||
                    CountLoggedPrefix("Refused to start process 0") == 1) &&
                   (!StartsOf("plain").empty() ||
                    CountLoggedPrefix("Refused to start process 1") == 1);
        })) << ReadText(LogPath());
        ASSERT_TRUE(StopService());
        ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
        EXPECT_EQ(Starts().size(), c.started) << std::oct << c.mode;
        EXPECT_EQ(CountLoggedPrefix("Refused to start process 0 as user 'User'"), c.refusedPassword)
            << std::oct << c.mode;
        EXPECT_EQ(CountLoggedPrefix("Refused to start process ") - c.refusedPassword,
                  c.refusedPrograms)
            << std::oct << c.mode;
        EXPECT_EQ(ReadText(LogPath()).find(password), std::string::npos);
    }
}

// The machine at twice the real rate: the shut-down's waits (the host's for
// its services, the service's for a queue program to take its WM_QUIT) stay
// seconds of real time, which a loaded computer needs to run the program.
class TaskServBoot : public TaskMachine {
protected:
    TaskServBoot() : TaskMachine(2) {}
};

// Installed, the service starts at boot as an automatic service and starts
// its slots; a shut-down ends them.
TEST_F(TaskServBoot, StartsTheSlotsAtBootAndEndsThemAtShutDown) {
    // The queue program's pause is long: it ends on the message, not on the pause.
    WriteIni("[Settings]\nCheckProcessSeconds=0\n[Process0]\nCommandLine=" +
             SlotCommand("first", "queue") +
             "\nPauseEnd=20000\n[Process1]\nCommandLine=" + SlotCommand("second", "plain") + "\n");
    ASSERT_EQ(Run({"-i"}), 0);
    EXPECT_TRUE(Starts().empty());
    ASSERT_EQ(Winsim("reboot " + Root()), 0);
    ASSERT_TRUE(WaitFor([] { return kv::testing::Reconnected(); }));
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2; })) << ReadText(LogPath());
    EXPECT_EQ(Starts()[0].tag, "first");
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(LiveSlotPrograms().size(), 2u);

    // The shut-down control stops the slots as a stop does.
    ASSERT_EQ(Winsim("shutdown " + Root()), 0);
    EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().empty(); }));
    EXPECT_EQ(CountQuits("first"), 1);
}

}  // namespace

}  // namespace kvts_test
