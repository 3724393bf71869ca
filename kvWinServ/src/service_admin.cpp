// Installation, removal, start and stop of the service through the service
// control manager.
#include "admin_commands.h"
#include "console_log.h"
#include "service_control.h"

#include <kvNetLink.h>
#include <win32/windows.h>

#include <string>

namespace kvws {

namespace {

// 86400 seconds: the service's failure count goes back to zero after one day without a failure.
constexpr DWORD kFailureResetSeconds = 86400;
// 300000 ms: the restart command runs five minutes after a failure.
constexpr DWORD kRestartDelayMs = 300000;

// Closes a manager or service handle when the scope ends.
class ScHandle {
public:
    // Takes a handle that may be null, so a failed Open call can still be wrapped and then tested
    // with operator bool.
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// Reads GetLastError first, before any other call can overwrite it, and returns that code as the
// command's result.
DWORD Failed(const WCHAR* line) {
    DWORD error = GetLastError();
    ConsoleLog(line, static_cast<int>(error));
    return error;
}

}  // namespace

DWORD InstallService() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return Failed(u"SRVMGR_install: OpenSCManager failed, error code = %d");
    }
    WCHAR program[MAX_PATH] = {};
    // A result of MAX_PATH means the path was cut short, so it is treated as a failure just like
    // 0.
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return Failed(u"SRVMGR_install: GetModuleFileName failed, error code = %d");
    }
    // Quoted, so that a path with blanks cannot be read as another program.
    std::u16string imagePath = u"\"" + std::u16string(program) + u"\"";
    // Created for auto start as its own process, with the quoted program path as the image and the
    // service name as both key and display name; no account is given, so it runs as LocalSystem.
    ScHandle service(CreateServiceW(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, imagePath.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        return Failed(u"SRVMGR_install: CreateService failed, error code = %d");
    }
    ConsoleLog(u"SRVMGR_install: CreateService successful");

    // Failures of the description and failure-action steps do not undo the installation: the
    // service stays created and the last failing step's error is returned.
    DWORD result = 0;
    WCHAR description[] = u"BSI/CIB Manager";
    SERVICE_DESCRIPTIONW describe{description};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe)) {
        result = Failed(u"SRVMGR_install: ChangeServiceConfig2 Desc failed, error code = %d");
    } else {
        ConsoleLog(u"SRVMGR_install: ChangeServiceConfig2 Desc successful");
    }

    // On failure the service manager runs this program itself with "-r restart", so the restart
    // goes through the program's own command line.
    std::u16string command = imagePath + u" -r restart";
    WCHAR rebootMessage[] = u"";
    SC_ACTION action{SC_ACTION_RUN_COMMAND, kRestartDelayMs};
    SERVICE_FAILURE_ACTIONSW failureActions{kFailureResetSeconds, rebootMessage, command.data(), 1,
                                            &action};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions)) {
        result = Failed(u"SRVMGR_install: ChangeServiceConfig2 AR failed, error code = %d");
    } else {
        ConsoleLog(u"SRVMGR_install: ChangeServiceConfig2 AR successful");
    }

    // A failed event-source registration is only logged and leaves the result unchanged.
    if (ZQNET_WinEvtAddSource(ZQNET_EVENT_SOURCE) != ZQNET_SUCCESS) {
        ConsoleLog(u"SRVMGR_install: WinEvtAddSource failed");
    }
    return result;
}

DWORD UninstallService() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Failed(u"SRVMGR_uninstall: OpenSCManager failed, error code = %d");
    }
    ScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        return Failed(u"SRVMGR_uninstall: OpenService failed, error code = %d");
    }
    if (!DeleteService(service.get())) {
        return Failed(u"SRVMGR_uninstall: DeleteService failed, error code = %d");
    }
    ConsoleLog(u"SRVMGR_uninstall: DeleteService successful");
    // The event source is removed only after DeleteService succeeded; its result is ignored.
    ZQNET_WinEvtRemoveSource(ZQNET_EVENT_SOURCE);
    return 0;
}

DWORD StartInstalledService(const WCHAR* const* arguments, DWORD count) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Failed(u"SRVMGR_start: OpenSCManager failed, error code = %d");
    }
    ScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        return Failed(u"SRVMGR_start: OpenService failed, error code = %d");
    }
    // The const_cast only matches StartServiceW's parameter type; the argument array is passed
    // through as given.
    if (!StartServiceW(service.get(), count, const_cast<LPCWSTR*>(arguments))) {
        return Failed(u"SRVMGR_start: StartService failed, error code = %d");
    }
    return 0;
}

DWORD StopInstalledService() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Failed(u"SRVMGR_stop: OpenSCManager failed, error code = %d");
    }
    ScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        return Failed(u"SRVMGR_stop: OpenService failed, error code = %d");
    }
    SERVICE_STATUS status{};
    // Success means the stop was asked for, not that it finished; InstalledServiceStopped is how a
    // caller sees the service reach SERVICE_STOPPED.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        return Failed(u"SRVMGR_stop: ControlService failed, error code = %d");
    }
    return 0;
}

bool InstalledServiceStopped() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return false;
    }
    ScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!service) {
        // A service that is not installed counts as stopped; any other failure, such as a failed
        // manager open, reports not stopped.
        return GetLastError() == static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    SERVICE_STATUS status{};
    return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace kvws
