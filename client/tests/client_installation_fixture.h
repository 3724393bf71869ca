// The client as its installation leaves a machine, for the tests of the whole
// client: the road's machine (an NTFS C:, the change and file-system filters,
// the backup-server stand-in behind real plink and sshd) with a console display
// (the tray host) and a session-0 display, and on it
// - the programs copied into one install folder (never linked: a program finds
//   the files beside it from its own path, which resolves links): the backup
//   service, the task service, the schedule runner and the tray agent with its
//   catalogs;
// - the task service's .ini beside it (LocalSystem's, 0600) with the runner in
//   slot 0: session 0, LocalSystem, hidden, restarted when it ends;
// - the data folder that Users may modify, holding the tray icons in
//   `resource`, and the pre/post snapshot scripts with rights of their own
//   (LocalSystem and the administrators only, nothing inherited);
// - the server's key file and shared text as installation settings, the key
//   file readable by the user account, whose SSH settings hold the server's
//   host key;
// - the machine's Run entry that starts the agent with "-a" at each log-on;
// - both services installed by an administrator ("-i"), to start at boot.
// The machine runs but has not booted with the client yet: Boot() does that.
// The client is not configured: the agent's settings dialog does that.
//
// The agent of the Run entry is the product build. A test that drives the
// agent overrides AgentBuild() with the driven build; it is installed under
// the product's name, since the runner serves only the agent of its own folder.
// The session's programs get this process's environment (with the account's
// profile), so such a test names the driver's socket (in the profile) in its
// environment before LogOnUser().
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/service_manager.h>
#include <pwd.h>
#include <sys/stat.h>
#include <win32/session.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent_installation_fixture.h"

// The GUI harness's LeakSanitizer list (the toolkit's libraries), given to the
// client's programs, which are built without the harness.
extern "C" const char* __lsan_default_suppressions();

namespace kvclient::testing {

using kv::testing::GuiHarness;
using kv::testing::GuiOptions;
using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;

// Polls of 5 ms: three minutes for a boot, a log-on or a program on a loaded
// machine; a bound for a fault, never a measure.
inline constexpr int kPolls = 36000;

inline constexpr char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char16_t kRunValue[] = u"KorvaneAgent";

// What the installation gives the pre/post snapshot scripts: LocalSystem and
// the administrators full control, protected from the data folder's entries.
inline constexpr const char16_t* kInstalledScript = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Session 0's display, and the console's with the tray host; a base, so that
// both exist before the machine's settings name them. The console's is made
// last, so that DISPLAY names it for the X tools the tests run themselves.
struct ClientDisplays {
    explicit ClientDisplays(const GuiOptions& console) : console_(console) {}
    static GuiOptions WithoutTray() {
        GuiOptions options;
        options.tray = false;
        return options;
    }
    GuiHarness session0_{WithoutTray()};
    GuiHarness console_;
};

class ClientInstallation : protected ClientDisplays, public kvws::RoadMachine {
protected:
    // `console`: the console's desktop (with the tray host by default).
    explicit ClientInstallation(const GuiOptions& console = {})
        : ClientDisplays(console),
          RoadMachine((std::string(kvws::kOneNtfsDisk) + "[Display]\nConsole=" +
                       console_.Display() + "\nSession0=" + session0_.Display() +
                       "\n[Network]\nLoopback=" + kvagent::testing::FreeMachineLoopback() + "\n")
                          .c_str()) {}

    // The road machine's set-up in the installation's order: the data folder
    // exists before any program of the client runs, and the client is left
    // unconfigured.
    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "the services and the user account need root";
        }
        ASSERT_TRUE(console_.Ready()) << console_.Error();
        ASSERT_TRUE(session0_.Ready()) << session0_.Error();
        // The environment the machine host gives its services and sessions.
        const std::string suppressions = machine_.Root() + "/lsan-suppressions.txt";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        chmod(suppressions.c_str(), 0644);
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
        setenv("PUTTYDIR", (machine_.Root() + "/putty").c_str(), 1);

