// kvTaskServ: the task service, or one of its command-line switches.
#include "service_admin.h"
#include "task_log.h"
#include "task_paths.h"
#include "task_service.h"
#include "task_settings.h"

#include <strings.h>
#include <win32/crt.h>
#include <win32/windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Options match without regard to case, so "-U" removes the service just as "-u" does.
bool Is(const char* argument, const char* option) {
    return strcasecmp(argument, option) == 0;
}

// The watcher thread starts first because StartServiceCtrlDispatcherA blocks until the service
// stops. A failed thread start is only logged, and the service then runs without restarting ended
// programs.
void RunAsService(const std::string& serviceName) {
    if (_beginthread(kvts::WatchProcesses, 0, nullptr) == static_cast<uintptr_t>(-1)) {
        kvts::WriteTaskLog("_beginthread failed, error code = %d", errno);
    }
    // The table entry takes a non-const name, so the name is copied into a writable string.
    std::string name = serviceName;
    SERVICE_TABLE_ENTRYA table[] = {{name.data(), kvts::ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        kvts::WriteTaskLog("StartServiceCtrlDispatcher failed, error code = %u", GetLastError());
    }
}

}  // namespace

int main(int argc, char** argv) {
    char path[kvts::kModulePathBuffer] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, kvts::kModulePathBuffer);
    // A name that does not fit is cut and answered with the buffer's size.
    const bool filled = length == 0 || length >= kvts::kModulePathBuffer;
    if (!kvts::DeriveTaskPaths(path, filled)) {
        // The message goes to the console because the log path is not known yet. The exit code is
        // still 0.
        std::printf("Invalid module file name: %s\r\n", path);
        return 0;
    }
    kvts::WriteTaskLog("%s", kvts::TaskProgramPath().c_str());
    kvts::WriteTaskLog("%s", kvts::TaskIniPath().c_str());
    kvts::WriteTaskLog("%s", kvts::TaskLogPath().c_str());
    const std::string serviceName = kvts::ServiceName();
    kvts::WriteTaskLog("%s", serviceName.c_str());

    // The count leaves out the program name. For example, "kvTaskServ -b 5" gives 2 arguments with
    // first "-b", and it bounces slot 5.
    const int arguments = argc - 1;
    const char* first = arguments >= 1 ? argv[1] : "";
    if (arguments == 1 && Is(first, "-u")) {
        kvts::RemoveService(serviceName);
    } else if (arguments == 1 && Is(first, "-i")) {
        kvts::InstallService(kvts::TaskProgramPath(), serviceName);
    } else if (arguments == 1 && Is(first, "-b")) {
        kvts::RestartService(serviceName);
    } else if (arguments == 2 && Is(first, "-b")) {
        // atoi gives 0 for text with no digits, so "-b x" bounces slot 0. BounceProcess refuses
        // slots outside 0..127.
        const int slot = std::atoi(argv[2]);
        if (kvts::BounceProcess(serviceName, slot)) {
            kvts::WriteTaskLog("Bounced process %d", slot);
        } else {
            kvts::WriteTaskLog("Failed to bounce process %d", slot);
        }
    } else if (arguments == 2 && Is(first, "-k")) {
        if (kvts::KillService(argv[2])) {
            kvts::WriteTaskLog("Killed service %s", argv[2]);
        } else {
            kvts::WriteTaskLog("Failed to kill service %s", argv[2]);
        }
    } else if (arguments >= 2 && Is(first, "-r")) {
        // The arguments after the service name are passed on. For example, "-r Svc a b" starts Svc
        // with argc 2 and argv {"a", "b"}.
        if (kvts::RunService(argv[2], argc - 3, argv + 3)) {
            kvts::WriteTaskLog("Ran service %s", argv[2]);
        } else {
            kvts::WriteTaskLog("Failed to run service %s", argv[2]);
        }
    } else {
        // Any other command line, including an empty one, runs the program as the service itself.
        RunAsService(serviceName);
    }
    return 0;
}
