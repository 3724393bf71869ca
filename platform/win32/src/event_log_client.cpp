// The event log, kept by the machine host (KV_WS_LOG_*).
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/windows.h>

#include <vector>

#include "internal/host_object.h"

using namespace kvw;

extern "C" {

// The server name is ignored. The host registers the source and answers with its own number for
// it.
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
    // The object pairs the host's number with the request kind that deregisters it.
    auto object =
        std::make_shared<HostObject>(wire::WireReader(reply).U32(), KV_WS_LOG_DEREGISTER_SOURCE);
    return InsertHandle(object, 0, false);
}

// The request carries the host number, type, category, event id and string count, then each
// string, then the data. The SID is ignored.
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
        // A null string array sends each of the stringCount entries as null.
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
    // Removing the table entry is all that is done here; it fails only when the handle is not a
    // host object.
    RemoveHandle(eventLog);
    return TRUE;
}

}  // extern "C"
