// Taking a set of shadow copies: the request goes to the helper through the
// exchange file, the helper's signal says that its answer is there. A helper
// that gives no answer for 30 minutes of machine time, or while this process
// stops (kv/snap_stop_event.h), is ended and the start fails with 50091.
#include <kvShadow.h>

#include "console.h"
#include "data_folder.h"
#include "handle_slot.h"
#include "helper_choice.h"
#include "helper_process.h"
#include "snap_data_file_io.h"
#include "snap_event.h"
#include "snap_exchange.h"
#include "windows_class.h"

#include <kv/snap_stop_event.h>

#include <memory>

namespace kvshadow {

namespace {

constexpr DWORD kHelperExitWaitMs = 60000;
// Termination completes asynchronously; it is awaited this long.
constexpr DWORD kTerminationWaitMs = 5000;
// A helper that has not answered after this long (machine time) hangs: it is
// ended, as one that ended without an answer.
constexpr DWORD kHelperAnswerLimitMs = 30 * 60 * 1000;

struct HelperHandles {
    HANDLE event = nullptr;
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    HANDLE stop = nullptr;  // this process's stop event, when it has one

    void CloseAll() {
        for (HANDLE* handle : {&event, &process, &thread, &stop}) {
            if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
                CloseHandle(*handle);
            }
            *handle = nullptr;
        }
    }
};

void ClearHandleSlots(VSSparams* params) {
    params->HelperThread = ZQVSS_NO_HANDLE;
    params->HelperEvent = ZQVSS_NO_HANDLE;
    params->Reserved3 = ZQVSS_NO_HANDLE;
    params->HelperProcess = ZQVSS_NO_HANDLE;
}

// The stop event this process made for its starts (kv/snap_stop_event.h), or null.
HANDLE OpenStopEvent() {
    WCHAR name[KV_SNAP_STOP_EVENT_CHARS] = {};
    const int length = KvFormatW(name, KV_SNAP_STOP_EVENT_CHARS, KV_SNAP_STOP_EVENT_FORMAT,
                                 static_cast<UINT32>(GetCurrentProcessId()));
    if (length <= 0 || length >= static_cast<int>(KV_SNAP_STOP_EVENT_CHARS)) {
        return nullptr;
    }
    return OpenEventW(SYNCHRONIZE, FALSE, name);
}

// Waits for the helper's answer or its end. A helper that does not answer within
// the limit, or while this process stops, is ended first: the wait then reports
// its end.
DWORD WaitForHelper(HelperHandles& helper, UINT32 verbose) {
    // The event comes first: a helper that signals and then dies has answered.
    HANDLE waitOn[3] = {helper.event, helper.process, helper.stop};
    const DWORD count = helper.stop != nullptr ? 3u : 2u;
    DWORD waited = WaitForMultipleObjects(count, waitOn, FALSE, kHelperAnswerLimitMs);
    if (waited == WAIT_TIMEOUT || (count == 3u && waited == WAIT_OBJECT_0 + 2)) {
        VerboseMessage(verbose,
                       waited == WAIT_TIMEOUT
                           ? u"\nKVSHADOW_DLL: No answer from child process in time!\n"
                           : u"\nKVSHADOW_DLL: Stopped while waiting for child process!\n");
        TerminateProcess(helper.process, 0);
        WaitForSingleObject(helper.process, kTerminationWaitMs);
        return WAIT_OBJECT_0 + 1;
    }
    return waited;
}

UINT32 Fail(VSSparams* params, UINT32 code) {
    params->Status = code;
    ClearHandleSlots(params);
    return code;
}

UINT32 StartWithRecord(VSSparams* params) {
    const UINT32 verbose = params->Verbose;
    const UINT32 volumeCount = params->VolumeCount;
    if (volumeCount > ZQVSS_MAX_VOLUMES) {
        return Fail(params, ZQVSS_CREATE_DRIVELIST_FAIL);
    }

    WCHAR exchangePath[MAX_PATH] = {};
    UINT32 folderResult = PrepareExchangeFilePath(exchangePath);
    if (folderResult != ZQVSS_SUCCESS) {
        return Fail(params, folderResult);
    }
    const WCHAR* program = HelperProgramName(CurrentWindowsClass());
    if (program == nullptr) {
        return Fail(params, ZQVSS_INCORRECT_WIN_VER);
    }

    HelperHandles helper;
    helper.event = CreateSnapEvent();
    if (helper.event == nullptr) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: message event %s creation failure\n",
                       KV_SNAP_EVENT_NAME);
        return Fail(params, ZQVSS_CREATE_EVENT64_FAIL1);
    }

    auto exchange = std::make_unique<SnapDataFile>();
    BuildSnapRequest(*params, *exchange);
    DWORD transferred = 0;
    UINT32 writeResult = WriteSnapDataFile(exchangePath, *exchange, &transferred);
    if (writeResult != ZQVSS_SUCCESS) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: failed to initialize data file - %u/%u!\n",
                       transferred, KV_SNAP_DATA_FILE_BYTES);
        helper.CloseAll();
        DeleteFileW(exchangePath);
        return Fail(params, writeResult);
    }

    PROCESS_INFORMATION process{};
    if (!StartHelper(program, params->NoAsrBcd, verbose, &process)) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: CreateProcess failed (%d).\n",
                       static_cast<int>(GetLastError()));
        helper.CloseAll();
        DeleteFileW(exchangePath);
        return Fail(params, ZQVSS_CREATE_PROCESS64_FAIL);
    }
    helper.process = process.hProcess;
    helper.thread = process.hThread;
    VerboseMessage(verbose, u"\nKVSHADOW_DLL: Calling VSS start...\n");

    helper.stop = OpenStopEvent();
    DWORD waited = WaitForHelper(helper, verbose);
    if (helper.stop != nullptr) {
        CloseHandle(helper.stop);
        helper.stop = nullptr;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: Child process exited abnormally!\n");
        helper.CloseAll();
        DeleteFileW(exchangePath);
        return Fail(params, ZQVSS_WAIT_PROCESS_TIMEOUT);
    }
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(helper.process, 0);
        WaitForSingleObject(helper.process, kTerminationWaitMs);
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: Wait for child process signal failed!\n");
        helper.CloseAll();
        DeleteFileW(exchangePath);
        return Fail(params, ZQVSS_WAIT_PROCESS_FAIL);
    }

    VerboseMessage(verbose, u"\nKVSHADOW_DLL: hEvent Signalled!\n");
    UINT32 readResult = ReadSnapDataFile(exchangePath, *exchange, &transferred);
    if (readResult != ZQVSS_SUCCESS) {
        VerboseMessage(verbose, u"\nKVSHADOW_DLL: failed to read data file - %u/%u!\n", transferred,
                       KV_SNAP_DATA_FILE_BYTES);
        // Let the helper release whatever it holds before it is ended.
        SetEvent(helper.event);
        if (WaitForSingleObject(helper.process, kHelperExitWaitMs) != WAIT_OBJECT_0) {
            TerminateProcess(helper.process, 0);
            WaitForSingleObject(helper.process, kTerminationWaitMs);
        }
        helper.CloseAll();
        DeleteFileW(exchangePath);
        return Fail(params, readResult);
    }

    TakeSnapAnswer(*exchange, *params);
    VerboseMessage(verbose, u"\nKVSHADOW_DLL: Snapshot created.\n");
    // Kept whatever the answer says: the helper waits for the stop in any case.
    params->HelperEvent = SlotFromHandle(helper.event);
    params->HelperProcess = SlotFromHandle(helper.process);
    params->HelperThread = SlotFromHandle(helper.thread);
    params->Reserved3 = ZQVSS_NO_HANDLE;
    return params->Status;
}

}  // namespace

}  // namespace kvshadow

KV_EXTERN_C KV_EXPORT UINT32 ZQVSS_vss_start(VSSparams* params) {
    using namespace kvshadow;
    if (params == nullptr) {
        return ZQVSS_ERR_EVENT_HANDLE;
    }
    if (params->HelperEvent != ZQVSS_NO_HANDLE || params->HelperProcess != ZQVSS_NO_HANDLE) {
        VerboseMessage(params->Verbose, u"\nKVSHADOW_DLL: VSS_Start Invalid Handles! %p %p %p\n",
                       HandleFromSlot(params->HelperEvent), HandleFromSlot(params->HelperProcess),
                       HandleFromSlot(params->HelperThread));
        params->Status = ZQVSS_ERR_EVENT_HANDLE;
        return ZQVSS_ERR_EVENT_HANDLE;
    }
    ClearHandleSlots(params);
    params->Status = ZQVSS_SUCCESS;
    params->HelperHResult = 0;
    return StartWithRecord(params);
}
