// Test fixtures for everything built on the user-mode layer: a temporary
// machine (folder, machine.ini, a running machine host) that the test process
// and its children belong to, the Linux user that plays the machine's user
// account, and child programs made from the test executable itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::testing {

struct MachineOptions {
    double clockRate = 1.0;  // [Clock] Rate
    std::string clockStart;  // [Clock] Start, "YYYY-MM-DD HH:MM:SS" (UTC); empty: now
    std::string extraIni;    // more machine.ini text (sections and keys), added last
    bool startHost = true;   // run the machine host (named objects need it)
};

// A machine in a fresh folder under /tmp. While it lives, KV_MACHINE_ROOT names
// it, so this process and every child it starts belong to it; the destructor
// stops the host, ends every process of the machine (each whose environment
// names it: services, the programs they started, children of this process
// started meanwhile), removes the folder and restores the previous machine.
class TestMachine {
public:
    explicit TestMachine(const MachineOptions& options = {});
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& Root() const { return root_; }
    // The machine's ProgramData folder (created, mode 0755).
    std::string ProgramData() const { return root_ + "/ProgramData"; }
    bool HostRunning() const { return hostPid_ > 0; }
    // The host's process id (-1 when it does not run), e.g. for a stop signal.
    pid_t HostPid() const { return hostPid_; }
    // Stops the host (as a power cut does: SIGKILL) or starts it again.
    void KillHost();
    bool StartHost();
    // Runs argv inside the machine as an account ("LocalSystem", or "User" for
    // the test user); returns the exit status, or -1 when it could not run.
    int RunAs(const std::string& account, const std::vector<std::string>& argv) const;
    // The same without waiting; returns the pid (wait with WaitChild).
    pid_t SpawnAs(const std::string& account, const std::vector<std::string>& argv) const;

private:
    std::string root_;
    std::string previousRoot_;
    bool hadPrevious_ = false;
    pid_t hostPid_ = -1;
};

// The Linux user that plays the machine account "User" ("korvane-user"),
// created on first use when the tests run as root. False when it does not
// exist and cannot be made (tests that need it skip).
bool EnsureTestUser();
const char* TestUserName();

// Waits for a child started with SpawnAs or SpawnChild; returns its exit
// status (128 + signal when killed).
int WaitChild(pid_t pid);

// --- Child programs ---
// A test executable can run parts of itself as child processes:
//
//   KV_TEST_CHILD(wait_event) {          // int(int argc, char** argv)
//       ...; return 0;
//   }
//   ... CreateProcessW(nullptr, ChildCommandLine("wait_event", {"arg"}).data(), ...)
//   ... or SpawnChild("wait_event", {"arg"}) / machine.RunAs("User", ChildArgv(...))
//
// The child runs the function (with the given arguments) and exits with its
// result before any test starts.
using ChildMain = int (*)(int argc, char** argv);
bool RegisterChild(const char* name, ChildMain main);
std::vector<std::string> ChildArgv(const std::string& name,
                                   const std::vector<std::string>& args = {});
// The same as a Windows command line (for CreateProcessW).
std::u16string ChildCommandLine(const std::string& name, const std::vector<std::string>& args = {});
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args = {});

}  // namespace kv::testing

#define KV_TEST_CHILD(name)                                           \
    static int KvTestChild_##name(int argc, char** argv);             \
    [[maybe_unused]] static const bool kvTestChildRegistered_##name = \
        ::kv::testing::RegisterChild(#name, &KvTestChild_##name);     \
    static int KvTestChild_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
