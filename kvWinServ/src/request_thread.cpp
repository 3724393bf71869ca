/*
 * Runs the request thread through RequestPorts: RunRequestThread confirms the start, then calls
 * RunRequestTick every kRequestTickMs until the thread's own event is set, and marks the thread
 * stopped on both exits. Each tick takes one request, answers it with PING and, for the requests
 * listed in kPassOn, then sets the matching worker event and logs that entry's ok or failed text.
 */
#include "request_thread.h"

#include "error_names.h"
#include "service_log.h"

#include <kvStateDb.h>

namespace kvws {

namespace {

struct PassOn {
    DWORD request;
    const WCHAR* ok;
    const WCHAR* failed;
};

constexpr PassOn kPassOn[] = {
    {ZQSDB_EVENT_BSI_STATIC, u"tEVT: BSI_STATIC Received OK",
     u"tEVT: BSI_STATIC Received but Signal Thread Failed"},
    {ZQSDB_EVENT_BSI_PROTECT, u"tEVT: BSI_PROTECT Received OK",
     u"tEVT: BSI_PROTECT Received but Signal Thread Failed"},
    {ZQSDB_EVENT_BSI_CANCEL, u"tEVT: BSI_CANCEL Received OK",
     u"tEVT: BSI_CANCEL Received but Signal Thread Failed"},
    {ZQSDB_EVENT_CIB_CANCEL, u"tEVT: CIB_CANCEL Received OK",
     u"tEVT: CIB_CANCEL Received but Signal Thread Failed"},
};

}  // namespace

void RunRequestTick(RequestPorts& ports) {
    DWORD request = 0;
    DWORD taken = ports.TakeRequest(&request);
    if (taken == ZQSDB_NOEVENT) {
        return;
    }
    if (taken != ZQSDB_SUCCESS) {
        LogLine(u"tEVT: GetRQ_ERR - %s", StateDbCodeName(taken).c_str());
        return;
    }
    if (request == ZQSDB_EVENT_USR) {
        ports.WriteStructToc();
    }
    // Every request taken without error is answered, including ones kPassOn does not list; a
    // failed PING is only logged and the pass-on still happens.
    DWORD pinged = ports.SendPing();
    if (pinged != ZQSDB_SUCCESS) {
        LogLine(u"tEVT: PingReply_ERR - %s", StateDbCodeName(pinged).c_str());
    }
    for (const PassOn& entry : kPassOn) {
        if (entry.request == request) {
            LogText(ports.SignalWorker(request) ? entry.ok : entry.failed);
            return;
        }
    }
}

DWORD RunRequestThread(RequestPorts& ports) {
    if (!ports.Start()) {
        LogLine(u"tEVT: Init Failed");
        ports.MarkStopped();
        return 1;
    }
    LogLine(u"tEVT: Init OK");
    while (!ports.WaitExitRequest(kRequestTickMs)) {
        RunRequestTick(ports);
    }
    LogLine(u"tEVT: Exit Signal");
    ports.MarkStopped();
    ports.AcknowledgeExit();
    LogLine(u"tEVT: Exit OK");
    return 0;
}

}  // namespace kvws
