// The service's registration, its switches and its stop: what the command
// line does as an administrator and as a user, the control codes that restart
// slots, and that no slot program outlives the service.
#include "task_machine_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <kvtest/service_manager.h>
#include <win32/security.h>
#include <win32/wtext.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace kvts_test {

namespace {

using TaskServControl = TaskMachine;

std::string Slots(const std::vector<std::string>& commands, const std::string& extra = "") {
    std::string text = "[Settings]\nCheckProcessSeconds=0\n";
    for (size_t i = 0; i < commands.size(); ++i) {
        text += "[Process" + std::to_string(i) + "]\nCommandLine=" + commands[i] + "\n" + extra;
    }
    return text;
}

// The service's registry values, read as the manager keeps them.
std::vector<BYTE> ServiceValue(const WCHAR* name) {
    HKEY key = nullptr;
    std::vector<BYTE> data;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kvTaskServ", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return data;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        data.resize(size);
    }
    RegCloseKey(key);
    return data;
}

DWORD ServiceNumber(const WCHAR* name) {
    const std::vector<BYTE> data = ServiceValue(name);
    DWORD value = 0xFFFFFFFFu;
    if (data.size() == sizeof value) {
        std::memcpy(&value, data.data(), sizeof value);
    }
    return value;
}

std::string ServiceText(const WCHAR* name) {
    const std::vector<BYTE> data = ServiceValue(name);
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return kv::ToUtf8(text);
}

bool Alive(pid_t pid) {
    const std::string state = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = state.rfind(')');
    return at != std::string::npos && at + 2 < state.size() && state[at + 2] != 'Z';
}

// Opens the installed service as the account the test child runs as: the
// error code of OpenService, 0 when it opened.
KV_TEST_CHILD(open_task_service) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 99;
    }
    SC_HANDLE service =
        OpenServiceW(manager, u"kvTaskServ", static_cast<DWORD>(std::strtoul(argv[0], nullptr, 0)));
    const DWORD error = service == nullptr ? GetLastError() : 0;
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return static_cast<int>(error);
}

TEST_F(TaskServControl, InstallsWithItsRegistrationAndGivesUsersNoSlotControl) {
    WriteIni(Slots({}));
    // A user may not install; the log beside the program is open to all here,
    // so that the user's run can say so.
    std::ofstream(LogPath()).close();
    chmod(LogPath().c_str(), 0666);
    ASSERT_EQ(Run({"-i"}, "User"), 0);
    EXPECT_TRUE(Logged("OpenSCManager failed, error code = 5")) << ReadText(LogPath());
    EXPECT_EQ(ServiceNumber(u"Type"), 0xFFFFFFFFu);

    ASSERT_EQ(Run({"-I"}), 0);
    EXPECT_TRUE(Logged("Service kvTaskServ installed"));
    EXPECT_TRUE(Logged("Successful set description kvTaskServ"));
    EXPECT_EQ(ServiceNumber(u"Type"), 0x110u);
    EXPECT_EQ(ServiceNumber(u"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(ServiceText(u"ImagePath"), "\"" + Program() + "\"");
    EXPECT_EQ(ServiceText(u"Description"), "Task Service Manager");
    EXPECT_EQ(ServiceText(u"ObjectName"), "LocalSystem");
    // The four start-up entries: the program, the .ini, the log, the name.
    const std::vector<std::string> messages = LogMessages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[0], Program());
    EXPECT_EQ(messages[1], IniPath());
    EXPECT_EQ(messages[2], LogPath());
    EXPECT_EQ(messages[3], "kvTaskServ");

    // Users may ask for the status, never for a slot's restart.
    const auto asUser = [&](DWORD access) {
        return machine_->RunAs(
            "User", kv::testing::ChildArgv("open_task_service", {std::to_string(access)}));
    };
    EXPECT_EQ(asUser(SERVICE_QUERY_STATUS), 0);
    EXPECT_EQ(asUser(SERVICE_USER_DEFINED_CONTROL), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(asUser(SERVICE_STOP), static_cast<int>(ERROR_ACCESS_DENIED));
    InstallAndStart();
    ASSERT_EQ(Run({"-b", "0"}, "User"), 0);
    EXPECT_TRUE(Logged("OpenService failed, error code = 5"));
    EXPECT_TRUE(Logged("Failed to bounce process 0"));

    // Removed while it runs: marked for deletion, gone once it has stopped.
    ASSERT_EQ(Run({"-U"}), 0);
    EXPECT_TRUE(Logged("Service kvTaskServ removed"));
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(StopService());
    EXPECT_TRUE(WaitFor([&] { return ServiceState() == 0; }));
}

TEST_F(TaskServControl, FallsToServiceModeOutsideTheManagerAndRefusesAPathWithoutItsDot) {
    WriteIni(Slots({SlotCommand("never", "plain")}));
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"-i", "extra"}, {"-k"}, {"-u", "x"}}) {
        std::filesystem::remove(LogPath());
        EXPECT_EQ(Run(arguments), 0);
        EXPECT_EQ(CountLogged("StartServiceCtrlDispatcher failed, error code = 1063"), 1)
            << ReadText(LogPath());
        EXPECT_EQ(LogMessages().size(), 5u);
    }
    EXPECT_TRUE(Starts().empty());

    // A program whose name has no extension cannot name its .ini and log.
    const std::string bare = Root() + "/app/kvTaskServ";
    std::filesystem::copy_file(Program(), bare);
    chmod(bare.c_str(), 0755);
    FILE* output = popen(bare.c_str(), "r");
    ASSERT_NE(output, nullptr);
    char text[1024] = {};
    const size_t length = fread(text, 1, sizeof text - 1, output);
    EXPECT_EQ(pclose(output), 0);
    EXPECT_EQ(std::string(text, length), "Invalid module file name: " + bare + "\r\n");
}

