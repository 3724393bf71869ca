/*
 * Carries out the command-line switches against the service control manager: install, remove,
 * start with arguments, stop, restart, and send a slot's control code. Every switch except install
 * opens the manager and the named service through OpenedService, which closes both handles when it
 * goes out of scope. Those switches then use Control, Start or WaitUntilStopped and log each
 * failure with its error code. InstallService opens its own handles because it creates the service
 * rather than opening it. It then sets the description and replaces the access list with
 * kServiceDacl.
 */
#include "service_admin.h"

#include "task_log.h"

#include <win32/security.h>
#include <win32/service.h>
#include <win32/windows.h>

#include <vector>

namespace kvts {

namespace {

// LocalSystem and the administrators may do everything; interactive and
// authenticated users may only query the configuration and status and
// interrogate, so the slot controls come from administrators alone.
constexpr const WCHAR* kServiceDacl = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x85;;;IU)(A;;0x85;;;AU)";

// Slots 0..127 map to control codes 128..255. Slot 127 becomes code 255, which the service handler
// treats as all slots.
constexpr int kAllSlots = 127;
// A restart waits at most 120000 ms, in 100 ms steps, which is up to 1200 status queries.
constexpr DWORD kStopWaitMilliseconds = 120000;
constexpr DWORD kStopPollMilliseconds = 100;

// The manager and one service, closed when it goes.
class OpenedService {
public:
    // If the manager cannot be opened, the service is never tried. Either failure leaves Service()
    // null, and every caller checks for that before going on.
    OpenedService(DWORD managerAccess, const std::string& name, DWORD serviceAccess) {
        manager_ = OpenSCManagerA(nullptr, nullptr, managerAccess);
        if (manager_ == nullptr) {
            WriteTaskLog("OpenSCManager failed, error code = %u", GetLastError());
            return;
        }
        service_ = OpenServiceA(manager_, name.c_str(), serviceAccess);
        if (service_ == nullptr) {
            WriteTaskLog("OpenService failed, error code = %u", GetLastError());
        }
    }
    ~OpenedService() {
        if (service_ != nullptr) {
            CloseServiceHandle(service_);
        }
        if (manager_ != nullptr) {
            CloseServiceHandle(manager_);
        }
    }
    // Copying is deleted so that each handle is closed exactly once.
    OpenedService(const OpenedService&) = delete;
    OpenedService& operator=(const OpenedService&) = delete;

    SC_HANDLE Service() const { return service_; }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

bool Control(SC_HANDLE service, DWORD control) {
    SERVICE_STATUS status{};
    if (!ControlService(service, control, &status)) {
        WriteTaskLog("ControlService failed, error code = %u", GetLastError());
        return false;
    }
    return true;
}

bool Start(SC_HANDLE service, int argc, char** argv) {
    // The pointers are copied into a vector of const pointers, the type StartServiceA takes. With
    // no arguments, null is passed.
    std::vector<LPCSTR> arguments(argv, argv + argc);
    if (!StartServiceA(service, static_cast<DWORD>(argc),
                       arguments.empty() ? nullptr : arguments.data())) {
        WriteTaskLog("StartService failed, error code = %u", GetLastError());
        return false;
    }
    return true;
}

void WaitUntilStopped(SC_HANDLE service) {
    for (DWORD waited = 0; waited < kStopWaitMilliseconds; waited += kStopPollMilliseconds) {
        SERVICE_STATUS status{};
        // A failed query ends the wait just as a stopped state does, so RestartService then tries
        // the start at once.
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) {
            return;
        }
        Sleep(kStopPollMilliseconds);
    }
}

// Replaces the service's DACL with the one parsed from kServiceDacl. If parsing or setting fails,
// the access list from CreateServiceA stays.
void SetServiceDacl(SC_HANDLE service) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceDacl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        WriteTaskLog("ConvertStringSecurityDescriptorToSecurityDescriptor failed, error code = %u",
                     GetLastError());
        return;
    }
    if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor)) {
        WriteTaskLog("SetServiceObjectSecurity failed, error code = %u", GetLastError());
    }
    // The conversion allocated the descriptor, so it is freed with LocalFree, including after a
    // failed set.
    LocalFree(descriptor);
}

}  // namespace

