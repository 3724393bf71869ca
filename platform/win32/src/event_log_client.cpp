// The event log, kept by the machine host (KV_WS_LOG_*), and FormatMessageW.
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/windows.h>

#include <vector>

#include "internal/host_object.h"

using namespace kvw;

extern "C" {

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
    RemoveHandle(eventLog);
    return TRUE;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD, DWORD, LPWSTR buffer, DWORD size,
                     va_list*) {
    if (!(flags & FORMAT_MESSAGE_FROM_STRING) || source == nullptr) {
        // Message tables and system messages are the machine host's.
        return Fail(ERROR_MR_MID_NOT_FOUND, 0u);
    }
    std::u16string text(static_cast<LPCWSTR>(source));
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* out = static_cast<LPWSTR>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(WCHAR)));
        if (out == nullptr) {
            return 0;
        }
        memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    if (buffer == nullptr || text.size() + 1 > size) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    }
    memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

}  // extern "C"