// The system reports the program path into a buffer of 500 characters: a
// path that fills it is cut and cannot name the .ini and log.
TEST_F(TaskServControl, RefusesAProgramPathThatFillsItsBuffer) {
    for (const size_t length : {499u, 500u, 510u}) {
        // Folders of 99 characters, then one that brings the path to length.
        std::string folder = Root();
        const std::string name = "/kvTaskServ.exe";
        while (folder.size() + 100 + name.size() < length) {
            folder += "/" + std::string(99, 'f');
        }
        folder += "/" + std::string(length - folder.size() - name.size() - 1, 'g');
        const std::string program = folder + name;
        ASSERT_EQ(program.size(), length);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(Program(), program);
        chmod(program.c_str(), 0755);
        FILE* output = popen(program.c_str(), "r");
        ASSERT_NE(output, nullptr);
        char text[2048] = {};
        const size_t got = fread(text, 1, sizeof text - 1, output);
        EXPECT_EQ(pclose(output), 0);
        const std::string log = folder + "/kvTaskServ.log";
        if (length < 500) {
            EXPECT_EQ(std::string(text, got), "") << length;
            EXPECT_NE(ReadText(log).find("StartServiceCtrlDispatcher failed, error code = 1063"),
                      std::string::npos)
                << length;
        } else {
            EXPECT_EQ(std::string(text, got),
                      "Invalid module file name: " + program.substr(0, 499) + "\r\n")
                << length;
            EXPECT_FALSE(std::filesystem::exists(log)) << length;
        }
        std::filesystem::remove_all(Root() + "/" + std::string(99, 'f'));
        std::filesystem::remove_all(folder);
    }
}

// Twice as fast only: the manager gives a control 30 s of machine time, and
// the queue program's pause is most of that.
class TaskServStop : public TaskMachine {
protected:
    TaskServStop() : TaskMachine(2) {}
};

TEST_F(TaskServStop, EndsQueueProgramsByWmQuitAndTerminatesTheOthers) {
    // The queue program's pause is long: it ends on the message, not on the pause.
    WriteIni("[Settings]\nCheckProcessSeconds=0\n[Process0]\nCommandLine=" +
             SlotCommand("queue", "queue") +
             "\nPauseEnd=20000\n[Process1]\nCommandLine=" + SlotCommand("plain", "plain") + "\n");
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2; }));
    const std::vector<SlotStart> starts = Starts();
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
    // The stop kills without waiting for the end: the end follows at once.
    for (const SlotStart& start : starts) {
        EXPECT_TRUE(WaitFor([&] { return !Alive(start.pid); })) << start.tag;
    }
    EXPECT_EQ(CountQuits("queue"), 1);
    EXPECT_EQ(CountQuits("plain"), 0);
}

TEST_F(TaskServControl, AStopWhileTheSlotsStartLeavesNoProgramRunning) {
    std::vector<std::string> commands;
    for (int slot = 0; slot < 20; ++slot) {
        commands.push_back(SlotCommand("slot" + std::to_string(slot), "plain"));
    }
    // Starting all twenty takes a minute of machine time: the stop comes while
    // they start.
    WriteIni(Slots(commands, "PauseStart=3000\nPauseEnd=50\n"));
    ASSERT_EQ(Run({"-i"}), 0);
    for (int round = 0; round < 3; ++round) {
        std::ofstream(ReportPath(), std::ios::trunc).close();
        ASSERT_TRUE(StartService());
        // Stop as soon as the first program has started.
        ASSERT_TRUE(WaitFor([&] { return !LiveSlotPrograms().empty(); }));
        ASSERT_TRUE(StopService());
        ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
        EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().empty(); })) << "round " << round;
    }
}

