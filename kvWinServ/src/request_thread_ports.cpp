// tEVT on the system: the named request events of the state database, the
// worker events, and struct.toc.
#include "error_names.h"
#include "request_thread.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_threads.h"

#include <win32/windows.h>

#include <memory>

namespace kvws {

namespace {

// The RequestPorts the service itself runs: each call goes to the state database, the events held
// in Globals() or the data folder.
class ServiceRequestPorts : public RequestPorts {
public:
    bool Start() override {
        ServiceGlobals& g = Globals();
        // The thread flag is raised before the state rows are read; if the read fails, Start
        // returns false and RunRequestThread clears the flag again through MarkStopped.
        if (ZQSDB_setthread(g.db, ZQSDB_ROW_STATE, 1) != ZQSDB_SUCCESS ||
            ZQSDB_getstate(g.db, &state_, &bsi_, &cib_) != ZQSDB_SUCCESS) {
            return false;
        }
        ConfirmRequestStart();
        return true;
    }
    void MarkStopped() override { ZQSDB_setthread(Globals().db, ZQSDB_ROW_STATE, 0); }
    bool WaitExitRequest(DWORD milliseconds) override {
        // Any wait result other than WAIT_OBJECT_0, including WAIT_FAILED, counts as no exit
        // request, so the loop goes on ticking.
        return WaitForSingleObject(Globals().events.request, milliseconds) == WAIT_OBJECT_0;
    }
    // The same event carries the exit request in and the acknowledgement out; it is set again only
    // after MarkStopped has cleared the thread flag.
    void AcknowledgeExit() override { SetEvent(Globals().events.request); }
    DWORD TakeRequest(DWORD* request) override { return ZQSDB_GetRQ(request); }
    DWORD SendPing() override { return ZQSDB_SendRQ(ZQSDB_EVENT_PING); }
    bool SignalWorker(DWORD request) override {
        ThreadEvents& events = Globals().events;
        switch (request) {
            case ZQSDB_EVENT_BSI_STATIC:
                return SetEvent(events.backup[kBackupStatic]) != FALSE;
            case ZQSDB_EVENT_BSI_PROTECT:
                return SetEvent(events.backup[kBackupProtect]) != FALSE;
            case ZQSDB_EVENT_BSI_CANCEL:
                return SetEvent(events.backup[kBackupCancel]) != FALSE;
            case ZQSDB_EVENT_CIB_CANCEL:
                // The cib cancel goes to the protect worker's event array, not to the backup one.
                return SetEvent(events.protect[kProtectCancel]) != FALSE;
            default:
                return false;
        }
    }
    void WriteStructToc() override {
        std::u16string path = DataFile(u"struct.toc");
        // The old file goes first, so a failed build or write leaves no struct.toc at all rather
        // than a stale one.
        DeleteFileW(path.c_str());
        // A private table, built afresh: the service's own is not touched.
        auto toc = std::make_unique<TocDataStruct>();
        *toc = TocDataStruct{};
        DWORD built = ZQPRB_GenerateTocDataStructure(toc.get(), 1);
        if (built != ZQPRB_SUCCESS) {
            LogLine(u"tEVT: GetTOCStruct - %s", ProbeCodeName(built).c_str());
            return;
        }
        DWORD written = ZQPRB_WriteTocDataStruct(toc.get(), path.c_str());
        if (written != ZQPRB_SUCCESS) {
            LogLine(u"tEVT: WriteTOCStruct - %s", ProbeCodeName(written).c_str());
            DeleteFileW(path.c_str());  // never leave a partial table for the agent
            return;
        }
        LogLine(u"tEVT: WriteTOCStruct Received OK");
    }

private:
    DbStateRow state_{};
    DbBsiRow bsi_{};
    DbCibRow cib_{};
};

}  // namespace

DWORD WINAPI RequestThreadMain(LPVOID) {
    ServiceRequestPorts ports;
    return RunRequestThread(ports);
}

}  // namespace kvws
