// Machine-wide facilities answered by the machine host: registry, event log,
// services, volumes and shutdown. The service control manager and the volume
// queries are served by the host's later facilities; until then their calls
// fail cleanly.
#include <kv/winsim_protocol.h>
#include <string.h>
#include <sys/statvfs.h>
#include <win32/windows.h>

#include <string>
#include <vector>

#include "internal/host_client.h"
#include "internal/handles.h"
#include "internal/paths.h"

namespace kvw {

namespace {

// A host handle (event source ...) closed with a request of its kind.
struct HostObject : KernelObject {
    HostObject(uint32_t handle, uint32_t closeKind)
        : KernelObject(Kind::HostHandle), hostHandle(handle), closeKind_(closeKind) {}
    // Destroying the object sends the host the close request given at construction, carrying the
    // host's number, without waiting for a reply; if HostSend cannot reach the host, its false
    // result is ignored.
    ~HostObject() override {
        wire::WireWriter w;
        w.U32(hostHandle);
        HostSend(closeKind_, w.Bytes(), nullptr, nullptr);
    }
    // The host's own number for the object, which every later request on this handle carries in
    // place of the local handle.
    const uint32_t hostHandle;

private:
    uint32_t closeKind_;
};

// Keys travel as the low 32 bits of the HKEY's pointer value, so the host's key numbers are kept
// in the pointer itself; for example, a key whose pointer value is 0x80000001 goes as 0x80000001.
uint32_t KeyNumber(HKEY key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

// A null text goes as an empty one, so the host sees no difference between a missing value name or
// subkey and an empty one.
void PutText(wire::WireWriter& w, LPCWSTR text) {
    if (text == nullptr) {
        w.Str(u"", 0);
    } else {
        w.Str(text, KvWcsLen(text));
    }
}

// HostCall gives ERROR_NOT_READY when it has no connection to the host or the connection ends. The
// registry calls report that as a missing key, and pass every other status through unchanged,
// because they return their status rather than setting the last error.
LSTATUS RegistryStatus(DWORD status) {
    return status == ERROR_NOT_READY ? ERROR_FILE_NOT_FOUND : static_cast<LSTATUS>(status);
}

}  // namespace

}  // namespace kvw

using namespace kvw;

extern "C" {

// --- Registry ---

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    // The output handle is written on success, so it is required before anything is sent.
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, subKey);
    w.U32(access);
    // The last field is 1 for create and 0 for open (RegOpenKeyExW); both go as the same open
    // request, and a create answers with the key number followed by the disposition.
    w.U32(1);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_OPEN, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    wire::WireReader r(reply);
    *result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(r.U32()));
    DWORD d = r.U32();
    if (disposition != nullptr) {
        *disposition = d;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, subKey);
    w.U32(access);
    // Open only: a missing key comes back as an error rather than being made.
    w.U32(0);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_OPEN, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    *result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(wire::WireReader(reply).U32()));
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    w.U32(type);
    // A null data pointer sends an empty value whatever size was passed.
    w.Blob(data, data != nullptr ? size : 0);
    return RegistryStatus(HostCall(KV_WS_REG_SET_VALUE, w.Bytes()));
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
    // A buffer without a size is rejected, while a size without a buffer is a query for the
    // value's length.
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_REG_QUERY_VALUE, w.Bytes(), &reply);
    if (status != 0) {
        return RegistryStatus(status);
    }
    wire::WireReader r(reply);
    DWORD valueType = r.U32();
    std::vector<uint8_t> value = r.Blob();
    if (type != nullptr) {
        *type = valueType;
    }
    // With no size pointer only the type can be returned, and the value is dropped.
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    // The caller's size is read as the buffer's capacity before being overwritten with the value's
    // length. For example, with an 8-byte buffer and a 12-byte value, *size becomes 12, nothing is
    // copied and the call returns ERROR_MORE_DATA.
    DWORD capacity = *size;
    *size = static_cast<DWORD>(value.size());
    // A size query returns success with *size set to the length the caller needs.
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (value.size() > capacity) {
        return ERROR_MORE_DATA;
    }
    memcpy(data, value.data(), value.size());
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, subKey);
    return RegistryStatus(HostCall(KV_WS_REG_DELETE_KEY, w.Bytes()));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    wire::WireWriter w;
    w.U32(KeyNumber(key));
    PutText(w, valueName);
    return RegistryStatus(HostCall(KV_WS_REG_DELETE_VALUE, w.Bytes()));
}

