// IRQL per thread, bugchecks, spin locks and the pageable-code check.
#include "internal.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Each host thread has its own IRQL, starting at PASSIVE_LEVEL; raising it on one thread leaves
// the others as they are.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
// Only its address is used: distinct for each live thread and never 0, so a spin lock holding 0 is
// free and any other value names its owner.
thread_local char threadTokenAnchor;
std::atomic<KV_BUGCHECK_HANDLER> bugCheckHandler{nullptr};

}  // namespace

namespace kvnt {

ULONG_PTR ThreadToken() {
    return reinterpret_cast<ULONG_PTR>(&threadTokenAnchor);
}

void BugCheck(ULONG code, const char* name, const std::string& what) {
    char line[512];
    // Longer messages are cut to 511 characters; the line goes to stderr and is flushed before the
    // handler runs and before abort.
    std::snprintf(line, sizeof line, "*** bugcheck 0x%08X %s: %s", static_cast<unsigned>(code),
                  name, what.c_str());
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    // A handler that returns still ends in abort.
    if (KV_BUGCHECK_HANDLER handler = bugCheckHandler.load())
        handler(line);
    std::abort();
}

}  // namespace kvnt

KV_BEGIN_C

void KvHostSetBugCheckHandler(KV_BUGCHECK_HANDLER handler) {
    bugCheckHandler.store(handler);
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    char what[160];
    std::snprintf(what, sizeof what, "KeBugCheckEx(0x%llX, 0x%llX, 0x%llX, 0x%llX)",
                  static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                  static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
    kvnt::BugCheck(code, "DRIVER_BUGCHECK", what);
}

KIRQL KeGetCurrentIrql(void) {
    return currentIrql;
}

KIRQL KfRaiseIrql(KIRQL newIrql) {
    KIRQL old = currentIrql;
    // Raising to the current level is allowed; the old level returned is the one to hand back to
    // KeLowerIrql.
    if (newIrql < old)
        kvnt::BugCheck(
            IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL",
            "KeRaiseIrql to " + std::to_string(newIrql) + " from " + std::to_string(old));
    currentIrql = newIrql;
    return old;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > currentIrql)
        kvnt::BugCheck(
            IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
            "KeLowerIrql to " + std::to_string(newIrql) + " from " + std::to_string(currentIrql));
    currentIrql = newIrql;
}

void KvAssertPageableAccess(const char* where) {
    // PASSIVE_LEVEL and APC_LEVEL pass; DISPATCH_LEVEL and above stop the host.
    if (currentIrql > APC_LEVEL)
        kvnt::BugCheck(DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL",
                       std::string("pageable code or memory touched at IRQL ") +
                           std::to_string(currentIrql) + " in " + (where ? where : "?"));
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (currentIrql < DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL",
                       "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    const ULONG_PTR me = kvnt::ThreadToken();
    // Catches a thread acquiring a lock it already holds, which would otherwise spin forever.
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) == me)
        kvnt::BugCheck(SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED",
                       "spin lock acquired again by its owner");
    for (;;) {
        ULONG_PTR expected = 0;
        // Swaps 0 for this thread's token; on failure the thread yields and retries.
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    if (currentIrql > DISPATCH_LEVEL)
        kvnt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                       "spin lock acquired above DISPATCH_LEVEL");
    const ULONG_PTR me = kvnt::ThreadToken();
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) == me)
        kvnt::BugCheck(SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED",
                       "spin lock acquired again by its owner");
    // Raises first because KeAcquireSpinLockAtDpcLevel requires DISPATCH_LEVEL; the old level is
    // returned for KeReleaseSpinLock.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(lock);
    return old;
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    // Only the owning thread may release; storing 0 frees the lock for the next compare-exchange.
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) != kvnt::ThreadToken())
        kvnt::BugCheck(SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED",
                       "spin lock released by a thread that does not hold it");
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    // Releases before lowering, so this path never holds the lock below DISPATCH_LEVEL.
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

KV_END_C
