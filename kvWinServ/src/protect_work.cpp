// The protection work of tCIB. Protection is not started by this frame yet
// (tBSI never hands over), and the periodic map saves and syncs are not built:
// the calls for an active protection do nothing.
#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_work.h"

#include <kv/service_codes.h>
#include <kvNetLink.h>

namespace kvws {

bool ResumeProtection(ProtectWorker& worker) {
    ServiceGlobals& g = Globals();
    DWORD read = ZQSDB_getconfig(g.db, &worker.config);
    if (read == ZQSDB_SUCCESS) {
        return true;
    }
    LogLine(u"tCIB: GetConfig - %s", StateDbCodeName(read).c_str());
    DWORD sent = ZQNET_net_livecmd(g.keyPath, worker.config.server, worker.config.client,
                                   worker.config.cid, u"cibfl");
    if (sent != ZQNET_SUCCESS) {
        LogLine(u"tCIB: End_cibfl - %s", NetCodeName(sent).c_str());
    }
    SetCibDbState(worker, ZQSDB_STATECIB_ERROR, KVWERR_INIT_CIB, read, ZQSDB_STATEMAN_NO);
    return false;
}

void StartProtection(ProtectWorker&) {}

void RunProtectionWork(ProtectWorker&) {}

void CancelProtection(ProtectWorker&) {}

void BreakSyncForExit(ProtectWorker&) {}

}  // namespace kvws