LSTATUS RegCloseKey(HKEY key) {
    uint32_t number = KeyNumber(key);
    // Key numbers at or above 0x80000000 are never closed on the host.
    if (number >= 0x80000000u) {
        return ERROR_SUCCESS;  // a predefined key
    }
    wire::WireWriter w;
    w.U32(number);
    DWORD status = HostCall(KV_WS_REG_CLOSE, w.Bytes());
    // A close that cannot reach the host is reported as a bad handle instead of as a missing key.
    return status == ERROR_NOT_READY ? ERROR_INVALID_HANDLE : static_cast<LSTATUS>(status);
}

// --- Event log ---

HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR sourceName) {
    if (sourceName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    wire::WireWriter w;
    PutText(w, sourceName);
    std::vector<uint8_t> reply;
    DWORD status = HostCall(KV_WS_LOG_REGISTER_SOURCE, w.Bytes(), &reply);
    if (status != 0) {
        return Fail(status, static_cast<HANDLE>(nullptr));
    }
    // The local handle wraps the host's source number together with the deregister request, so
    // removing the handle is what ends the registration on the host.
    auto object =
        std::make_shared<HostObject>(wire::WireReader(reply).U32(), KV_WS_LOG_DEREGISTER_SOURCE);
    return InsertHandle(object, 0, false);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD stringCount,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data) {
    auto object = LookupAs<HostObject>(eventLog, Kind::HostHandle);
    if (!object) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    wire::WireWriter w;
    w.U32(object->hostHandle);
    w.U32(type);
    w.U32(category);
    w.U32(eventId);
    // The count goes first, then one text per string; a null strings array sends stringCount empty
    // texts.
    w.U32(stringCount);
    for (WORD i = 0; i < stringCount; ++i) {
        PutText(w, strings != nullptr ? strings[i] : nullptr);
    }
    w.Blob(data, data != nullptr ? dataSize : 0);
    DWORD status = HostCall(KV_WS_LOG_REPORT, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    if (!LookupAs<HostObject>(eventLog, Kind::HostHandle)) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // The deregister request is sent by HostObject's destructor once no reference to the object
    // remains, not by this call directly.
    RemoveHandle(eventLog);
    return TRUE;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD, DWORD, LPWSTR buffer, DWORD size,
                     va_list*) {
    // Only the from-string form is served. The source is copied as it stands, so inserts such as
    // %1 are neither expanded nor is the argument list read.
    if (!(flags & FORMAT_MESSAGE_FROM_STRING) || source == nullptr) {
        // Message tables and system messages are the machine host's.
        return Fail(ERROR_MR_MID_NOT_FOUND, 0u);
    }
    std::u16string text(static_cast<LPCWSTR>(source));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this form buffer really points to an LPWSTR that receives a zeroed LocalAlloc block,
        // which the caller frees with LocalFree; size is not consulted.
        auto* out = static_cast<LPWSTR>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(WCHAR)));
        if (out == nullptr) {
            return 0;
        }
        memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    // size counts characters including the terminator: a 5-character text needs size 6.
    if (buffer == nullptr || text.size() + 1 > size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    }
    memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

// --- Services ---

SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) {
    // No service manager handle is ever produced, so the calls below that take one fail with
    // ERROR_INVALID_HANDLE.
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
    // No service is registered in this process to take control requests.
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}

