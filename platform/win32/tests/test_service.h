// The test program run as a service of its machine, for the tests of the
// service calls: a child of the test program installed as an own-process
// service, and what its ServiceMain logs and reports to the manager.
#pragma once

#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <fstream>
#include <string>
#include <vector>

namespace kv::testing {

// Polls longer than the default: a boot, a start or a restart of the service
// fall in these waits.
constexpr int kServicePolls = 24000;

template <typename Condition>
bool WaitForService(Condition condition) {
    return WaitFor(condition, kServicePolls);
}

// Installs an own-process service whose program is the test program's child
// `child` with `args`; null (the reason in GetLastError) when it is refused.
inline SC_HANDLE InstallChildService(SC_HANDLE manager, const char16_t* name,
                                     const char16_t* displayName, DWORD startType,
                                     const std::string& child,
                                     const std::vector<std::string>& args) {
    std::u16string image = ChildCommandLine(child, args);
    return CreateServiceW(manager, name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          startType, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr);
}

// The side of the service program (one service in its process).
namespace test_service {

// Where the program logs (nothing when empty), set before its dispatcher starts.
inline std::string logFile;
inline SERVICE_STATUS_HANDLE status = nullptr;
// Set when the service is asked to stop; made before the handler is registered.
inline HANDLE stopEvent = nullptr;

// One line at the end of the log.
inline void Log(const std::string& line) {
    if (!logFile.empty()) {
        std::ofstream(logFile, std::ios::app) << line << "\n";
    }
}

inline void Report(DWORD state, DWORD accepted) {
    SERVICE_STATUS now{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(status, &now);
}

// What a handler does with a stop (or shut-down) control.
inline void AskToStop() {
    Report(SERVICE_STOP_PENDING, 0);
    SetEvent(stopEvent);
}

// The rest of a ServiceMain once its handler is registered: running with the
// `accepted` controls until asked to stop, then "stopped" in the log and the
// service reported stopped.
inline void RunUntilStopped(DWORD accepted) {
    Report(SERVICE_RUNNING, accepted);
    WaitForSingleObject(stopEvent, INFINITE);
    Log("stopped");
    Report(SERVICE_STOPPED, 0);
}

}  // namespace test_service

}  // namespace kv::testing