int BounceProcess(const std::string& serviceName, int slot) {
    // This switch asks only for the right to send user-defined controls, less than the other
    // switches ask for.
    OpenedService opened(SC_MANAGER_CONNECT, serviceName, SERVICE_USER_DEFINED_CONTROL);
    if (opened.Service() == nullptr) {
        return 0;
    }
    // The range is checked after the open, so a missing service fails before a bad slot is
    // reported.
    if (slot < 0 || slot > kAllSlots) {
        WriteTaskLog("Invalid argument to BounceProcess: %d", slot);
        return 0;
    }
    // Slot 5 sends control 133, and ServiceHandler restarts slot 133 - 128 = 5.
    return Control(opened.Service(), 128 + static_cast<DWORD>(slot)) ? 1 : 0;
}

int KillService(const std::string& serviceName) {
    OpenedService opened(SC_MANAGER_ALL_ACCESS, serviceName, SERVICE_ALL_ACCESS);
    if (opened.Service() == nullptr) {
        return 0;
    }
    return Control(opened.Service(), SERVICE_CONTROL_STOP) ? 1 : 0;
}

int RunService(const std::string& serviceName, int argc, char** argv) {
    OpenedService opened(SC_MANAGER_ALL_ACCESS, serviceName, SERVICE_ALL_ACCESS);
    if (opened.Service() == nullptr) {
        return 0;
    }
    return Start(opened.Service(), argc, argv) ? 1 : 0;
}

void RestartService(const std::string& serviceName) {
    OpenedService opened(SC_MANAGER_ALL_ACCESS, serviceName, SERVICE_ALL_ACCESS);
    if (opened.Service() == nullptr) {
        return;
    }
    if (Control(opened.Service(), SERVICE_CONTROL_STOP)) {
        WaitUntilStopped(opened.Service());
    }
    // The start is tried even when the stop failed, so an already stopped service is simply
    // started.
    Start(opened.Service(), 0, nullptr);
}

void RemoveService(const std::string& serviceName) {
    OpenedService opened(SC_MANAGER_ALL_ACCESS, serviceName, SERVICE_ALL_ACCESS);
    if (opened.Service() == nullptr) {
        return;
    }
    if (DeleteService(opened.Service())) {
        WriteTaskLog("Service %s removed", serviceName.c_str());
    } else {
        WriteTaskLog("Failed to delete service %s", serviceName.c_str());
    }
}

void InstallService(const std::string& programPath, const std::string& serviceName) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        WriteTaskLog("OpenSCManager failed, error code = %u", GetLastError());
        return;
    }
    // The path is quoted so that a path containing spaces is read as one program name.
    const std::string imagePath = "\"" + programPath + "\"";
    // The service starts automatically at boot, runs in its own process and is marked interactive.
    // The display name is the same as the service name.
    SC_HANDLE service = CreateServiceA(
        manager, serviceName.c_str(), serviceName.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        WriteTaskLog("Failed to create service %s, error code = %u", serviceName.c_str(),
                     GetLastError());
        CloseServiceHandle(manager);
        return;
    }
    WriteTaskLog("Service %s installed", serviceName.c_str());
    // SERVICE_DESCRIPTIONA takes a non-const pointer, so the text is held in a writable array.
    char text[] = "Task Service Manager";
    SERVICE_DESCRIPTIONA description{text};
    if (ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
        WriteTaskLog("Successful set description %s", serviceName.c_str());
    } else {
        WriteTaskLog("Failed to set description %s, error code = %u", serviceName.c_str(),
                     GetLastError());
    }
    SetServiceDacl(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

}  // namespace kvts
