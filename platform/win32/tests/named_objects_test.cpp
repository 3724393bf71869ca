// Named events and mutexes between real processes of one machine.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <time.h>

#include <string>
#include <vector>

using kv::testing::ChildCommandLine;
using kv::testing::TestMachine;

namespace {

// Turns a narrow argv string into the UTF-16 form the W calls take. The returned temporary lives
// to the end of the full expression, so calling `.c_str()` on it inside a call argument stays
// valid for that call.
std::u16string Wide(const char* s) {
    return kv::ToUtf16(s);
}

// Launches a test child from its command line with handle inheritance off and default flags. It
// returns the process handle, which the caller must close (ExitCodeAfterEnd does that), or nullptr
// when CreateProcessW fails. `line.data()` gives a writable buffer, which CreateProcessW may
// change.
HANDLE Start(const std::string& child, const std::vector<std::string>& args) {
    std::u16string line = ChildCommandLine(child, args);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return nullptr;
    }
    // Only the process handle is used, so the thread handle is closed at once.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Blocks until the process ends, reads its exit code and closes the handle, so the handle must not
// be used afterwards. Failures are recorded with EXPECT and do not stop the test. The code stays 0
// if GetExitCodeProcess fails.
DWORD ExitCodeAfterEnd(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
}

}  // namespace

// argv: auto-event name, done-event name, ready-event name. Exit 0 when this
// process took the auto-reset event, 1 when "done" came first.
KV_TEST_CHILD(take_auto_event) {
    // SYNCHRONIZE is all a wait needs. The parent passes "KvTestDone" without "Global\", which
    // still reaches the object it created as "Global\KvTestDone", because in session 0 both names
    // share one namespace.
    HANDLE handles[2] = {OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[0]).c_str()),
                         OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[1]).c_str())};
    // This process only sets the ready event, so it opens it with EVENT_MODIFY_STATE.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
    // 20 means a name could not be opened, which keeps it apart from the 0, 1 and 21 wait
    // outcomes.
    if (handles[0] == nullptr || handles[1] == nullptr || ready == nullptr) {
        return 20;
    }
    // Ready is set before the wait begins. Even so, an auto-reset event stays signaled until some
    // wait takes it, so a set that comes first is not missed.
    SetEvent(ready);
    // Wait-any: index 0 (the auto-reset event) gives 0 and index 1 ("done") gives 1. Any other
    // result, such as a failure, gives 21.
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_OBJECT_0 + 1 ? 1 : 21;
}

// argv: event name to create and hold, ready-event name. Never ends by itself.
KV_TEST_CHILD(hold_event) {
    // Manual reset and initially unsignaled. This handle is what keeps the name alive while the
    // process sleeps.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, Wide(argv[0]).c_str());
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[1]).c_str());
    if (held == nullptr || ready == nullptr) {
        return 20;
    }
    SetEvent(ready);
    // The process stays alive, holding its handle, until the parent terminates it.
    Sleep(INFINITE);
    return 0;
}

// argv: mutex name, ready-event name: takes the mutex and dies holding it.
KV_TEST_CHILD(hold_mutex) {
    // bInitialOwner TRUE makes this thread the owner as soon as the mutex exists. So by the time
    // ready is set, the mutex is already held, and termination leaves it abandoned.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, Wide(argv[0]).c_str());
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[1]).c_str());
    if (mutex == nullptr || ready == nullptr) {
        return 20;
    }
    SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

// argv: event to wait for; then ends with code 7.
KV_TEST_CHILD(exit_when_set) {
    // Returns 20 both when the open fails and when the wait ends with anything but WAIT_OBJECT_0.
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[0]).c_str());
    if (go == nullptr || WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) {
        return 20;
    }
    // 7 marks a normal end after the event, and differs from 20.
    return 7;
}

