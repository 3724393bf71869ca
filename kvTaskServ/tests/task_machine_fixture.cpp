/*
 * Builds a throwaway machine with the task service's program, a world-writable report file and
 * three password-store accounts. It then gives tests helpers to run the program as an account,
 * drive the service manager, and read back the service's log and the slot programs' report. SetUp
 * must run first, because every path helper goes through machine_, which it creates. Log and
 * report readers reparse the whole file on each call, so WaitFor polls always see fresh content.
 * Slot programs learn the report path from SlotCommand, and LiveSlotPrograms finds them again by
 * that path in their command lines.
 */
#include "task_machine_fixture.h"

#include <dirent.h>
#include <kvtest/service_manager.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvts_test {

namespace {

// Prepended in SetUp, so any extra settings a fixture passes come after this section.
constexpr const char* kAccounts = "[Accounts]\nNoRight=korvane-user\nDisabled=korvane-user\n";

// Matches " name=" with its leading space, so a key at the very start of the line is not found.
// For "pid" in "start a pid=12 args=x y" it returns "12". For "args" it returns the rest of the
// line, "x y", because arguments may hold spaces. A missing field gives an empty string.
std::string Field(const std::string& line, const std::string& name) {
    const std::string key = " " + name + "=";
    size_t at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    size_t end = name == "args" ? line.size() : line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Asks only for the access the caller needs and closes the manager handle at once. It gives null
// if either open fails.
SC_HANDLE OpenTaskService(DWORD access) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return nullptr;
    }
    SC_HANDLE service = OpenServiceW(manager, u"kvTaskServ", access);
    CloseServiceHandle(manager);
    return service;
}

}  // namespace

// A file that cannot be opened reads as empty, which the counting helpers treat as no entries yet.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void TaskMachine::SetUp() {
    // Skips rather than fails when not root or when the test user cannot be made.
    if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "the password store, the service and the test user need root";
    }
    kv::testing::MachineOptions options;
    options.clockRate = clockRate_;
    options.extraIni = kAccounts + extraIni_;
    machine_ = std::make_unique<kv::testing::TestMachine>(options);
    // passwd reads the password from standard input, so it is piped through Winsim with its
    // newline.
    const std::string password = std::string(kAccountPassword) + "\n";
    for (const char* account : {"User", "NoRight", "Disabled"}) {
        ASSERT_EQ(Winsim(std::string("passwd ") + Root() + " " + account, password), 0);
    }
    // Only User and Disabled may log on as a service, and Disabled is also disabled. NoRight keeps
    // neither right.
    ASSERT_EQ(Winsim("account " + Root() + " User --service-logon=yes"), 0);
    ASSERT_EQ(Winsim("account " + Root() + " Disabled --service-logon=yes --disabled=yes"), 0);

    std::filesystem::create_directories(Root() + "/app");
    chmod((Root() + "/app").c_str(), 0755);
    std::filesystem::copy_file(KV_TASKSERV_PATH, Program());
    chmod(Program().c_str(), 0755);
    std::filesystem::create_directories(ReportFolder());
    // Open modes let a slot program running under any account append its lines.
    chmod(ReportFolder().c_str(), 0777);
    std::ofstream(ReportPath()).close();
    chmod(ReportPath().c_str(), 0666);
}

void TaskMachine::WriteIni(const std::string& text, mode_t mode) const {
    // Removing first makes the file new, so the old contents and ownership do not carry over
    // before the chmod.
    std::filesystem::remove(IniPath());
    std::ofstream(IniPath()) << text;
    chmod(IniPath().c_str(), mode);
}

std::string TaskMachine::SlotCommand(const std::string& tag, const std::string& mode,
                                     const std::vector<std::string>& arguments) const {
    // The slot program's argument order is the report path, tag and mode, followed by any extra
    // arguments.
    std::vector<std::string> all = {ReportPath(), tag, mode};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return kv::ToUtf8(kv::testing::ChildCommandLine("slot_program", all));
}

int TaskMachine::Run(const std::vector<std::string>& arguments, const std::string& account) const {
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return machine_->RunAs(account, argv);
}

int TaskMachine::Winsim(const std::string& arguments, const std::string& input) const {
    // Output is discarded, so only the exit status counts. It returns -1 when popen fails or the
    // command did not exit normally.
    const std::string command = std::string(KV_WINSIM_PATH) + " " + arguments + " >/dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return -1;
    }
    fwrite(input.data(), 1, input.size(), pipe);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> TaskMachine::LogMessages() const {
    std::vector<std::string> messages;
    std::istringstream in(ReadText(LogPath()));
    std::string line;
    while (std::getline(in, line)) {
        // The log ends lines with CRLF, and getline leaves the CR.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Messages are the lines indented four spaces under their time stamps. The indent is
        // stripped from each.
        if (line.rfind("    ", 0) == 0) {
            messages.push_back(line.substr(4));
        }
    }
    return messages;
}

