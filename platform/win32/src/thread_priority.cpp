// Thread priorities, kept as the thread's nice value: the kernel schedules
// each thread on its own, so a thread of lower priority gives the processors
// to the process's other threads and to other programs when they compete.
#include <errno.h>
#include <sys/resource.h>
#include <win32/sync.h>

#include "internal/process_object.h"

namespace kvw {
namespace {

struct PriorityLevel {
    int priority;
    int nice;
};

constexpr PriorityLevel kLevels[] = {
    {THREAD_PRIORITY_IDLE, 19},           {THREAD_PRIORITY_LOWEST, 10},
    {THREAD_PRIORITY_BELOW_NORMAL, 5},    {THREAD_PRIORITY_NORMAL, 0},
    {THREAD_PRIORITY_ABOVE_NORMAL, -5},   {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

// The kernel's id of the thread the handle names; 0 when it names none that runs.
DWORD RunningThreadId(HANDLE thread) {
    if (thread == CurrentThreadPseudoHandle()) {
        return CurrentThreadId();
    }
    auto object = LookupAs<ThreadObject>(thread, Kind::Thread);
    if (!object) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(WaitLock());
    return object->ended ? 0 : object->threadId;
}

}  // namespace
}  // namespace kvw

using namespace kvw;

extern "C" {

BOOL SetThreadPriority(HANDLE thread, int priority) {
    const PriorityLevel* level = nullptr;
    for (const PriorityLevel& candidate : kLevels) {
        if (candidate.priority == priority) {
            level = &candidate;
        }
    }
    if (level == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const DWORD id = RunningThreadId(thread);
    if (id == 0) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id), level->nice) != 0) {
        return Fail(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno),
                    FALSE);
    }
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    const DWORD id = RunningThreadId(thread);
    if (id == 0) {
        return Fail(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (nice == -1 && errno != 0) {
        return Fail(ErrorFromErrno(errno), THREAD_PRIORITY_ERROR_RETURN);
    }
    // The level whose nice value is nearest (a nice value set elsewhere may lie between).
    int best = THREAD_PRIORITY_NORMAL;
    int distance = 40;
    for (const PriorityLevel& level : kLevels) {
        const int d = nice > level.nice ? nice - level.nice : level.nice - nice;
        if (d < distance) {
            distance = d;
            best = level.priority;
        }
    }
    return best;
}

}  // extern "C"
