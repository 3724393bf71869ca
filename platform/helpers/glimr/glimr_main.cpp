// Stand-in for the outside shadow-copy helper (installed as Glimrxp32, Glimr32
// and Glimr64). Started as "<name> [-noasrbcd] -vs" by the shadow-copy library:
// reads the request from "Glimr.db" in the common data folder, takes the shadow
// copies through the machine host, writes the answer into the same file, sets
// "Global\QM_VSS_DLLEXE" once, holds the copies until the event is set again,
// releases them and exits with 0. The file "glimr.faults" in the machine folder
// makes it fail in the ways the library must handle (helper_faults.h).
#include <kv/snap_data_file.h>
#include <win32/windows.h>

#include "helper_faults.h"
#include "snapshot_service.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitWithoutSignal = 1;
constexpr int kExitBadFaults = 2;
constexpr int kExitNoRequest = 3;
constexpr int kExitNoEvent = 4;
constexpr int kExitNoAnswer = 5;

std::string MachineFolder() {
    WCHAR folder[MAX_PATH] = {};
    DWORD length = GetEnvironmentVariableW(u"KV_MACHINE_ROOT", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::string();
    }
    return kv::ToUtf8(folder);
}

bool LoadFaults(const std::string& machineFolder, glimr::HelperFaults& faults) {
    if (machineFolder.empty()) {
        return true;
    }
    std::ifstream file(machineFolder + "/glimr.faults");
    if (!file) {
        return true;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    if (!glimr::ParseHelperFaults(text.str(), faults, error)) {
        std::fprintf(stderr, "Glimr: glimr.faults: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The command line, and what each open descriptor leads to (a helper must not
// have inherited its starter's handles).
void RecordStart(const std::string& machineFolder) {
    std::ofstream record(machineFolder + "/glimr.started", std::ios::trunc);
    record << kv::ToUtf8(GetCommandLineW()) << "\n";
    std::ofstream descriptors(machineFolder + "/glimr.fds", std::ios::trunc);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        descriptors << std::filesystem::read_symlink(entry.path(), error).string() << "\n";
    }
}

void RecordRequest(const std::string& machineFolder, const SnapDataFile& request) {
    std::ofstream record(machineFolder + "/glimr.request", std::ios::binary | std::ios::trunc);
    record.write(reinterpret_cast<const char*>(&request), sizeof request);
}

bool ExchangeFilePath(WCHAR* path) {
    WCHAR folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != 0 ||
        !PathAppendW(folder, u"Korvane")) {
        return false;
    }
    int length = KvFormatW(path, MAX_PATH, u"%s\\%s", folder, KV_SNAP_DATA_FILE_NAME);
    return length > 0 && length < static_cast<int>(MAX_PATH);
}

bool TransferWholeFile(const WCHAR* path, SnapDataFile& exchange, bool write) {
    HANDLE file = CreateFileW(path, write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD done = 0;
    BOOL ok = write ? WriteFile(file, &exchange, KV_SNAP_DATA_FILE_BYTES, &done, nullptr)
                    : ReadFile(file, &exchange, KV_SNAP_DATA_FILE_BYTES, &done, nullptr);
    CloseHandle(file);
    return ok && done == KV_SNAP_DATA_FILE_BYTES;
}

// TEST ONLY: an answer file cut short, as a helper that fails half-way leaves it.
bool WriteShortAnswer(const WCHAR* path, const SnapDataFile& exchange) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD done = 0;
    BOOL ok = WriteFile(file, &exchange, KV_SNAP_DATA_FILE_BYTES / 2, &done, nullptr);
    CloseHandle(file);
    return ok != FALSE;
}

// Sets the event for the library, which normally waits on it already. One event
// carries both directions, so a helper that waited at once could take its own
// signal when the library has not begun its wait yet; while the signal is still
// there, it is put back for the library. If the library has taken the answer
// and already set the release signal, this holds the release for at most the
// bound, after which the helper's own wait takes it.
void SignalAnswer(HANDLE event) {
    constexpr DWORD kStepMs = 25;
    constexpr DWORD kBoundMs = 2000;
    SetEvent(event);
    for (DWORD waited = 0; waited < kBoundMs; waited += kStepMs) {
        if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
            return;  // the library took it
        }
        SetEvent(event);
        Sleep(kStepMs);
    }
}

void Say(bool verbose, const char* text) {
    if (verbose) {
        std::printf("Glimr: %s\n", text);
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    std::string machineFolder = MachineFolder();
    glimr::HelperFaults faults;
    if (!LoadFaults(machineFolder, faults)) {
        return kExitBadFaults;
    }
    if (faults.recordStart && !machineFolder.empty()) {
        RecordStart(machineFolder);
    }

    WCHAR exchangePath[MAX_PATH] = {};
    auto exchange = std::make_unique<SnapDataFile>();
    if (!ExchangeFilePath(exchangePath) || !TransferWholeFile(exchangePath, *exchange, false)) {
        std::fprintf(stderr, "Glimr: cannot read the request (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return kExitNoRequest;
    }
    const bool verbose = exchange->Verbose != 0;
    Say(verbose, "request read");
    if (faults.recordStart && !machineFolder.empty()) {
        RecordRequest(machineFolder, *exchange);
    }

    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, KV_SNAP_EVENT_NAME);
    if (event == nullptr) {
        std::fprintf(stderr, "Glimr: cannot open the event (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return kExitNoEvent;
    }
    if (faults.exitWithoutSignal) {
        Say(verbose, "told to exit without an answer");
        return kExitWithoutSignal;
    }
    if (faults.hangAtStart) {
        Say(verbose, "told to hang without an answer");
        if (!machineFolder.empty()) {
            std::ofstream(machineFolder + "/glimr.hanging", std::ios::trunc)
                << GetCurrentProcessId() << "\n";
        }
        for (;;) {
            Sleep(INFINITE);
        }
    }

    if (faults.holdAtStart && !machineFolder.empty()) {
        Say(verbose, "told to hold until the go file");
        std::ofstream(machineFolder + "/glimr.holding", std::ios::trunc)
            << GetCurrentProcessId() << "\n";
        while (!std::filesystem::exists(machineFolder + "/glimr.go")) {
            Sleep(50);
        }
    }

    glimr::CommitOutcome outcome = glimr::CommitSnapshotSet(*exchange, faults);
    exchange->Result = outcome.result;
    exchange->HResult = outcome.hresult;
    bool answered = faults.shortAnswer ? WriteShortAnswer(exchangePath, *exchange)
                                       : TransferWholeFile(exchangePath, *exchange, true);
    if (!answered) {
        std::fprintf(stderr, "Glimr: cannot write the answer (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        if (outcome.result == 0) {
            glimr::ReleaseSnapshotSet(*exchange, faults);
        }
        return kExitNoAnswer;
    }
    SignalAnswer(event);
    Say(verbose, outcome.result == 0 ? "shadow copies taken" : "shadow copies failed");

    WaitForSingleObject(event, INFINITE);
    if (faults.hangOnRelease) {
        Say(verbose, "told to hang on release");
        for (;;) {
            Sleep(INFINITE);
        }
    }
    if (outcome.result == 0) {
        glimr::ReleaseSnapshotSet(*exchange, faults);
    }
    Say(verbose, "shadow copies released");
    CloseHandle(event);
    return kExitDone;
}
