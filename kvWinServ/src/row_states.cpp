// The workers' writes of their state: the bsi or cib fields of their copy and
// the manager state, in one transaction, so that no reader, and no start
// after a power cut, ever finds one without the other. The state row's flags
// stay as the start-up raised them and the agent cleared them.
#include "error_names.h"
#include "service_globals.h"
#include "service_log.h"
#include "worker_work.h"

namespace kvws {

void SetBsiDbState(BackupWorker& worker, DWORD bsiState, DWORD errcode1, DWORD errcode2,
                   DWORD managerState) {
    ServiceGlobals& g = Globals();
    worker.bsi.state = bsiState;
    worker.bsi.errcode1 = errcode1;
    worker.bsi.errcode2 = static_cast<INT32>(errcode2);
    worker.state.state = managerState;
    if (ZQSDB_setworkerrows(g.db, &worker.state, &worker.bsi, nullptr) != ZQSDB_SUCCESS) {
        LogLine(u"tBSI: ErrSetDB - %s,%s,%u,%u", BsiStateName(bsiState).c_str(),
                ManagerStateName(managerState).c_str(), errcode1, errcode2);
    }
}

void SetCibDbState(ProtectWorker& worker, DWORD cibState, DWORD errcode1, DWORD errcode2,
                   DWORD managerState) {
    ServiceGlobals& g = Globals();
    worker.cib.state = cibState;
    worker.cib.errcode1 = errcode1;
    worker.cib.errcode2 = static_cast<INT32>(errcode2);
    worker.state.state = managerState;
    if (ZQSDB_setworkerrows(g.db, &worker.state, nullptr, &worker.cib) != ZQSDB_SUCCESS) {
        LogLine(u"tCIB: ErrSetDB - %s,%s,%u,%u", CibStateName(cibState).c_str(),
                ManagerStateName(managerState).c_str(), errcode1, errcode2);
    }
}

}  // namespace kvws
