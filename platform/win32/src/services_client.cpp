// The service control manager calls. The machine host's service facility
// answers them in a later step; until then they fail cleanly.
#include <win32/windows.h>

#include "internal/handles.h"

using namespace kvw;

extern "C" {

SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED, static_cast<SC_HANDLE>(nullptr));
}
SC_HANDLE CreateServiceW(SC_HANDLE, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR,
                         LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR) {
    return Fail(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
}
SC_HANDLE OpenServiceW(SC_HANDLE, LPCWSTR, DWORD) {
    return Fail(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
}
BOOL DeleteService(SC_HANDLE) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL StartServiceW(SC_HANDLE, DWORD, LPCWSTR*) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL QueryServiceStatusEx(SC_HANDLE, int, LPBYTE, DWORD, LPDWORD) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL ChangeServiceConfig2W(SC_HANDLE, DWORD, LPVOID) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL CloseServiceHandle(SC_HANDLE) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*) {
    // Only a process that the service control manager started is a service.
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

}  // extern "C"
