/*
 * Runs the service. ServiceMain registers ServiceHandler, reports running and starts the slots in
 * order, while the watcher thread wakes at an interval taken from the .ini and restarts ended
 * programs in slots marked Restart. Every start, stop or check takes the slot's SlotLock.
 * g_stopping is set by a stop or shut-down and read under that lock, so no slot starts once
 * StopAllSlots has passed it. The reported status lives in g_status under g_statusLock, because
 * both ServiceMain and the handler thread write it.
 */
#include "task_service.h"

#include "process_slots.h"
#include "task_log.h"
#include "task_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kvts {

namespace {

// Set once a stop or shut-down begins: no slot starts after it.
std::atomic<bool> g_stopping{false};

std::mutex g_statusLock;
SERVICE_STATUS g_status{};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

void Report(DWORD state) {
    std::lock_guard<std::mutex> hold(g_statusLock);
    g_status.dwCurrentState = state;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    if (!SetServiceStatus(g_statusHandle, &g_status)) {
        WriteTaskLog("SetServiceStatus failed, error code = %u", GetLastError());
    }
}

// Repeats the stored state, as an interrogate or a slot control needs. The lock is released before
// Report takes it again, because one thread cannot lock a std::mutex twice.
void ReportCurrent() {
    DWORD state = 0;
    {
        std::lock_guard<std::mutex> hold(g_statusLock);
        state = g_status.dwCurrentState;
    }
    Report(state);
}

// Starts the slot unless a stop has begun; the flag is read under the slot's
// lock, so a stop that passes the slot later ends what was started.
int StartSlotUnlessStopping(int slot) {
    SlotLock hold(slot);
    if (g_stopping.load()) {
        return 0;
    }
    return StartProcess(slot);
}

void StopSlot(int slot) {
    SlotLock hold(slot);
    StopProcess(slot);
}

void RestartSlot(int slot) {
    SlotLock hold(slot);
    StopProcess(slot);
    // The stop always runs, but the start is skipped once a service stop has begun.
    if (!g_stopping.load()) {
        StartProcess(slot);
    }
}

void StopAllSlots() {
    // Slots are stopped from 126 down to 0, one lock at a time.
    for (int slot = kSlotCount - 1; slot >= 0; --slot) {
        StopSlot(slot);
    }
}

// One look at a slot: an ended program marked for restart is started again.
void CheckSlot(int slot) {
    SlotLock hold(slot);
    if (g_stopping.load() || !SlotIsLive(slot)) {
        return;
    }
    char section[32];
    std::snprintf(section, sizeof section, "Process%d", slot);
    // Restart defaults to No, so only slots marked yes are restarted.
    if (!ReadYes(section, "Restart", "No")) {
        return;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(SlotProcess(slot), &exitCode)) {
        WriteTaskLog("GetExitCodeProcess failed, error code = %u", GetLastError());
        return;
    }
    // A program that is still running reports STILL_ACTIVE and is left alone.
    if (exitCode == STILL_ACTIVE) {
        return;
    }
    // The ended program's handles are closed before the new start fills the slot.
    EmptySlot(slot);
    if (StartProcess(slot) == 1) {
        WriteTaskLog("Restarted process %d", slot);
    }
}

// Sleeps the interval in pieces a millisecond count of 32 bits can hold.
void SleepSeconds(std::int64_t seconds) {
    constexpr std::int64_t kChunkMilliseconds = 3600 * 1000;
    // Seconds become milliseconds in 64 bits. For example, 10800 s sleeps as three pieces of
    // 3600000 ms.
    std::int64_t left = seconds * 1000;
    while (left > 0) {
        const std::int64_t piece = std::min(left, kChunkMilliseconds);
        Sleep(static_cast<DWORD>(piece));
        left -= piece;
    }
}

}  // namespace

void WINAPI ServiceHandler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The flag is set before the slots are stopped. A start or restart that is waiting on
            // a slot lock then finds it set and does not start.
            g_stopping.store(true);
            StopAllSlots();
            {
                std::lock_guard<std::mutex> hold(g_statusLock);
                g_status.dwWin32ExitCode = 0;
            }
            Report(SERVICE_STOPPED);
            return;
        case SERVICE_CONTROL_PAUSE:
            Report(SERVICE_PAUSED);
            return;
        case SERVICE_CONTROL_CONTINUE:
            Report(SERVICE_RUNNING);
            return;
        case SERVICE_CONTROL_INTERROGATE:
            ReportCurrent();
            return;
        default:
            break;
    }
    // Codes 128..254 restart slots 0..126. Code 255 stops every slot and then starts them all
    // again.
    if (control >= 128 && control <= 254) {
        RestartSlot(static_cast<int>(control) - 128);
    } else if (control == 255) {
        StopAllSlots();
        for (int slot = 0; slot < kSlotCount; ++slot) {
            StartSlotUnlessStopping(slot);
        }
    } else {
        WriteTaskLog("Unrecognized opcode %u", control);
    }
    ReportCurrent();
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    {
        std::lock_guard<std::mutex> hold(g_statusLock);
        g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | 0x20u;
        g_status.dwCurrentState = SERVICE_START_PENDING;
        g_status.dwControlsAccepted =
            SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    }
    const std::string name = ServiceName();
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(name.c_str(), ServiceHandler);
    if (handle == nullptr) {
        WriteTaskLog("RegisterServiceCtrlHandler failed, error code = %u", GetLastError());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(g_statusLock);
        g_statusHandle = handle;
    }
    Report(SERVICE_RUNNING);
    // The loop ends early if a stop arrives while the slots are starting.
    for (int slot = 0; slot < kSlotCount && !g_stopping.load(); ++slot) {
        StartSlotUnlessStopping(slot);
    }
}

void WatchProcesses(void*) {
    // CheckProcess, in minutes, wins when it is above zero; otherwise CheckProcessSeconds counts,
    // with a default of 600. CheckProcess=5 gives 300 s.
    const int minutes = ReadNumber("Settings", "CheckProcess", "0");
    const std::int64_t interval = minutes > 0
                                      ? static_cast<std::int64_t>(minutes) * 60
                                      : ReadNumber("Settings", "CheckProcessSeconds", "600");
    // An interval of zero or less ends the thread, and no ended program is restarted after that.
    if (interval <= 0) {
        return;
    }
    for (;;) {
        SleepSeconds(interval);
        for (int slot = 0; slot < kSlotCount; ++slot) {
            CheckSlot(slot);
        }
    }
}

}  // namespace kvts