// argv: event to set; then waits forever.
KV_TEST_CHILD(set_and_stay) {
    // Sets the event and then keeps living, so the parent can see the event signaled while the
    // process handle is not.
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[0]).c_str());
    if (e == nullptr || !SetEvent(e)) {
        return 20;
    }
    Sleep(INFINITE);
    return 0;
}

TEST(NamedEvents, AnAutoResetEventSetOnceIsTakenByExactlyOneOfSeveralWaiters) {
    TestMachine machine;
    // autoEvent is auto-reset and unsignaled. done is manual-reset, so one SetEvent releases every
    // remaining waiter together.
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestAuto");
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KvTestDone");
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(done, nullptr);
    constexpr int kWaiters = 4;
    std::vector<HANDLE> processes;
    std::vector<HANDLE> readies;
    for (int i = 0; i < kWaiters; ++i) {
        std::string ready = "KvTestReady" + std::to_string(i);
        // Each ready event is created before its child starts, so the child's OpenEventW finds it.
        readies.push_back(CreateEventW(nullptr, TRUE, FALSE, kv::ToUtf16(ready).c_str()));
        processes.push_back(Start("take_auto_event", {"Global\\KvTestAuto", "KvTestDone", ready}));
        ASSERT_NE(processes.back(), nullptr);
    }
    // Every waiter holds its handles; all-wait over named events.
    ASSERT_EQ(WaitForMultipleObjects(kWaiters, readies.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    // The set comes only after all four children hold their handles. Since the auto-reset event
    // stays signaled until one wait takes it, exactly one child gets it, whether or not it is
    // already waiting.
    EXPECT_TRUE(SetEvent(autoEvent));
    // The taker ends first; then every other waiter is released by "done".
    DWORD first = WaitForMultipleObjects(kWaiters, processes.data(), FALSE, INFINITE);
    // first must be an index from 0 to 3. A timeout or failure stops the test before "done" is
    // set.
    ASSERT_LT(first, static_cast<DWORD>(kWaiters));
    // Releases every waiter that did not take the event, and each of them exits with 1.
    SetEvent(done);
    int takers = 0;
    for (HANDLE p : processes) {
        // ExitCodeAfterEnd closes each process handle, so none of them is used after this loop.
        DWORD code = ExitCodeAfterEnd(p);
        // A 20 or 21 here would mean an open failure or an unexpected wait result.
        EXPECT_LE(code, 1u);
        takers += code == 0 ? 1 : 0;
    }
    EXPECT_EQ(takers, 1);
    // The one take left the event unsignaled again, so this zero-timeout wait finds nothing.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Set twice with nobody waiting: the second set finds it signaled, and
    // it is taken once.
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(SetEvent(autoEvent));
    // Two sets do not add up: the first zero-timeout wait takes the single signaled state.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(NamedEvents, CreatingAnExistingEventOpensItAndSaysSo) {
    TestMachine machine;
    // A last error of 0 shows that this call made a new object.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KvTestTwice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // In session 0 (a process outside any logon counts there) "Global\" and
    // plain names meet in one namespace.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"KvTestTwice");
    // This call asks for auto reset and an initial signal, but the existing object keeps its own
    // settings, as the next checks show.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // state kept
    // The set goes through the second handle and is seen through the first, because both handles
    // name one object.
    SetEvent(second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // manual reset stays set
    // A mutex cannot take an event's name.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"KvTestTwice"), nullptr);
    // The name already belongs to an event, and the test expects ERROR_INVALID_HANDLE for this
    // type clash.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(first);
    CloseHandle(second);
    // Once both handles are closed the name is gone, and a lookup reports file not found.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"KvTestTwice"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedEvents, KillingTheLastHolderMakesOpenFailAtOnce) {
    TestMachine machine;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"KvTestHeldReady");
    HANDLE holder = Start("hold_event", {"Global\\KvTestHeld", "KvTestHeldReady"});
    ASSERT_NE(holder, nullptr);
    // The holder creates its event before setting ready, so the open below must succeed.
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\KvTestHeld");
    ASSERT_NE(opened, nullptr);
    // After this close, the holder's handle is the only one left.
    CloseHandle(opened);

    // 9 is the exit code checked further down.
    ASSERT_TRUE(TerminateProcess(holder, 9));
    // Waiting for the end makes sure the holder's handles are released. The open that follows then
    // fails with no retry loop.
    ASSERT_EQ(WaitForSingleObject(holder, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\KvTestHeld"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    DWORD code = 0;
    // The handle still reports the termination code after the process has ended.
    EXPECT_TRUE(GetExitCodeProcess(holder, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(holder);
}

TEST(NamedEvents, AWaitOnAnEventAndAProcessReturnsWhicheverComesFirst) {
    TestMachine machine;
    // Auto reset, so the wait that takes the event leaves it unsignaled.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestEither");
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"KvTestGo");

    // The process ends first.
    HANDLE ender = Start("exit_when_set", {"KvTestGo"});
    ASSERT_NE(ender, nullptr);
    // "go" is manual-reset, so the child passes its wait whether it starts waiting before or after
    // this set.
    SetEvent(go);
    HANDLE both[2] = {event, ender};
    // The event is never set in this half, so only the process (index 1) can end the wait.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(ExitCodeAfterEnd(ender), 7u);

    // The event is set first (by another process) while the process lives on.
    HANDLE setter = Start("set_and_stay", {"Global\\KvTestEither"});
    ASSERT_NE(setter, nullptr);
    HANDLE again[2] = {event, setter};
    // Index 0 comes back while the setter still runs, because it sleeps forever after setting.
    EXPECT_EQ(WaitForMultipleObjects(2, again, FALSE, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(setter, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // taken once
    // The setter never ends by itself, so it is terminated and then reaped.
    TerminateProcess(setter, 1);
    ExitCodeAfterEnd(setter);
}

TEST(NamedMutexes, AMutexWhoseOwnerDiesIsAbandonedToTheNextWaiter) {
    TestMachine machine;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"KvTestMutexReady");
    HANDLE owner = Start("hold_mutex", {"Global\\KvTestMutex", "KvTestMutexReady"});
    ASSERT_NE(owner, nullptr);
    // Once ready is set, the owner holds the mutex.
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\KvTestMutex");
    ASSERT_NE(mutex, nullptr);
    // The mutex is owned by another process's thread, so a zero-timeout wait times out.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Only the owning thread may release a mutex.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    TerminateProcess(owner, 1);
    // When the owner dies, the next wait is granted ownership but reports WAIT_ABANDONED_0.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursive
    // Two acquisitions need two releases. The third release fails because this thread no longer
    // owns the mutex.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    // The owner was already terminated; this only reaps it and closes its handle.
    ExitCodeAfterEnd(owner);
    CloseHandle(mutex);
}

TEST(NamedEvents, WithoutAMachineHostNamedObjectsFailCleanly) {
    // No host is started, so named creation fails with ERROR_NOT_READY while unnamed creation
    // still works.
    TestMachine machine(kv::testing::MachineOptions{.startHost = false});
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\KvTestNoHost"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    // Unnamed events are the process's own.
    HANDLE local = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0);
    CloseHandle(local);
}

TEST(MixedWaits, ALocalAndANamedEventSignaledTogetherAreEachTakenExactlyOnce) {
    TestMachine machine;
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestMixed");
    HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(named, nullptr);
    // The handle order alternates each round: odd rounds put local first and even rounds put named
    // first. Each kind therefore sits at index 0 half the time.
    for (int round = 0; round < 100; ++round) {
        HANDLE order[2] = {round % 2 ? local : named, round % 2 ? named : local};
        // Both events are auto-reset and set before the wait, so each wait takes exactly one of
        // them.
        SetEvent(named);
        SetEvent(local);
        DWORD first = WaitForMultipleObjects(2, order, FALSE, INFINITE);
        ASSERT_LT(first, 2u);
        // Whichever won, the other one is still there, and nothing more.
        DWORD second = WaitForMultipleObjects(2, order, FALSE, 0);
        // The other index: for example, when first is 0, second must be 1.
        ASSERT_EQ(second, 1 - first) << "round " << round;
        // Both signals are used up, so a third zero-timeout wait times out.
        ASSERT_EQ(WaitForMultipleObjects(2, order, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    CloseHandle(local);
    CloseHandle(named);
}

// Sleeps 50 ms so the main thread is already inside its wait before the event is set.
DWORD WINAPI SetAfterAWhile(LPVOID event) {
    Sleep(50);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

TEST(MixedWaits, ALocalSignalEndsAWaitWithoutTakingTheNamedObject) {
    TestMachine machine;
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestUntouched");
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, SetAfterAWhile, local, 0, nullptr);
    HANDLE both[2] = {named, local};
    // Only local is ever set here, so the wait returns index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // The cancelled host wait must not take a later set.
    SetEvent(named);
    // If the finished wait had still taken this set, the zero-timeout wait would time out instead.
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0);
    // The thread uses `local`, so it is joined before that handle is closed.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(local);
    CloseHandle(named);
}

TEST(MixedWaits, AWaitingThreadUsesNoProcessorTime) {
    TestMachine machine;
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KvTestIdle");
    HANDLE local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {named, local};
    timespec before, after;
    // CLOCK_PROCESS_CPUTIME_ID counts processor time for every thread of this process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    // Neither event is set, so the wait lasts its full 300 ms.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // A negative nanosecond difference is balanced by the seconds difference. For example, 1.9 s
    // to 2.0 s gives 1 + (-0.9) = 0.1.
    double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                 static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    // Less than 0.1 s of processor time over 300 ms of waiting, a third of the wall time.
    EXPECT_LT(cpu, 0.1);
    CloseHandle(local);
    CloseHandle(named);
}

// Sleeps so the main thread is waiting first. The machine pointer stays valid because the test
// joins this thread before `machine` leaves scope.
DWORD WINAPI KillHostSoon(LPVOID machine) {
    Sleep(50);
    static_cast<TestMachine*>(machine)->KillHost();
    return 0;
}

TEST(NamedEvents, AWaiterFailsWhenTheMachineHostDies) {
    TestMachine machine;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KvTestPowerCut");
    ASSERT_NE(never, nullptr);
    HANDLE killer = CreateThread(nullptr, 0, KillHostSoon, &machine, 0, nullptr);
    // The manual-reset event is never set, so only the host's death ends the wait, and it ends
    // with WAIT_FAILED.
    EXPECT_EQ(WaitForSingleObject(never, INFINITE), WAIT_FAILED);
    // After the host dies, further use of the named handle fails with ERROR_NOT_READY.
    EXPECT_FALSE(SetEvent(never));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    WaitForSingleObject(killer, INFINITE);
    CloseHandle(killer);
    CloseHandle(never);
}

// Returns the wait result as its exit code and never releases, so the thread ends still owning the
// mutex.
DWORD WINAPI TakeAndEnd(LPVOID mutex) {
    return WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
}

TEST(NamedMutexes, AMutexWhoseOwnerThreadEndsIsAbandonedLocalOrNamed) {
    TestMachine machine;
    // One unnamed and one named mutex; both are expected to behave the same way.
    HANDLE mutexes[2] = {CreateMutexW(nullptr, FALSE, nullptr),
                         CreateMutexW(nullptr, FALSE, u"Global\\KvTestThreadMutex")};
    for (HANDLE mutex : mutexes) {
        ASSERT_NE(mutex, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, TakeAndEnd, mutex, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        // 99 is the starting value, so a failed GetExitCodeThread cannot pass the check.
        DWORD code = 99;
        GetExitCodeThread(thread, &code);
        EXPECT_EQ(code, WAIT_OBJECT_0);  // the thread took it and ended holding it
        CloseHandle(thread);
        // The main thread now gets the mutex marked as abandoned and owns it once, so a single
        // release frees it.
        EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}