        const std::string system32 = machine_.Root() + "/Windows/System32";
        std::filesystem::create_directories(system32);
        std::filesystem::create_symlink(KV_GLIMR_PROGRAM, system32 + "/Glimr64.exe");
        std::filesystem::create_symlink(KV_CMD_PROGRAM, system32 + "/cmd.exe");
        ASSERT_NO_FATAL_FAILURE(MakeDisk());
        ASSERT_TRUE(machine_.StartHost());
        ASSERT_NO_FATAL_FAILURE(MakeDataFolder());
        std::string reason;
        if (!testbed_.Start(machine_.Root(), reason)) {
            GTEST_SKIP() << reason;
        }
        ASSERT_EQ(testbed_.puttyDir(), machine_.Root() + "/putty");
        ASSERT_TRUE(testbed_.AddClient(kvws::kClient, kAgentPassword, kvws::kClientId));
        ASSERT_TRUE(kv::testing::SetInstallationSetting(u"SharedText", testbed_.sharedText()));
        ASSERT_TRUE(kv::testing::SetInstallationSetting(u"KeyFile", testbed_.keyFile()));

        ASSERT_NO_FATAL_FAILURE(CopyPrograms());
        ASSERT_NO_FATAL_FAILURE(WriteTaskServiceIni());
        ASSERT_NO_FATAL_FAILURE(WriteSyncScripts());
        ASSERT_NO_FATAL_FAILURE(GiveTheUserItsPart());
        ASSERT_NO_FATAL_FAILURE(SetRunEntry());
        for (const char* service : {"kvWinServ.exe", "kvTaskServ.exe"}) {
            ASSERT_EQ(machine_.RunAs("Administrator", {Installed(service), "-i"}), 0) << service;
        }
    }

    // A machine left running ends as the machine ends a session and its
    // services, before the fixture removes it.
    void TearDown() override {
        RoadMachine::TearDown();
        if (!ClientPrograms().empty()) {
            Winsim("shutdown");
        }
        unsetenv("LSAN_OPTIONS");
    }

    // The agent's build that the Run entry starts (as KorvaneAgent.exe).
    virtual std::string AgentBuild() const { return KV_AGENT_PATH; }

    // --- Places ---
    std::string InstallFolder() const { return machine_.Root() + "/Programs/Korvane"; }
    std::string Installed(const std::string& program) const {
        return InstallFolder() + "/" + program;
    }
    std::string DataFolder() const { return machine_.ProgramData() + "/Korvane"; }
    std::string UserProfile() const { return machine_.Root() + "/users/User"; }
    std::string TaskServiceIni() const { return Installed("kvTaskServ.ini"); }
    std::string TaskServiceLog() const { return ReadText(Installed("kvTaskServ.log")); }
    std::string RunnerLog() const { return ReadText(DataFolder() + "/kvTaskApp.log"); }
    std::string AgentLog() const { return ReadText(DataFolder() + "/kvagent.log"); }
    // The file a snapshot script appends a line to each time it runs.
    std::string SyncScriptMarker(const std::string& script) const {
        return DataFolder() + "/" + script + ".ran";
    }

    // --- The machine's life ---
    // The tool's exit status; its output in *output.
    int Winsim(const std::string& command, std::string* output = nullptr) const {
        int status = -1;
        std::string text = RunShell(std::string(KV_WINSIM_PATH) + " " + command + " " +
                                        ShellQuoted(machine_.Root()) + " 2>&1",
                                    &status);
        if (output != nullptr) {
            *output = text;
        }
        return status;
    }
    std::string WinsimAs(const std::string& command, const std::string& account,
                         int* status) const {
        return RunShell(std::string(KV_WINSIM_PATH) + " " + command + " " +
                            ShellQuoted(machine_.Root()) + " " + account + " 2>&1",
                        status);
    }
    // Boots the machine with the client installed (from a running machine:
    // a reboot); true once this process talks to the new host.
    bool Boot() {
        std::string output;
        const int status = Winsim("reboot", &output);
        EXPECT_EQ(status, 0) << output;
        return status == 0 &&
               kv::testing::WaitFor([] { return kv::testing::Reconnected(); }, kPolls);
    }
    // Logs the user account on; the session's number ("" when it failed).
    std::string LogOnUser() const {
        int status = -1;
        std::string output = WinsimAs("logon", "User", &status);
        EXPECT_EQ(status, 0) << output;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
            output.pop_back();
        }
        return status == 0 ? output : std::string();
    }
    int LogOffUser() const {
        int status = -1;
        const std::string output = WinsimAs("logoff", "User", &status);
        EXPECT_EQ(status, 0) << output;
        return status;
    }
    bool UserLoggedOn() const { return !ReadText(machine_.Root() + "/sessions/user").empty(); }

    // --- What runs ---
    // The live processes (no zombies) whose program is one of the install
    // folder's.
    std::vector<pid_t> ClientPrograms() const { return ProcessesOf(""); }
    // The live processes of one installed program.
    std::vector<pid_t> ProcessesOf(const std::string& program) const {
        std::vector<pid_t> found;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            return found;
        }
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            const std::string image = pid > 0 ? ProgramOf(pid) : std::string();
            if (image.empty() ||
                (program.empty() ? std::filesystem::path(image).parent_path() != InstallFolder()
                                 : image != Installed(program))) {
                continue;
            }
            found.push_back(pid);
        }
        closedir(proc);
        return found;
    }
    // The process's program file; "" when the process is gone or a zombie.
    static std::string ProgramOf(pid_t pid) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    }
    static uid_t UidOf(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string word;
        while (status >> word) {
            if (word == "Uid:") {
                uid_t uid = static_cast<uid_t>(-1);
                status >> uid;
                return uid;
            }
        }
        return static_cast<uid_t>(-1);
    }
    static uid_t UserUid() {
        const passwd* user = getpwnam(kv::testing::TestUserName());
        return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
    }
    // The machine's session of the process (-1 when it cannot be told).
    static long SessionOf(pid_t pid) {
        DWORD session = 0;
        return ProcessIdToSessionId(static_cast<DWORD>(pid), &session) ? static_cast<long>(session)
                                                                       : -1;
    }

    // The process listening on the machine's own localhost at the runner's
    // port; 0 when none.
    static pid_t RunnerPortListener() {
        char loopback[32] = {};
        if (!KvGetLoopbackAddressA(loopback, sizeof loopback)) {
            return 0;
        }
        in_addr address{};
        inet_pton(AF_INET, loopback, &address);
        DWORD size = 0;
        GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
        std::vector<unsigned char> buffer(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
        size = static_cast<DWORD>(buffer.size());
        if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                                0) != NO_ERROR) {
            return 0;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (row.dwLocalAddr == address.s_addr &&
                ntohs(static_cast<uint16_t>(row.dwLocalPort)) == kvagent::testing::kRunnerPort) {
                return static_cast<pid_t>(row.dwOwningPid);
            }
        }
        return 0;
    }

    // The manager's state of an installed service (0 when it cannot be asked).
    static DWORD ServiceState(const char16_t* name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) {
            return 0;
        }
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
        CloseServiceHandle(manager);
        if (service == nullptr) {
            return 0;
        }
        const DWORD state = kv::testing::Status(service).dwCurrentState;
        CloseServiceHandle(service);
        return state;
    }

    // How many lines of the runner's log hold exactly this message.
    int CountRunnerLogged(const std::string& message) const {
        return static_cast<int>(kvws::CountOf(RunnerLog(), ": " + message + "\r\n"));
    }

    // Whether a window of this title exists on the display, mapped or not.
    static bool WindowOn(const GuiHarness& display, const std::string& title) {
        int status = -1;
        kv::testing::RunOnDisplay("DISPLAY=" + display.Display() + " xdotool search --name " +
                                      ShellQuoted(title) + " >/dev/null 2>&1",
                                  &status);
        return status == 0;
    }

    // Whether trayer's panel at the top right shows an icon's picture (more
    // than its background's colours).
    bool TrayIconDrawn() {
        const std::string shot = machine_.Root() + "/tray.png";
        int status = -1;
        const std::string colours =
            console_.Screenshot(shot)
                ? RunShell("convert " + ShellQuoted(shot) + " -crop 24x32+1000+0 -format %k info:",
                           &status)
                : std::string();
        return status == 0 && std::atoi(colours.c_str()) > 2;
    }

    // Left-clicks the agent's tray icon (trayer holds it at the top right)
    // until its main window shows, as a person opens it; clicks again while
    // the icon does not take clicks yet.
    bool OpenAgentWindow(const std::string& title = "^Korvane Agent$") {
        int polls = 0;
        const bool shown = kv::testing::WaitFor(
            [&] {
                if (polls++ % 20 == 0) {
                    kv::testing::RunOnDisplay(
                        kv::testing::PointerClickCommand(1012, 16, 1, console_.Display()));
                }
                return console_.WindowShown(title);
            },
            kPolls / 10);
        // The pointer off the icon, which it would hide in a screenshot.
        kv::testing::RunOnDisplay(kv::testing::PointerMoveCommand(600, 700, console_.Display()));
        return shown;
    }

    // The console's screen, into the machine folder and beside the agent's
    // README (agent/screenshots in the build folder).
    void Shot(const std::string& name) {
        const std::string shot = machine_.Root() + "/" + name;
        EXPECT_TRUE(console_.Screenshot(shot));
        std::filesystem::create_directories(KV_SCREENSHOT_DIR);
        RunShell("cp " + ShellQuoted(shot) + " " +
                 ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    // The password of the client's account at the backup server.
    static constexpr const char* kAgentPassword = "agent-password";

private:
    static void RunOrFail(const std::string& command) {
        int status = -1;
        const std::string output = RunShell(command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command << ": " << output;
    }

    // The data folder as the installation makes it, before any program of the
    // client runs.
    void MakeDataFolder() {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kvagent::testing::kInstalledDataFolder, SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        const std::u16string folder = kv::ToUtf16(DataFolder());
        const BOOL made = CreateDirectoryW(folder.c_str(), &security);
        LocalFree(descriptor);
        ASSERT_TRUE(made) << GetLastError();
    }

    // Copies of the programs and what they read beside them, the folder and
    // the files LocalSystem's, writable by no other account.
    void CopyPrograms() {
        const std::vector<std::pair<std::string, std::string>> programs = {
            {KV_WINSERV_PATH, "kvWinServ.exe"},
            {KV_TASKSERV_PATH, "kvTaskServ.exe"},
            {KV_TASKAPP_PATH, "kvTaskApp.exe"},
            {AgentBuild(), "KorvaneAgent.exe"},
        };
        std::filesystem::create_directories(InstallFolder());
        for (const auto& [build, name] : programs) {
            RunOrFail("cp " + ShellQuoted(build) + " " + ShellQuoted(Installed(name)));
        }
        // The agent's catalogs: lang/<language>/KorvaneAgent.mo beside it.
        RunOrFail("cp -r " + ShellQuoted(KV_AGENT_LANG_DIR) + " " + ShellQuoted(Installed("lang")));
        RunOrFail("chown -R root:root " + ShellQuoted(machine_.Root() + "/Programs") +
                  " && chmod -R u=rwX,go=rX " + ShellQuoted(machine_.Root() + "/Programs"));
    }

    // Slot 0: the runner, started by the task service as LocalSystem (no
    // account) and hidden (so in session 0, on the service's own desktop),
    // started again whenever it ends.
    void WriteTaskServiceIni() {
        std::filesystem::remove(TaskServiceIni());
        const int fd = open(TaskServiceIni().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string text = "[Process0]\r\nCommandLine=\"" + Installed("kvTaskApp.exe") +
                                 "\" -st\r\nUserInterface=N\r\nRestart=Yes\r\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // The snapshot scripts, made through the machine's file calls with their
    // own descriptor. They leave a marker in the data folder when they run.
    void WriteSyncScripts() {
        for (const char* name : {"presync", "postsync"}) {
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                kInstalledScript, SDDL_REVISION_1, &descriptor, nullptr));
            SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
            const std::u16string path = kv::ToUtf16(DataFolder() + "/" + name + ".cmd");
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            LocalFree(descriptor);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
            const std::string text = "date >> " + ShellQuoted(SyncScriptMarker(name)) + "\n";
            DWORD written = 0;
            EXPECT_TRUE(
                WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
            CloseHandle(file);
        }
    }

    // The tray icons in the data folder, the key file readable by the account,
    // and the account's SSH settings seeded with the server's host key.
    void GiveTheUserItsPart() {
        const std::string user = kv::testing::TestUserName();
        RunOrFail("cp -r " + ShellQuoted(KV_AGENT_RESOURCE_DIR) + " " +
                  ShellQuoted(DataFolder() + "/resource") + " && chmod -R a+rX " +
                  ShellQuoted(DataFolder() + "/resource"));
        RunOrFail("mkdir -p " + ShellQuoted(UserProfile() + "/putty") + " && cp -r " +
                  ShellQuoted(testbed_.puttyDir()) + "/. " + ShellQuoted(UserProfile() + "/putty") +
                  " && chown -R " + ShellQuoted(user) + " " + ShellQuoted(UserProfile()) +
                  " && chmod 0700 " + ShellQuoted(UserProfile()));
        RunOrFail("chmod a+r " + ShellQuoted(testbed_.keyFile()));
        namespace fs = std::filesystem;
        for (fs::path folder = fs::path(testbed_.keyFile()).parent_path();
             folder.has_relative_path() && folder != "/tmp"; folder = folder.parent_path()) {
            std::error_code ignored;
            fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ignored);
        }
    }

    void SetRunEntry() {
        const std::u16string line = u"\"" + kv::ToUtf16(Installed("KorvaneAgent.exe")) + u"\" -a";
        HKEY run = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &run, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExW(run, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                           static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
        RegCloseKey(run);
    }
};

}  // namespace kvclient::testing
