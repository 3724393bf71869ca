// Events, mutexes and waits. All dispatcher objects share one lock and one
// condition: objects are small plain records that drivers keep in their own
// memory, as on Windows, and a change wakes every waiter to look again.
#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Mutexes are told apart from events by this Header.Type value; an event's Type is its EVENT_TYPE.
constexpr UCHAR kMutexType = 2;
std::mutex dispatcherLock;
// One condition serves every object, so each woken waiter re-checks its own object under
// dispatcherLock.
std::condition_variable dispatcherChanged;

// A mutex is also satisfied when the calling thread already owns it, which lets the owner wait on
// it again; an event is satisfied only when signaled.
bool Satisfied(DISPATCHER_HEADER* header, void* object) {
    if (header->Type == kMutexType) {
        auto* mutex = static_cast<PKMUTEX>(object);
        return header->SignalState > 0 ||
               mutex->OwnerThread == reinterpret_cast<void*>(kvnt::ThreadToken());
    }
    return header->SignalState > 0;
}

// Runs with dispatcherLock held, right after Satisfied passed. Each mutex acquisition lowers
// SignalState by one: the first wait takes it from 1 to 0, a second wait by the owner to -1. A
// synchronization event is reset so one waiter passes per set; a notification event stays signaled
// for every waiter.
void Acquire(DISPATCHER_HEADER* header, void* object) {
    if (header->Type == kMutexType) {
        auto* mutex = static_cast<PKMUTEX>(object);
        header->SignalState--;
        mutex->OwnerThread = reinterpret_cast<void*>(kvnt::ThreadToken());
    } else if (header->Type == SynchronizationEvent) {
        header->SignalState = 0;
    }
}

}  // namespace

KV_BEGIN_C

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    event->Header.Type = static_cast<UCHAR>(type);
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                       "KeSetEvent above DISPATCH_LEVEL");
    std::lock_guard<std::mutex> guard(dispatcherLock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    // Wakes every waiter, even for a synchronization event; all but the first find SignalState
    // reset by the first waiter's Acquire and wait again.
    dispatcherChanged.notify_all();
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    mutex->Header.Type = kMutexType;
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    if (mutex->OwnerThread != reinterpret_cast<void*>(kvnt::ThreadToken()))
        kvnt::BugCheck(0x15, "MUTANT_NOT_OWNED", "KeReleaseMutex by a thread that does not own it");
    LONG previous = mutex->Header.SignalState;
    // Releases undo acquisitions one by one: from -1 the first release gives 0 and the owner keeps
    // it; the next gives 1, clears the owner and wakes waiters.
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        dispatcherChanged.notify_all();
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    std::lock_guard<std::mutex> guard(dispatcherLock);
    return mutex->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    // A zero timeout only tests the object, so it is the one wait allowed at DISPATCH_LEVEL and
    // above.
    const bool polls = timeout != nullptr && timeout->QuadPart == 0;
    if (!polls && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                       "KeWaitForSingleObject waits at IRQL " + std::to_string(KeGetCurrentIrql()));
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    std::unique_lock<std::mutex> guard(dispatcherLock);
    auto ready = [&] { return Satisfied(header, object); };
    if (timeout == nullptr) {
        dispatcherChanged.wait(guard, ready);
    } else {
        std::chrono::nanoseconds wait;
        // Zero or negative values are relative in 100 ns units: -10000 waits 1 ms, and 0 gives a
        // zero wait that checks the object once.
        if (timeout->QuadPart <= 0) {
            wait = std::chrono::nanoseconds(-timeout->QuadPart * 100);
        } else {
            // Absolute: 100 ns units since 1601-01-01.
            constexpr LONGLONG kUnixEpochIn100ns = 116444736000000000LL;
            // Subtracts the offset between the kernel's time base and the system clock's epoch,
            // then converts 100 ns units to nanoseconds; a deadline already past becomes a zero
            // wait.
            auto deadline = std::chrono::system_clock::time_point(
                std::chrono::nanoseconds((timeout->QuadPart - kUnixEpochIn100ns) * 100));
            wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::system_clock::now());
            if (wait.count() < 0)
                wait = std::chrono::nanoseconds(0);
        }
        // wait_for with a predicate checks the object once more when the time runs out, so
        // STATUS_TIMEOUT means it was still unsatisfied at that moment.
        if (!dispatcherChanged.wait_for(guard, wait, ready))
            return STATUS_TIMEOUT;
    }
    Acquire(header, object);
    return STATUS_SUCCESS;
}

KV_END_C