// --- Shutdown ---

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    if (!KvPrivilegeEnabled(19)) {  // SeShutdownPrivilege
        return Fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    wire::WireWriter w;
    w.U32(flags);
    w.U32(reason);
    // ExitWindowsEx has no message, so an empty one is sent in the slot InitiateSystemShutdownExW
    // fills; both send flags, reason and message in that order.
    w.Str(u"", 0);
    DWORD status = HostCall(KV_WS_SYS_SHUTDOWN, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

BOOL InitiateSystemShutdownExW(LPWSTR, LPWSTR message, DWORD, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason) {
    if (!KvPrivilegeEnabled(19)) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    wire::WireWriter w;
    // The two flags become ExitWindowsEx bits: reboot gives EWX_REBOOT and otherwise EWX_SHUTDOWN,
    // with EWX_FORCE added when applications are to be closed by force.
    w.U32((rebootAfterShutdown ? EWX_REBOOT : EWX_SHUTDOWN) | (forceAppsClosed ? EWX_FORCE : 0));
    w.U32(reason);
    PutText(w, message);
    DWORD status = HostCall(KV_WS_SYS_SHUTDOWN, w.Bytes());
    return status == 0 ? TRUE : Fail(status, FALSE);
}

// --- Volumes and drive letters ---

BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER freeBytes) {
    std::string native;
    // Host paths have no local file system to query, so only paths that resolve to a native path
    // reach statvfs.
    if (root == nullptr || IsHostPath(root)) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    struct statvfs st;
    if (!NativePath(root, native) || statvfs(native.c_str(), &st) != 0) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }
    if (freeToCaller != nullptr) {
        // Counts are in fragment-size units: 1000 available blocks with f_frsize 4096 give
        // 4,096,000 bytes. f_bavail is what an unprivileged caller may use, while f_bfree below
        // includes reserved blocks.
        freeToCaller->QuadPart = static_cast<ULONGLONG>(st.f_bavail) * st.f_frsize;
    }
    if (totalBytes != nullptr) {
        totalBytes->QuadPart = static_cast<ULONGLONG>(st.f_blocks) * st.f_frsize;
    }
    if (freeBytes != nullptr) {
        freeBytes->QuadPart = static_cast<ULONGLONG>(st.f_bfree) * st.f_frsize;
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
    ULARGE_INTEGER avail, total, free;
    if (!GetDiskFreeSpaceExW(root, &avail, &total, &free)) {
        return FALSE;
    }
    // The geometry is fixed at 8 sectors of 512 bytes, which is 4096 bytes per cluster, matching
    // the divisions below.
    if (sectorsPerCluster != nullptr) {
        *sectorsPerCluster = 8;
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = 512;
    }
    if (freeClusters != nullptr) {
        *freeClusters = static_cast<DWORD>(free.QuadPart / 4096);
    }
    if (totalClusters != nullptr) {
        *totalClusters = static_cast<DWORD>(total.QuadPart / 4096);
    }
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD) {
    return Fail(ERROR_PATH_NOT_FOUND, FALSE);
}
DWORD GetLogicalDriveStringsW(DWORD, LPWSTR buffer) {
    // An empty list: only the terminator is written, and 0 is returned, meaning no drive strings.
    if (buffer != nullptr) {
        buffer[0] = 0;
    }
    return 0;  // the machine host lists the drives
}
DWORD GetLogicalDrives(void) {
    // No bits are set, so no drive letters are reported.
    return 0;
}
UINT GetDriveTypeW(LPCWSTR) {
    return DRIVE_NO_ROOT_DIR;
}
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
BOOL GetVolumePathNameW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
HANDLE FindFirstVolumeW(LPWSTR, DWORD) {
    // Volume enumeration finds no volumes from the start.
    return Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
}
BOOL FindNextVolumeW(HANDLE, LPWSTR, DWORD) {
    return Fail(ERROR_NO_MORE_FILES, FALSE);
}
BOOL FindVolumeClose(HANDLE) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR, LPWSTR, DWORD, LPDWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}
BOOL DefineDosDeviceW(DWORD, LPCWSTR, LPCWSTR) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
}
DWORD QueryDosDeviceW(LPCWSTR, LPWSTR, DWORD) {
    return Fail(ERROR_FILE_NOT_FOUND, 0u);
}

}  // extern "C"
