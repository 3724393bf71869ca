// Releasing a set of shadow copies: the helper is signalled, given 60 s of the
// machine clock to release them and exit, and ended otherwise.
#include <kvShadow.h>

#include "console.h"
#include "handle_slot.h"

#include <win32/windows.h>

namespace {

constexpr DWORD kHelperExitWaitMs = 60000;
// Termination completes asynchronously; it is awaited this long.
constexpr DWORD kTerminationWaitMs = 5000;

// Closes the handle a slot holds, then sets the slot to ZQVSS_NO_HANDLE whether or not it held
// one, so closing the same slot again does nothing.
void CloseSlot(UINT32* slot) {
    if (kvshadow::SlotHoldsHandle(*slot)) {
        CloseHandle(kvshadow::HandleFromSlot(*slot));
    }
    *slot = ZQVSS_NO_HANDLE;
}

}  // namespace

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_vss_stop(VSSparams* params) {
    using namespace kvshadow;
    if (params == nullptr) {
        return ZQVSS_ERR_EVENT_HANDLE;
    }
    const UINT32 verbose = params->Verbose;
    // The slots are worked on as local copies and written back to the record at the end, so on
    // both paths the record ends with every slot at ZQVSS_NO_HANDLE.
    UINT32 eventSlot = params->HelperEvent;
    UINT32 processSlot = params->HelperProcess;
    UINT32 threadSlot = params->HelperThread;

    // An orderly release needs both the event and the process. If either is missing, a held
    // process is terminated without waiting and every held handle is closed.
    if (!SlotHoldsHandle(eventSlot) || !SlotHoldsHandle(processSlot)) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: Invalid Handles! %p %p %p\n",
                       HandleFromSlot(eventSlot), HandleFromSlot(processSlot),
                       HandleFromSlot(threadSlot));
        if (SlotHoldsHandle(processSlot)) {
            TerminateProcess(HandleFromSlot(processSlot), 0);
        }
        CloseSlot(&processSlot);
        CloseSlot(&threadSlot);
        CloseSlot(&eventSlot);
        params->HelperEvent = eventSlot;
        params->HelperProcess = processSlot;
        params->HelperThread = threadSlot;
        return ZQVSS_ERR_EVENT_HANDLE;
    }

    HANDLE event = HandleFromSlot(eventSlot);
    HANDLE process = HandleFromSlot(processSlot);
    VerboseMessage(verbose,
                   u"\nKVSHADOW_DLL: Set event to notify child process for releasing snapshot.\n");
    // Setting the event tells the helper to release its shadow copies and exit.
    SetEvent(event);
    UINT32 result = ZQVSS_SUCCESS;
    DWORD exitCode = 0;
    // Status takes the helper's exit code only when the process ended within 60 s and its code
    // could be read. The return value then stays ZQVSS_SUCCESS even for a non-zero exit code, so
    // only Status carries the helper's own result. Otherwise the helper is terminated, awaited up
    // to 5 s, and both Status and the return are ZQVSS_WAIT_PROCESS_TIMEOUT.
    if (WaitForSingleObject(process, kHelperExitWaitMs) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &exitCode)) {
        params->Status = exitCode;
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: Child process exited normally - %u!\n", exitCode);
    } else {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: Timeout, force kill Child process!\n");
        TerminateProcess(process, 0);
        WaitForSingleObject(process, kTerminationWaitMs);
        params->Status = ZQVSS_WAIT_PROCESS_TIMEOUT;
        result = ZQVSS_WAIT_PROCESS_TIMEOUT;
    }
    CloseSlot(&eventSlot);
    CloseSlot(&processSlot);
    CloseSlot(&threadSlot);
    params->HelperEvent = eventSlot;
    params->HelperProcess = processSlot;
    params->HelperThread = threadSlot;
    VerboseMessage(verbose, u"\nKVSHADOW_DLL: Snapshot release process exit.\n");
    return result;
}
