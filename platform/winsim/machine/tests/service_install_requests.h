// The requests the service tests send to install the "kvWinServ" service as an
// installer would: KV_WS_SVC_CREATE for an automatic-start own-process service
// that may interact with the desktop (0x110), run as LocalSystem; and
// KV_WS_SVC_CHANGE_CONFIG2 for its recovery: after a failure, run `command`
// once, 300 s later; the failure count resets after a day; the reboot message
// is set to empty.
#pragma once

#include <win32/service.h>

#include <string>

#include "../src/wire_fields.h"

namespace kv::machine::testing {

inline FieldWriter CreateServiceRequest(uint32_t manager, const std::u16string& imagePath) {
    FieldWriter create;
    create.U32(manager);
    create.Str(u"kvWinServ");  // name
    create.Str(u"kvWinServ");  // display name
    create.U32(SERVICE_ALL_ACCESS);
    create.U32(0x110);  // service type
    create.U32(SERVICE_AUTO_START);
    create.U32(SERVICE_ERROR_NORMAL);
    create.Str(imagePath);
    create.Str(u"");  // account: LocalSystem
    return create;
}

inline FieldWriter RunCommandRecovery(uint32_t service, const std::u16string& command) {
    FieldWriter recovery;
    recovery.U32(service);
    recovery.U32(SERVICE_CONFIG_FAILURE_ACTIONS);
    recovery.U32(86400);  // reset period, seconds
    recovery.U32(1);      // a reboot message follows
    recovery.Str(u"");
    recovery.U32(1);  // a command follows
    recovery.Str(command);
    recovery.U32(1);  // actions follow: one
    recovery.U32(1);
    recovery.U32(SC_ACTION_RUN_COMMAND);
    recovery.U32(300000);  // delay, ms
    return recovery;
}

}  // namespace kv::machine::testing
