#include "shadow_machine.h"

#include <win32/windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shadowtest {

namespace {

// A missing file yields empty text, which callers take to mean that the helper recorded nothing.
std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Builds the common application data path ending in Korvane\Glimr.db. It then converts that path
// to the native form that std::filesystem and lstat can open.
std::string ExchangeFile() {
    WCHAR folder[MAX_PATH] = {};
    EXPECT_EQ(0, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder));
    EXPECT_TRUE(PathAppendW(folder, u"Korvane"));
    EXPECT_TRUE(PathAppendW(folder, u"Glimr.db"));
    char native[4096];
    EXPECT_EQ(0u, KvNativePath(folder, native, sizeof native));
    return native;
}

void SetHelperFaults(const std::string& words) {
    std::filesystem::path root = MachineRoot();
    std::filesystem::remove(root / "glimr.started");
    std::filesystem::remove(root / "glimr.request");
    std::filesystem::remove(root / "glimr.fds");
    std::filesystem::remove(root / "glimr.hanging");
    if (words.empty()) {
        std::filesystem::remove(root / "glimr.faults");
        return;
    }
    std::ofstream(root / "glimr.faults", std::ios::trunc) << words << "\n";
}

std::string HelperCommandLine() {
    std::string line = ReadWhole(MachineRoot() + "/glimr.started");
    // Strips the trailing line end, "\n" or "\r\n", so callers can compare against the bare
    // command line.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::string HelperRequestBytes() {
    return ReadWhole(MachineRoot() + "/glimr.request");
}

std::string HelperDescriptors() {
    return ReadWhole(MachineRoot() + "/glimr.fds");
}

std::unique_ptr<VSSparams> NewRecord(std::initializer_list<const char16_t*> volumes) {
    auto params = std::make_unique<VSSparams>();
    EXPECT_EQ(0u, ZQVSS_initVSSparams(params.get(), 1));
    UINT32 count = 0;
    for (const char16_t* volume : volumes) {
        KvWcsCopy(params->Volumes[count++], ZQVSS_TEXT_CHARS, volume);
    }
    params->VolumeCount = count;
    return params;
}

// Polls every 10 ms for 6000 rounds, about a minute. A missing or still-empty file leaves
// processId at 0 and the polling goes on.
unsigned HangingHelperSoon() {
    const std::string path = MachineRoot() + "/glimr.hanging";
    for (int round = 0; round < 6000; ++round) {
        unsigned processId = 0;
        std::ifstream(path) >> processId;
        if (processId != 0) {
            return processId;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A process counts as ended when its stat file reads empty (it is gone) or its state after the
// last ')' is Z. Searching from the last ')' skips a command name that itself contains ')'.
bool ProcessEndsSoon(unsigned processId) {
    const std::string stat = "/proc/" + std::to_string(processId) + "/stat";
    for (int round = 0; round < 6000; ++round) {
        std::string text = ReadWhole(stat);
        size_t close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ended_ can take done_'s future in the initialiser list because done_ is declared before it. The
// thread then stores the start's result in the promise.
BackgroundStart::BackgroundStart(VSSparams* params) : ended_(done_.get_future()) {
    thread_ = std::thread([this, params] { done_.set_value(ZQVSS_vss_start(params)); });
}

// Destroying a joinable std::thread terminates the program. So a test that leaves early still gets
// a zero-second wait, a kill of any hanging helper, and a join.
BackgroundStart::~BackgroundStart() {
    if (thread_.joinable()) {
        ReturnsWithin(std::chrono::seconds(0));
    }
}

// If the bound passes, the helper whose id is in glimr.hanging is killed, which ends the start's
// wait. The join then waits for the start to return, and result_ takes its value in both cases.
bool BackgroundStart::ReturnsWithin(std::chrono::seconds bound) {
    bool returned = ended_.wait_for(bound) == std::future_status::ready;
    if (!returned) {
        unsigned processId = 0;
        std::ifstream(MachineRoot() + "/glimr.hanging") >> processId;
        if (processId != 0) {
            kill(static_cast<pid_t>(processId), SIGKILL);
        }
    }
    thread_.join();
    result_ = ended_.get();
    return returned;
}

}  // namespace shadowtest
