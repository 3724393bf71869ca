#include <errno.h>
#include <fcntl.h>
#include <kv/winsim_protocol.h>
#include <kv/winsim_socket.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <win32/machine.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kv::testing {

namespace {

const char kTestUser[] = "korvane-user";

pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// The processes of the machine in `root` (their environment names it: the
// host, its guard, services and what they start, programs run in it and the
// test's own children, such as the SSH clients of a service run in the test),
// this one aside. A process that has ended and is not reaped yet shows no
// environment and is not listed.
std::vector<pid_t> MachineProcesses(const std::string& root) {
    std::vector<pid_t> found;
    const std::string entry = std::string(KV_MACHINE_ROOT_ENV) + "=" + root;
    const std::filesystem::path proc("/proc");
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(proc, ec)) {
        const std::string name = item.path().filename().string();
        char* end = nullptr;
        long pid = strtol(name.c_str(), &end, 10);
        if (pid <= 0 || *end != 0 || pid == getpid()) {
            continue;
        }
        std::ifstream in(item.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(in, variable, '\0')) {
            if (variable == entry) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    return found;
}

// Ends every process of the machine, round after round until none is left (a
// program may start another meanwhile), as the machine's end does: once its
// folder is gone, none may write there again (an SSH client that ends writes
// its random seed into its settings folder, making the folder anew).
void EndMachineProcesses(const std::string& root) {
    for (int round = 0; round < 6000; ++round) {
        std::vector<pid_t> left = MachineProcesses(root);
        if (left.empty()) {
            return;
        }
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
        }
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
    fprintf(stderr, "TestMachine: processes of %s do not end\n", root.c_str());
}

bool CanConnect(const std::string& root) {
    sockaddr_un addr{};
    int folderFd = -1;
    if (!kv::wire::MachineSocketAddress(root, addr, folderFd)) {
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (folderFd >= 0) {
        close(folderFd);
    }
    return ok;
}

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TestMachine::TestMachine(const MachineOptions& options) {
    char pattern[] = "/tmp/kvmachine-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) {
        fprintf(stderr, "TestMachine: mkdtemp: %s\n", strerror(errno));
        abort();
    }
    root_ = made;
    chmod(root_.c_str(), 0755);  // every account of the machine reaches it
    mkdir((root_ + "/ProgramData").c_str(), 0755);
    std::ofstream ini(root_ + "/machine.ini");
    ini << "[Machine]\nComputerName=KVTEST-PC\nLocale=en-US\nUtcOffsetMinutes=0\n"
        << "[Windows]\nVersion=6.1\nBuild=7601\nServicePack=Service Pack 1\nWow64=1\n"
        << "[Clock]\nRate=" << options.clockRate << "\n";
    if (!options.clockStart.empty()) {
        ini << "Start=" << options.clockStart << "\n";
    }
    ini << "[Folders]\nProgramData=ProgramData\n"
        << "[Accounts]\nUser=" << kTestUser << "\n"
        << options.extraIni << "\n";
    ini.close();

    const char* previous = getenv(KV_MACHINE_ROOT_ENV);
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_) {
        previousRoot_ = previous;
    }
    setenv(KV_MACHINE_ROOT_ENV, root_.c_str(), 1);
    if (options.startHost) {
        if (!StartHost()) {
            fprintf(stderr, "TestMachine: the machine host did not start\n");
            abort();
        }
    } else {
        KvMachineReload();  // the clock's start comes from this machine's machine.ini
        KvMachineStartClock(root_.c_str());
    }
    KvMachineReload();
}

TestMachine::~TestMachine() {
    KillHost();
    // The host's guard ends the machine's sessions on its own time; the
    // folder goes only once nothing of the machine runs.
    EndMachineProcesses(root_);
    if (hadPrevious_) {
        setenv(KV_MACHINE_ROOT_ENV, previousRoot_.c_str(), 1);
    } else {
        unsetenv(KV_MACHINE_ROOT_ENV);
    }
    KvMachineReload();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

bool TestMachine::StartHost() {
    if (hostPid_ > 0) {
        return true;
    }
    std::string socketPath = root_ + "/" + KV_WINSIM_SOCKET_NAME;
    unlink(socketPath.c_str());
    hostPid_ = Spawn({KV_WINSIM_PATH, "serve", root_});
    if (hostPid_ < 0) {
        return false;
    }
    // Until the socket answers; the host writes it before it serves.
    for (int i = 0; i < 2000; ++i) {
        if (CanConnect(root_)) {
            KvMachineReload();
            return true;
        }
        int status;
        if (waitpid(hostPid_, &status, WNOHANG) == hostPid_) {
            hostPid_ = -1;
            return false;
        }
        timespec ts{0, 5000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

void TestMachine::KillHost() {
    if (hostPid_ <= 0) {
        return;
    }
    kill(hostPid_, SIGKILL);
    WaitChild(hostPid_);
    hostPid_ = -1;
}

pid_t TestMachine::SpawnAs(const std::string& account, const std::vector<std::string>& argv) const {
    std::vector<std::string> full{KV_WINSIM_PATH, "exec", root_, account};
    full.insert(full.end(), argv.begin(), argv.end());
    return Spawn(full);
}

int TestMachine::RunAs(const std::string& account, const std::vector<std::string>& argv) const {
    pid_t pid = SpawnAs(account, argv);
    return pid < 0 ? -1 : WaitChild(pid);
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

const char* TestUserName() {
    return kTestUser;
}

bool EnsureTestUser() {
    if (getpwnam(kTestUser) != nullptr) {
        return true;
    }
    if (geteuid() != 0) {
        return false;
    }
    // Several test processes may get here at once: useradd takes its own lock,
    // and a loser finds the user made by the winner.
    for (int attempt = 0; attempt < 50; ++attempt) {
        pid_t pid = Spawn({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", kTestUser});
        if (pid > 0) {
            WaitChild(pid);
        }
        if (getpwnam(kTestUser) != nullptr) {
            return true;
        }
        timespec ts{0, 100000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

bool RegisterChild(const char* name, ChildMain main) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> args;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\0', i);
        if (j == std::string::npos) {
            j = text.size();
        }
        args.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    if (args.size() < 2 || args[1] != std::string("--kv-child=") + name) {
        return true;
    }
    std::vector<char*> argv;
    for (size_t k = 2; k < args.size(); ++k) {
        argv.push_back(args[k].data());
    }
    argv.push_back(nullptr);
    int code = main(static_cast<int>(argv.size() - 1), argv.data());
    fflush(nullptr);
    _exit(code);
}

std::vector<std::string> ChildArgv(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{SelfPath(), "--kv-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::u16string ChildCommandLine(const std::string& name, const std::vector<std::string>& args) {
    std::u16string line;
    for (const std::string& a : ChildArgv(name, args)) {
        std::u16string wide = kv::ToUtf16(a);
        if (!line.empty()) {
            line += u' ';
        }
        bool quote = wide.empty() || wide.find_first_of(u" \t\"") != std::u16string::npos;
        if (!quote) {
            line += wide;
            continue;
        }
        line += u'"';
        for (char16_t c : wide) {
            if (c == u'"') {
                line += u'\\';
            }
            line += c;
        }
        line += u'"';
    }
    return line;
}

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args) {
    return Spawn(ChildArgv(name, args));
}

}  // namespace kv::testing
