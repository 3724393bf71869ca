// The file-system minifilter's defrag flag, asked through its port.
#include <kv/defrag_port.h>
#include <kv/win_errors.h>
#include <kvUpper.h>

#include "platform_calls.h"

using namespace kvupper;

namespace {

// A nonzero reset selects the reset command, and zero selects the get command. On any failure the
// flag is left as the caller set it.
UINT32 Exchange(const PlatformCalls& calls, HANDLE port, UINT32 reset, UINT32* flag) {
    DefragPortMessage message{reset != 0 ? KV_DEFRAG_CMD_RESET : KV_DEFRAG_CMD_GET, 0, 0};
    DefragPortReply reply{};
    DWORD returned = 0;
    const HRESULT sent =
        calls.sendMessage(port, &message, sizeof message, &reply, sizeof reply, &returned);
    // The flag and the error are the reply's last fields: a shorter reply has
    // not answered them.
    if (FAILED(sent) || returned < sizeof reply)
        return ZQFLTR_ERR_FSF_INVALID_RETVAL;
    // A nonzero error field in a full-length reply is reported as such, and the flag is not
    // written.
    if (reply.Error != 0)
        return ZQFLTR_ERR_FSF_INVALID_ERR;
    *flag = reply.DefragFlag;
    return ZQFLTR_SUCCESS;
}

}  // namespace

// The flag is zeroed first, so every failure after the null check leaves it at 0.
KV_EXTERN_C KV_EXPORT UINT32 ZQFLTR_FSF_defragflag(UINT32 reset, UINT32* flag) {
    if (flag == nullptr)
        return ZQFLTR_ERR_IOCTL_INVALID_BUFFER;
    *flag = 0;
    const PlatformCalls& calls = Platform();
    if (calls.connectPort == nullptr || calls.sendMessage == nullptr)
        return ZQFLTR_ERR_FSF_INVALID_PORT;
    HANDLE port = nullptr;
    const HRESULT connected = calls.connectPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0, nullptr, &port);
    // Both a null handle and INVALID_HANDLE_VALUE count as no port. In these cases nothing is
    // closed.
    if (FAILED(connected) || port == nullptr || port == INVALID_HANDLE_VALUE)
        return ZQFLTR_ERR_FSF_INVALID_PORT;
    const UINT32 result = Exchange(calls, port, reset, flag);
    // The port is closed after the exchange whatever its result, before that result is returned.
    calls.closePort(port);
    return result;
}
