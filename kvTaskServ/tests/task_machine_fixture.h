// A fast machine with the task service installed from a folder of its own
// (the program, its .ini and its log side by side), the test user's accounts
// in the password store, and slot programs that report to one file.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <sys/types.h>
#include <win32/windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvts_test {

// The password of the test user's accounts in the machine's store.
inline constexpr const char* kAccountPassword = "Slot-Secret-4711";

// One line a slot program wrote when it started.
struct SlotStart {
    std::string tag;
    pid_t pid = 0;
    unsigned long long began = 0;  // creation time, clock ticks since boot
    uid_t uid = 0;
    std::string folder;
    std::string desktop;
    int show = -2;
    std::string arguments;
};

std::string ReadText(const std::string& path);

class TaskMachine : public ::testing::Test {
protected:
    // extraIni: more of the machine's settings (displays, loopback address).
    explicit TaskMachine(double clockRate = 20, std::string extraIni = {})
        : clockRate_(clockRate), extraIni_(std::move(extraIni)) {}
    void SetUp() override;

    std::string Root() const { return machine_->Root(); }
    std::string Program() const { return Root() + "/app/kvTaskServ.exe"; }
    std::string IniPath() const { return Root() + "/app/kvTaskServ.ini"; }
    std::string LogPath() const { return Root() + "/app/kvTaskServ.log"; }
    std::string ReportPath() const { return Root() + "/reports/slots.txt"; }
    std::string ReportFolder() const { return Root() + "/reports"; }

    // Writes the .ini as LocalSystem's with the given mode.
    void WriteIni(const std::string& text, mode_t mode = 0600) const;
    // A slot's command line: the slot program reporting with the tag.
    std::string SlotCommand(const std::string& tag, const std::string& mode,
                            const std::vector<std::string>& arguments = {}) const;

    // The program's command line as an account; its exit status.
    int Run(const std::vector<std::string>& arguments,
            const std::string& account = "LocalSystem") const;
    int Winsim(const std::string& arguments, const std::string& input = "") const;

    // The messages of the log (the lines under the time stamps).
    std::vector<std::string> LogMessages() const;
    int CountLogged(const std::string& message) const;
    bool Logged(const std::string& message) const { return CountLogged(message) > 0; }
    // The lines of the log that begin with the text.
    int CountLoggedPrefix(const std::string& prefix) const;

    // In the order the programs were created.
    std::vector<SlotStart> Starts() const;
    std::vector<SlotStart> StartsOf(const std::string& tag) const;
    int CountQuits(const std::string& tag) const;

    // Installs the service (-i) and starts it through the manager.
    void InstallAndStart();
    bool StartService() const;
    bool StopService() const;
    DWORD ServiceState() const;
    DWORD ServicePid() const;

    // Processes of this machine that run the slot program.
    std::vector<pid_t> LiveSlotPrograms() const;

    std::unique_ptr<kv::testing::TestMachine> machine_;

private:
    double clockRate_;
    std::string extraIni_;
};

// Polls for up to three minutes of wall time: a bound for a fault, never a
// measure of speed.
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 36000; ++i) {
        if (condition()) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

}  // namespace kvts_test
