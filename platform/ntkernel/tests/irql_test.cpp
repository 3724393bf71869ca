// IRQL per thread, spin locks, dispatcher objects, and the mistakes that stop
// the machine with a bugcheck.
#include <ntkernel/nthost.h>

#include <gtest/gtest.h>

#include <thread>

TEST(Irql, SpinLockRaisesToDispatchAndRestores) {
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    // old keeps the level from before the acquire, so the release can restore it.
    EXPECT_EQ(PASSIVE_LEVEL, old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    // Each thread has its own level.
    KeRaiseIrql(APC_LEVEL, &old);
    KIRQL other = 99;
    // Another thread still reads PASSIVE_LEVEL while this thread is at APC_LEVEL.
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(PASSIVE_LEVEL, other);
    KeLowerIrql(old);
}

TEST(Irql, PollingAtDispatchIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero timeout only polls, so the wait is allowed at DISPATCH_LEVEL and times out on the
    // unsignalled event; WaitAtDispatch shows that a null timeout at this level bugchecks.
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero));
    KeLowerIrql(old);
}

TEST(Dispatcher, EventsAndMutexes) {
    KEVENT autoEvent;
    KeInitializeEvent(&autoEvent, SynchronizationEvent, FALSE);
    // The set may come before or after the wait begins; either way the wait returns success.
    std::thread setter([&] { KeSetEvent(&autoEvent, IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(STATUS_SUCCESS,
              KeWaitForSingleObject(&autoEvent, Executive, KernelMode, FALSE, nullptr));
    setter.join();
    EXPECT_EQ(0, KeReadStateEvent(&autoEvent));  // a synchronization event resets on wake
    LARGE_INTEGER shortWait;
    // A negative timeout is relative and counted in 100 ns units: 10,000 × 100 ns = 1 ms.
    shortWait.QuadPart = -10000;  // 1 ms
    EXPECT_EQ(STATUS_TIMEOUT,
              KeWaitForSingleObject(&autoEvent, Executive, KernelMode, FALSE, &shortWait));

    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The owning thread can acquire the mutex a second time without blocking, and must then
    // release it twice.
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    NTSTATUS fromOther = STATUS_SUCCESS;
    std::thread([&] {
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        // A zero timeout from another thread polls the owned mutex and times out rather than
        // blocking.
        fromOther = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
    }).join();
    EXPECT_EQ(STATUS_TIMEOUT, fromOther);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    // After both releases the state reads 1.
    EXPECT_EQ(1, KeReadStateMutex(&mutex));
}

namespace {

void WaitAtDispatch() {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A null timeout is an unbounded wait, which bugchecks at DISPATCH_LEVEL even though the event
    // is already signalled.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

void AcquireTwice() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The same thread acquires a lock it already holds.
    KeAcquireSpinLock(&lock, &old);
}

void PageableAtDispatch() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PAGED_CODE();
}

void PagedPoolAtDispatch() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExAllocatePoolWithTag(PagedPool, 16, KV_POOL_TAG('T', 'e', 's', 't'));
}

void LowerAboveCurrent() {
    // This thread is at PASSIVE_LEVEL, so lowering to DISPATCH_LEVEL would actually raise it.
    KeLowerIrql(DISPATCH_LEVEL);
}

// A global, because the dispatch routine has no other way to reach the lock.
KSPIN_LOCK forgottenLock;

NTSTATUS ForgetsToRelease(PDEVICE_OBJECT, PIRP irp) {
    KIRQL old;
    // The routine returns still holding the lock and so still at DISPATCH_LEVEL; the bugcheck
    // comes after the dispatch returns from KvHostSendSimpleRequest.
    KeAcquireSpinLock(&forgottenLock, &old);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void ReturnAtRaisedIrql() {
    KeInitializeSpinLock(&forgottenLock);
    PDRIVER_OBJECT driver = nullptr;
    KvHostCreateDriverObject(u"\\Driver\\Forgetful", &driver);
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = ForgetsToRelease;
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    KvHostSendSimpleRequest(device, IRP_MJ_FLUSH_BUFFERS, 0);
}

}  // namespace

TEST(IrqlDeathTest, MistakesAtRaisedIrqlAreBugchecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each EXPECT_DEATH runs in its own child process, so one bugcheck does not prevent the next
    // case from running.
    EXPECT_DEATH(WaitAtDispatch(),
                 "bugcheck 0x0000000A IRQL_NOT_LESS_OR_EQUAL: "
                 "KeWaitForSingleObject waits at IRQL 2");
    EXPECT_DEATH(AcquireTwice(), "bugcheck 0x0000000F SPIN_LOCK_ALREADY_OWNED");
    EXPECT_DEATH(PageableAtDispatch(),
                 "bugcheck 0x000000D1 DRIVER_IRQL_NOT_LESS_OR_EQUAL: "
                 "pageable code or memory touched at IRQL 2");
    EXPECT_DEATH(PagedPoolAtDispatch(), "bugcheck 0x000000D1");
    EXPECT_DEATH(LowerAboveCurrent(), "bugcheck 0x0000000A");
    EXPECT_DEATH(ReturnAtRaisedIrql(), "bugcheck 0x000000C8 IRQL_UNEXPECTED_VALUE");
}

namespace {
void RecordBugcheckLine(const char* line) {
    // Writes to stderr, which is the output EXPECT_DEATH matches against.
    fprintf(stderr, "handler saw [%s]\n", line);
}
}  // namespace

TEST(IrqlDeathTest, HandlerSeesTheLineBeforeTheHostEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is installed inside the child, and the match shows it received the line starting
    // with *** bugcheck before the process ended.
    EXPECT_DEATH(
        {
            KvHostSetBugCheckHandler(RecordBugcheckLine);
            AcquireTwice();
        },
        "handler saw \\[\\*\\*\\* bugcheck 0x0000000F");
}