int TaskMachine::CountLogged(const std::string& message) const {
    int count = 0;
    for (const std::string& line : LogMessages()) {
        count += line == message ? 1 : 0;
    }
    return count;
}

int TaskMachine::CountLoggedPrefix(const std::string& prefix) const {
    int count = 0;
    for (const std::string& line : LogMessages()) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

std::vector<SlotStart> TaskMachine::Starts() const {
    std::vector<SlotStart> starts;
    std::istringstream in(ReadText(ReportPath()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("start ", 0) != 0) {
            continue;
        }
        SlotStart start;
        // The tag is the word right after "start ".
        start.tag = line.substr(6, line.find(' ', 6) - 6);
        start.pid = static_cast<pid_t>(std::atoi(Field(line, "pid").c_str()));
        // The "0" prefix makes a missing field parse as 0 instead of making stoull throw.
        start.began = std::stoull("0" + Field(line, "began"));
        start.uid = static_cast<uid_t>(std::atol(Field(line, "uid").c_str()));
        start.folder = Field(line, "cwd");
        start.desktop = Field(line, "desktop");
        start.show = std::atoi(Field(line, "show").c_str());
        start.arguments = Field(line, "args");
        starts.push_back(start);
    }
    // Stable, so starts with equal creation ticks keep their order in the file.
    std::stable_sort(starts.begin(), starts.end(),
                     [](const SlotStart& a, const SlotStart& b) { return a.began < b.began; });
    return starts;
}

std::vector<SlotStart> TaskMachine::StartsOf(const std::string& tag) const {
    std::vector<SlotStart> found;
    for (const SlotStart& start : Starts()) {
        if (start.tag == tag) {
            found.push_back(start);
        }
    }
    return found;
}

int TaskMachine::CountQuits(const std::string& tag) const {
    int count = 0;
    std::istringstream in(ReadText(ReportPath()));
    std::string line;
    while (std::getline(in, line)) {
        // The trailing space keeps tag "slot1" from matching "slot10".
        count += line.rfind("quit " + tag + " ", 0) == 0 ? 1 : 0;
    }
    return count;
}

void TaskMachine::InstallAndStart() {
    ASSERT_EQ(Run({"-i"}), 0);
    ASSERT_TRUE(Logged("Service kvTaskServ installed")) << ReadText(LogPath());
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(WaitFor([&] { return ServiceState() == SERVICE_RUNNING; }));
}

bool TaskMachine::StartService() const {
    SC_HANDLE service = OpenTaskService(SERVICE_START);
    const bool started = service != nullptr && StartServiceW(service, 0, nullptr);
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    return started;
}

bool TaskMachine::StopService() const {
    SC_HANDLE service = OpenTaskService(SERVICE_STOP);
    SERVICE_STATUS status{};
    // Only tells whether the stop was accepted, not whether the service has stopped. Callers poll
    // ServiceState for that.
    const bool asked = service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    return asked;
}

DWORD TaskMachine::ServiceState() const {
    SC_HANDLE service = OpenTaskService(SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        // 0 matches no service state, so tests can wait for it after a removal.
        return 0;
    }
    const DWORD state = kv::testing::Status(service).dwCurrentState;
    CloseServiceHandle(service);
    return state;
}

DWORD TaskMachine::ServicePid() const {
    SC_HANDLE service = OpenTaskService(SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        return 0;
    }
    const DWORD pid = kv::testing::Status(service).dwProcessId;
    CloseServiceHandle(service);
    return pid;
}

std::vector<pid_t> TaskMachine::LiveSlotPrograms() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const std::string marker = "--kv-child=slot_program";
    while (dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as "self", parse to 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string command = ReadText("/proc/" + std::string(entry->d_name) + "/cmdline");
        for (char& c : command) {
            // cmdline separates arguments with NULs, so they become spaces for the searches below.
            c = c == '\0' ? ' ' : c;
        }
        // Requiring this machine's report path leaves out slot programs of other machines running
        // at the same time.
        if (command.find(marker) != std::string::npos &&
            command.find(ReportPath()) != std::string::npos) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

}  // namespace kvts_test
