// The runner program on a test machine (Europe/Berlin, a fast clock) under the
// GUI harness: the runner copied into an install folder, the data folder, the
// runner's log, test clients as the agent of that folder or as programs from
// elsewhere, and the window's controls.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/loopback_claim.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <ctime>

#include <cstdio>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;
extern "C" const char* __lsan_default_suppressions();

namespace kvta_test {

namespace fs = std::filesystem;

using kv::testing::ChildArgv;
using kv::testing::GuiHarness;
using kv::testing::MachineOptions;
using kv::testing::ReadText;
using kv::testing::RunOnDisplay;
using kv::testing::TestMachine;
using kv::testing::WaitFor;
using Lines = std::vector<std::string>;

// Polls of 5 ms: a few minutes for a program on a loaded machine.
constexpr int kLongPolls = 60000;
// Polls that run an X tool each.
constexpr int kToolPolls = 2400;

inline const std::string kBanner =
    "------------------ 1.0.5.0 (build 20110805) ----------------------";

// Each case's machine has a loopback address of its own, claimed for the
// case's process, so that cases run side by side, other runs of the suite on
// this computer and other components' tests can all listen on 7321.
inline std::string CaseLoopback() {
    static const std::string address =
        kv::testing::ClaimLoopbackAddress("127.0.35.", static_cast<int>(getpid()), 7321);
    return address;
}

inline MachineOptions Machine(const std::string& startUtc, double rate) {
    MachineOptions options;
    options.clockRate = rate;
    options.clockStart = startUtc;
    options.extraIni =
        "[Machine]\nTimeZone=Europe/Berlin\n[Network]\nLoopback=" + CaseLoopback() + "\n";
    return options;
}

// The machine's time (its fast clock) as seconds since 1970.
inline int64_t MachineNowUtc() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Local seconds (already shifted by the zone's offset) formatted in the C locale.
inline std::string LocalText(int64_t localSeconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(localSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

class TaskAppRunnerBase : public ::testing::Test {
protected:
    explicit TaskAppRunnerBase(const MachineOptions& options) : machine_(options) {}

    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        install_ = machine_.Root() + "/install";
        data_ = machine_.ProgramData() + "/Korvane";
        fs::create_directories(install_);
        fs::create_directories(data_);
        fs::copy_file(KV_TASKAPP_PATH, install_ + "/kvTaskApp");
        // The product program carries no suppressions of its own: the
        // harness's list (the toolkit's libraries) through the environment.
        const std::string suppressions = machine_.Root() + "/lsan.supp";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    }
    void TearDown() override { unsetenv("LSAN_OPTIONS"); }

    pid_t Start(const std::vector<std::string>& args) {
        return Spawn(install_ + "/kvTaskApp", args);
    }

    // A test client (the child `client` of this test program, copied to
    // `image`) as the install folder's agent, or as a foreign program from
    // elsewhere; it sends the hex bytes, `last` is its last argument.
    pid_t StartClient(const std::string& image, const std::string& sendHex, const std::string& last,
                      const char* client = "agent_client") {
        fs::create_directories(fs::path(image).parent_path());
        if (!fs::exists(image))
            fs::copy_file("/proc/self/exe", image);
        std::vector<std::string> argv = ChildArgv(client, {CaseLoopback(), sendHex, last});
        argv.erase(argv.begin());
        return Spawn(image, argv);
    }

    static pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // The exit status once the program ends; killed (-1) when it does not.
    static int EndOf(pid_t program) {
        int status = 0;
        if (!WaitFor([&] { return waitpid(program, &status, WNOHANG) == program; }, kLongPolls)) {
            kill(program, SIGKILL);
            waitpid(program, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The messages of the log, without their stamps; each line must be a
    // stamp, ": " and the message, ended by CR LF.
    Lines LogMessages() const {
        const std::string text = ReadText(data_ + "/kvTaskApp.log");
        Lines messages;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without CR LF: " << text.substr(start);
                break;
            }
            const std::string line = text.substr(start, end - start);
            // "05 Aug 2011 02:30 PM: "
            if (line.size() < 22 || line.compare(20, 2, ": ") != 0)
                ADD_FAILURE() << "not a log line: " << line;
            else
                messages.push_back(line.substr(22));
            start = end + 2;
        }
        return messages;
    }

    size_t CountMessage(const std::string& message) const {
        size_t n = 0;
        for (const std::string& m : LogMessages())
            n += m == message;
        return n;
    }

    bool HasMessage(const std::string& message) const {
        for (const std::string& m : LogMessages())
            if (m == message)
                return true;
        return false;
    }

    void WriteData(const std::string& name, const std::string& bytes) {
        std::ofstream(data_ + "/" + name, std::ios::binary) << bytes;
    }

    // Presses the window's Ok button (bottom centre of the fitted window).
    bool PressOk() {
        int status = 0;
        const std::string geometry = RunOnDisplay(
            "xdotool search --onlyvisible --name 'Task Helper App' getwindowgeometry --shell",
            &status);
        int x = -1, y = -1, w = 0, h = 0;
        std::istringstream in(geometry);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("X=", 0) == 0)
                x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0)
                y = std::stoi(line.substr(2));
            if (line.rfind("WIDTH=", 0) == 0)
                w = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0)
                h = std::stoi(line.substr(7));
        }
        if (status != 0 || x < 0 || h < 30)
            return false;
        return gui_.Click(x + w / 2, y + h - 22);
    }

    bool ClickCloseBox() { return gui_.ClickCloseBox("Task Helper App"); }

    // A recorder that writes its arguments, as a program of that folder.
    void PlantRecorder(const std::string& folder, const std::string& record) {
        const std::string path = folder + "/kvWinServ";
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n";
        chmod(path.c_str(), 0755);
    }

    GuiHarness gui_;
    TestMachine machine_;
    std::string install_;
    std::string data_;
};

class TaskAppRunner : public TaskAppRunnerBase {
protected:
    // 2011-08-05 14:20:37 in Berlin, twenty times real time.
    TaskAppRunner() : TaskAppRunnerBase(Machine("2011-08-05 12:20:37", 20)) {}
};

}  // namespace kvta_test
