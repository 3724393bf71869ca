// The machine of the helper tests: the platform's test machine, with the helper
// programs installed in its system folder (Windows\System32).
#include "shadow_machine.h"

#include <kvtest/test_machine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

namespace shadowtest {

namespace {

// A function-local static holds the process's single machine, so StartMachine can create it and
// StopMachine can destroy it through reset.
std::unique_ptr<kv::testing::TestMachine>& TheMachine() {
    static std::unique_ptr<kv::testing::TestMachine> machine;
    return machine;
}

// Links the three helper programs into the machine's Windows/System32. create_symlink throws if a
// link already exists, so this can run only once per machine root.
void InstallHelpers(const std::string& root) {
    std::filesystem::path system32 = std::filesystem::path(root) / "Windows" / "System32";
    std::filesystem::create_directories(system32);
    for (const char* name : {"Glimrxp32", "Glimr32", "Glimr64"}) {
        std::filesystem::create_symlink(std::filesystem::path(KV_HELPER_FOLDER) / name,
                                        system32 / name);
    }
}

}  // namespace

// With the default options the extra section reads "Version=6.1" and "Wow64=true". The helpers are
// installed only after the host is confirmed running; a failed ASSERT_TRUE returns before
// installing them.
void StartMachine(const MachineOptions& options) {
    kv::testing::MachineOptions machine;
    machine.clockRate = options.clockRate;
    std::ostringstream ini;
    ini << "[Windows]\nVersion=" << options.major << "." << options.minor
        << "\nWow64=" << (options.wow64 ? "true" : "false") << "\n";
    machine.extraIni = ini.str();
    TheMachine() = std::make_unique<kv::testing::TestMachine>(machine);
    ASSERT_TRUE(TheMachine()->HostRunning());
    InstallHelpers(TheMachine()->Root());
}

void StopMachine() {
    TheMachine().reset();
}

// Returns empty text when no machine exists, so callers then build paths such as "/glimr.started".
std::string MachineRoot() {
    return TheMachine() ? TheMachine()->Root() : std::string();
}

}  // namespace shadowtest