TEST_F(TaskServControl, BouncesOneSlotAllSlotsOrTheService) {
    std::vector<std::string> commands;
    for (int slot = 0; slot < 6; ++slot) {
        commands.push_back(SlotCommand("slot" + std::to_string(slot), "plain"));
    }
    WriteIni(Slots(commands));
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 6; }));
    const auto pidOf = [&](int slot) {
        const std::vector<SlotStart> starts = StartsOf("slot" + std::to_string(slot));
        return starts.empty() ? 0 : starts.back().pid;
    };
    const pid_t first5 = pidOf(5);
    const pid_t first0 = pidOf(0);

    // Slot 5 alone: its program replaced, the others kept.
    ASSERT_EQ(Run({"-b", "5"}), 0);
    EXPECT_TRUE(Logged("Bounced process 5"));
    ASSERT_TRUE(WaitFor([&] { return StartsOf("slot5").size() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return !Alive(first5); }));
    EXPECT_TRUE(Alive(first0));
    EXPECT_EQ(Starts().size(), 7u);

    // Out of range: refused before anything is sent.
    for (const char* slot : {"128", "-1"}) {
        ASSERT_EQ(Run({"-b", slot}), 0);
        EXPECT_TRUE(Logged(std::string("Invalid argument to BounceProcess: ") + slot));
        EXPECT_TRUE(Logged(std::string("Failed to bounce process ") + slot));
    }
    // A word is slot 0.
    ASSERT_EQ(Run({"-b", "word"}), 0);
    EXPECT_TRUE(Logged("Bounced process 0"));
    ASSERT_TRUE(WaitFor([&] { return StartsOf("slot0").size() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return !Alive(first0); }));

    // 127: every slot.
    ASSERT_EQ(Run({"-b", "127"}), 0);
    EXPECT_TRUE(Logged("Bounced process 127"));
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 14; }));
    EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().size() == 6u; }));

    // Alone: the service stops and starts again, with new programs.
    const DWORD servicePid = ServicePid();
    ASSERT_EQ(Run({"-b"}), 0);
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 20; }));
    EXPECT_NE(ServicePid(), servicePid);
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().size() == 6u; }));

    // -k stops it; -r starts it.
    ASSERT_EQ(Run({"-k", "kvTaskServ"}), 0);
    EXPECT_TRUE(Logged("Killed service kvTaskServ"));
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_STOPPED; }));
    EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().empty(); }));
    ASSERT_EQ(Run({"-r", "kvTaskServ", "a", "b"}), 0);
    EXPECT_TRUE(Logged("Ran service kvTaskServ"));
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 26; }));
    ASSERT_EQ(Run({"-r", "NoSuchService"}), 0);
    EXPECT_TRUE(Logged("OpenService failed, error code = 1060"));
    EXPECT_TRUE(Logged("Failed to run service NoSuchService"));
}

TEST_F(TaskServControl, LeavesNoSlotProgramAfterAPowerCut) {
    WriteIni(Slots({SlotCommand("queue", "queue"), SlotCommand("plain", "plain")}));
    InstallAndStart();
    ASSERT_TRUE(WaitFor([&] { return LiveSlotPrograms().size() == 2; }));
    machine_->KillHost();
    EXPECT_TRUE(WaitFor([&] { return LiveSlotPrograms().empty(); }));
}

// A service that records the arguments it was started with, one line per
// start, and stops at once.
std::string g_argumentReport;
SERVICE_STATUS_HANDLE g_argumentStatus = nullptr;

void WINAPI ArgumentServiceHandler(DWORD) {}

void WINAPI ArgumentServiceMain(DWORD argc, LPWSTR* argv) {
    g_argumentStatus = RegisterServiceCtrlHandlerW(u"ArgService", ArgumentServiceHandler);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(g_argumentStatus, &status);
    std::string line;
    for (DWORD i = 0; i < argc; ++i) {
        line += (i > 0 ? "|" : "") + kv::ToUtf8(argv[i]);
    }
    std::ofstream(g_argumentReport, std::ios::app) << line << "\n";
    status.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(g_argumentStatus, &status);
}

KV_TEST_CHILD(argument_service) {
    g_argumentReport = argv[0];
    std::u16string name = u"ArgService";
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ArgumentServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

TEST_F(TaskServControl, RunsAnotherServiceWithTheArgumentsAfterItsName) {
    WriteIni(Slots({}));
    const std::string report = ReportFolder() + "/arguments.txt";
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const std::u16string image = kv::testing::ChildCommandLine("argument_service", {report});
    SC_HANDLE service =
        CreateServiceW(manager, u"ArgService", u"ArgService", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    ASSERT_EQ(Run({"-r", "ArgService", "a", "b"}), 0);
    EXPECT_TRUE(Logged("Ran service ArgService"));
    ASSERT_TRUE(WaitFor([&] { return ReadText(report) == "ArgService|a|b\n"; }))
        << ReadText(report);
    ASSERT_TRUE(WaitFor([&] {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = OpenServiceW(m, u"ArgService", SERVICE_QUERY_STATUS);
        const DWORD state = s != nullptr ? kv::testing::Status(s).dwCurrentState : 0;
        if (s != nullptr) {
            CloseServiceHandle(s);
        }
        CloseServiceHandle(m);
        return state == SERVICE_STOPPED;
    }));
    ASSERT_EQ(Run({"-r", "ArgService"}), 0);
    EXPECT_EQ(CountLogged("Ran service ArgService"), 2);
    EXPECT_TRUE(WaitFor([&] { return ReadText(report) == "ArgService|a|b\nArgService\n"; }))
        << ReadText(report);
}

}  // namespace

}  // namespace kvts_test
