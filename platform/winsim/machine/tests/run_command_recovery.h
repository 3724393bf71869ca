// The KV_WS_SVC_CHANGE_CONFIG2 request the service tests send to give a
// service its recovery: after a failure, run `command` once, 300 s later; the
// failure count resets after a day; the reboot message is set to empty.
#pragma once

#include <win32/service.h>

#include <string>

#include "../src/wire_fields.h"

namespace kv::machine::testing {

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
