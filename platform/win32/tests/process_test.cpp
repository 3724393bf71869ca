// Processes and pipes: program search, handle inheritance, exit codes, broken
// pipes, the command line.
#include <gtest/gtest.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <unistd.h>

#include <string>

using kv::testing::ChildCommandLine;

namespace {

// Holds the outcome of one CreateProcessW call: success, the last error read right after the call,
// and the process information. The handles in pi are only valid when ok is TRUE.
struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};
};

// Takes the line by value because CreateProcessW may write into its buffer. Inheritance is on, so
// every inheritable handle of this process reaches the child; tests clear the inherit flag on
// their own pipe ends for that reason. Standard error shares the output handle.
Started StartProgram(std::u16string line, HANDLE in = nullptr, HANDLE out = nullptr) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // With no handles given, STARTF_USESTDHANDLES stays unset.
    if (in != nullptr || out != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = out;
    }
    Started s;
    s.ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &s.pi);
    // Read at once, before any other call can overwrite it.
    s.error = GetLastError();
    return s;
}

// Reads until ReadFile fails or returns 0 bytes, then expects ERROR_BROKEN_PIPE. That happens only
// once every write end is closed, so callers must close their own copy first, or this blocks.
std::string ReadAll(HANDLE pipe) {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof(buf), &n, nullptr) && n > 0) {
        text.append(buf, n);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    return text;
}

// Waits for the exit, reads the code and closes both handles in pi.
DWORD WaitExit(const PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

}  // namespace

// Prints its arguments one per line between brackets.
KV_TEST_CHILD(print_args) {
    // argv holds only the arguments after the child's name, as the command-line cases expect.
    for (int i = 0; i < argc; ++i) {
        printf("[%s]\n", argv[i]);
    }
    return 0;
}

// Never returns by itself; the test ends it with TerminateProcess.
KV_TEST_CHILD(sleep_forever) {
    Sleep(INFINITE);
    return 0;
}

TEST(Processes, ANonInheritableWriteEndIsClosedInTheChildSoItSeesEndOfFile) {
    // Both pipes are created inheritable. The parent's ends are then made non-inheritable, so only
    // the child's ends travel.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 65536));
    // The parent's ends must not reach the child.
    ASSERT_TRUE(SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0));
    Started cat = StartProgram(u"cat.exe", inRead, outWrite);
    ASSERT_TRUE(cat.ok) << cat.error;
    // The parent's copies of the child's ends are closed. Otherwise the parent would still hold a
    // writer on the output pipe, and ReadAll would never see a broken pipe.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    DWORD written = 0;
    // 16 is the length of "through the pipe" without a terminator.
    ASSERT_TRUE(WriteFile(inWrite, "through the pipe", 16, &written, nullptr));
    EXPECT_EQ(written, 16u);
    CloseHandle(inWrite);  // the child's only writer is gone: it sees end-of-file
    EXPECT_EQ(ReadAll(outRead), "through the pipe");
    EXPECT_EQ(WaitExit(cat.pi), 0u);
    CloseHandle(outRead);
}

TEST(Processes, ABareExeNameFindsTheInstalledProgram) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // Only a bare name is given, so the program must be found by search. Its version output is
    // expected to mention "plink".
    Started plink = StartProgram(u"plink.exe -V", nullptr, outWrite);
    ASSERT_TRUE(plink.ok) << plink.error;
    CloseHandle(outWrite);
    EXPECT_NE(ReadAll(outRead).find("plink"), std::string::npos);
    WaitExit(plink.pi);
    CloseHandle(outRead);
}

TEST(Processes, AProgramThatCannotStartFailsAtTheCall) {
    Started missing = StartProgram(u"no-such-program-here.exe");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A missing folder gives a different error from a missing file.
    Started badPath = StartProgram(u"/no/such/folder/prog.exe");
    EXPECT_FALSE(badPath.ok);
    EXPECT_EQ(badPath.error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Processes, ExitCodesAreStillActiveWhileRunningAndTheTerminationCodeAfter) {
    Started child = StartProgram(ChildCommandLine("sleep_forever"));
    ASSERT_TRUE(child.ok);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The id read back from the handle matches the id CreateProcessW returned.
    EXPECT_EQ(GetProcessId(child.pi.hProcess), child.pi.dwProcessId);
    // 1234 becomes the exit code that WaitExit returns.
    ASSERT_TRUE(TerminateProcess(child.pi.hProcess, 1234));
    EXPECT_EQ(WaitExit(child.pi), 1234u);
}

TEST(Processes, EnumProcessesListsTheIdleProcessAndLiveProcessesOnly) {
    Started child = StartProgram(ChildCommandLine("print_args"));
    ASSERT_TRUE(child.ok);
    DWORD pid = child.pi.dwProcessId;
    // Wait for the end without reaping: the ended child must not be listed.
    HANDLE other = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(other, nullptr);
    // bytes tells how much of the 4096-entry buffer was filled, so the number of ids is bytes /
    // sizeof(DWORD).
    DWORD ids[4096];
    DWORD bytes = 0;
    // Polls every 5 ms until the child's id drops out of the list. An EnumProcesses failure stops
    // the test.
    for (;;) {
        ASSERT_TRUE(EnumProcesses(ids, sizeof(ids), &bytes));
        bool listed = false;
        for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
            listed = listed || ids[i] == pid;
        }
        if (!listed) {
            break;
        }
        Sleep(5);
    }
    // The idle process, id 0, comes first in the list.
    EXPECT_EQ(ids[0], 0u);
    bool self = false;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        self = self || ids[i] == GetCurrentProcessId();
    }
    EXPECT_TRUE(self);
    EXPECT_EQ(WaitExit(child.pi), 0u);
    CloseHandle(other);
}

TEST(Processes, WritingToAPipeWithoutReaderFailsWithBrokenPipe) {
    HANDLE r, w;
    // The security attributes are null, so neither end is inheritable.
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    CloseHandle(r);
    // written starts at 7 to show that the failing call sets it to 0.
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(w, "x", 1, &written, nullptr));  // and no signal ends us
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(written, 0u);
    CloseHandle(w);
}

TEST(Processes, EachEndOfAPipeGoesOneWayOnly) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    char byte = 0;
    // count starts at 7 so the reset to 0 can be seen.
    DWORD count = 7;
    EXPECT_FALSE(WriteFile(r, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(ReadFile(w, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Both still work the right way.
    ASSERT_TRUE(WriteFile(w, "y", 1, &count, nullptr));
    ASSERT_TRUE(ReadFile(r, &byte, 1, &count, nullptr));
    EXPECT_EQ(byte, 'y');
    CloseHandle(r);
    CloseHandle(w);
}

// Backslashes count literally unless they come before a quote. For example, `a\\b` stays `[a\\b]`.
// Inside quotes, `\"` gives a quote, so `"c\"d"` becomes `[c"d]`. In `"x\\" y`, the two
// backslashes before the quote become one and the quote closes, giving `[x\]` and `[y]`.
TEST(Processes, TheCommandLineIsSplitAsWindowsDoes) {
    struct Case {
        std::u16string tail;
        std::string expected;
    } cases[] = {
        {u"a b", "[a]\n[b]\n"},
        {u"\"a b\" c", "[a b]\n[c]\n"},
        {u"a\\\\b \"c\\\"d\"", "[a\\\\b]\n[c\"d]\n"},
        {u"\"x\\\\\" y", "[x\\]\n[y]\n"},
        {u"\"\"", "[]\n"},
        {u"C:\\dir\\file.txt", "[C:\\dir\\file.txt]\n"},
        {u"\"say \"\"hi\"\"\"", "[say \"hi\"]\n"},
    };
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    for (const Case& c : cases) {
        HANDLE outRead, outWrite;
        // Each case gets a fresh pipe, because ReadAll needs the write end closed to finish.
        ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        Started child =
            StartProgram(ChildCommandLine("print_args") + u" " + c.tail, nullptr, outWrite);
        ASSERT_TRUE(child.ok);
        CloseHandle(outWrite);
        // On failure, the tail is printed as UTF-8 to name the case.
        EXPECT_EQ(ReadAll(outRead), c.expected) << kv::ToUtf8(c.tail);
        WaitExit(child.pi);
        CloseHandle(outRead);
    }
}

// The pointer value is the exit code, so 42 passed as a pointer comes back as 42.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// The wait ends only after the test has set the event, so the return value 5 never replaces the
// code set by TerminateThread.
DWORD WINAPI BlockOnEvent(LPVOID parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 5;
}

TEST(Threads, AThreadHandleIsSignaledWithItsExitCodeAndTerminateAbandonsIt) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    // A thread created suspended is not signaled until it runs and ends.
    HANDLE quick = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42),
                                CREATE_SUSPENDED, &id);
    ASSERT_NE(quick, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(quick, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
    EXPECT_EQ(ResumeThread(quick), 1u);
    HANDLE blocked = CreateThread(nullptr, 0, BlockOnEvent, event, 0, nullptr);
    HANDLE both[2] = {blocked, quick};
    // The blocked thread cannot end while the event is unset, so only the quick thread (index 1)
    // is signaled.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(quick, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(GetExitCodeThread(blocked, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(TerminateThread(blocked, 99));
    // After termination both threads are signaled, so wait-all succeeds.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(blocked, &code));
    EXPECT_EQ(code, 99u);
    SetEvent(event);  // the abandoned thread ends later; its code stays 99
    CloseHandle(quick);
    CloseHandle(blocked);
    CloseHandle(event);
}

TEST(Waits, ATimeOutOrABadHandleIsReportedAsWindowsDoes) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    // A value that no handle call returned.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7FFC);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE two[2] = {event, event};
    SetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 0), WAIT_OBJECT_0);  // the lowest index
    // A count of zero fails the call.
    EXPECT_EQ(WaitForMultipleObjects(0, two, FALSE, 0), WAIT_FAILED);
    CloseHandle(event);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A close of a handle that is closed already is counted; a value that never
// named a handle is refused without counting.
TEST(Waits, ASecondCloseOfAHandleIsCounted) {
    // The counter is shared by the whole process, so the test compares against a snapshot rather
    // than 0.
    const DWORD before = KvRepeatedCloseCount();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(KvRepeatedCloseCount(), before);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(KvRepeatedCloseCount(), before + 1);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x7FFFFFFC)));
    // The count is still before + 1, so neither of the two refusals above was counted.
    EXPECT_EQ(KvRepeatedCloseCount(), before + 1);
}

TEST(Processes, PeekingAPipeShowsItsDataWithoutTakingIt) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // available starts at 9 to show that an empty pipe reports 0.
    DWORD available = 9;
    ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 0u);
    WriteFile(w, "peek", 4, nullptr, nullptr);
    char buf[8] = {};
    DWORD read = 0;
    // Only 2 bytes are copied, but available reports all 4 bytes still in the pipe.
    ASSERT_TRUE(PeekNamedPipe(r, buf, 2, &read, &available, nullptr));
    EXPECT_EQ(std::string(buf, read), "pe");
    EXPECT_EQ(available, 4u);
    // ReadFile still gets all four bytes, showing the peek took none.
    ASSERT_TRUE(ReadFile(r, buf, 8, &read, nullptr));
    EXPECT_EQ(std::string(buf, read), "peek");
    CloseHandle(w);
    // Once the writer is closed and the pipe is empty, the peek fails with broken pipe.
    EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(r);
}

// Prints its current folder and two environment variables.
KV_TEST_CHILD(print_place) {
    char cwd[4096];
    // KV_ONE is printed, or "-" when unset; for KV_MACHINE_ROOT only whether it is present is
    // printed.
    printf("%s|%s|%s\n", getcwd(cwd, sizeof(cwd)), getenv("KV_ONE") ? getenv("KV_ONE") : "-",
           getenv("KV_MACHINE_ROOT") ? "machine" : "none");
    return 0;
}

TEST(Processes, TheEnvironmentBlockAndCurrentFolderReachTheChildAndTheMachineStays) {
    kv::testing::TestMachine machine(kv::testing::MachineOptions{.startHost = false});
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // A block of its own: KV_ONE only (the machine is added by the layer).
    std::u16string block = u"KV_ONE=first";
    // Each entry ends with a NUL, and the block ends with one more NUL, so it finishes with two.
    block.push_back(u'\0');
    block += u"PATH=/usr/bin:/bin";
    block.push_back(u'\0');
    block.push_back(u'\0');
    std::u16string line = ChildCommandLine("print_place");
    // The child's current folder is the machine's ProgramData folder.
    std::u16string folder = kv::ToUtf16(machine.ProgramData());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    PROCESS_INFORMATION pi{};
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is UTF-16.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                               folder.c_str(), &si, &pi));
    CloseHandle(outWrite);
    // "machine" shows that KV_MACHINE_ROOT reached the child even though the block does not
    // contain it.
    EXPECT_EQ(ReadAll(outRead), machine.ProgramData() + "|first|machine\n");
    EXPECT_EQ(WaitExit(pi), 0u);
    CloseHandle(outRead);
    // A current folder that does not exist fails the call with ERROR_DIRECTORY.
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                u"/no/such/folder", &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

DWORD WINAPI HandOverOwnHandle(LPVOID out) {
    HANDLE self = nullptr;
    // GetCurrentThread gives a pseudo-handle. Duplicating it yields a real handle that still names
    // this thread after it ends and works from other threads.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    *static_cast<HANDLE*>(out) = self;
    return 17;
}

// Lowers its own priority, then waits for the event.
DWORD WINAPI LowerOwnPriorityAndWait(LPVOID event) {
    // Returns 1 if the priority cannot be set, 2 if the wait fails, and 0 otherwise.
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) {
        return 1;
    }
    return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
}

TEST(Threads, APriorityIsTheThreadsOwnAndUnknownLevelsOrEndedThreadsAreRefused) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE lowered = CreateThread(nullptr, 0, LowerOwnPriorityAndWait, event, 0, nullptr);
    ASSERT_NE(lowered, nullptr);
    int seen = THREAD_PRIORITY_NORMAL;
    // Polls up to 500 times, 2 ms apart (about 1 s), until the thread has lowered itself.
    for (int i = 0; i < 500 && seen == THREAD_PRIORITY_NORMAL; ++i) {
        seen = GetThreadPriority(lowered);
        usleep(2000);
    }
    EXPECT_EQ(seen, THREAD_PRIORITY_LOWEST);
    // Only that thread: the caller keeps its own.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    // 3 is not an accepted priority level, so the call is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetThreadPriority(lowered, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Another thread's priority can be changed through its handle.
    EXPECT_TRUE(SetThreadPriority(lowered, THREAD_PRIORITY_IDLE));
    EXPECT_EQ(GetThreadPriority(lowered), THREAD_PRIORITY_IDLE);

    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(lowered, INFINITE), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(lowered, &code));
    EXPECT_EQ(code, 0u);
    // Once the thread has ended, setting its priority fails with ERROR_INVALID_HANDLE even though
    // the handle is still open.
    EXPECT_FALSE(SetThreadPriority(lowered, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An event handle is not a thread, so the error value comes back.
    EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
    CloseHandle(lowered);
    CloseHandle(event);
}

TEST(Threads, ARealHandleOfTheCurrentThreadNamesTheThread) {
    HANDLE own = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, HandOverOwnHandle, &own, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(own, nullptr);
    // The duplicated handle is signaled because the thread has ended, and it reads that thread's
    // exit code, 17.
    EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(own, &code));
    EXPECT_EQ(code, 17u);
    HANDLE process = nullptr;
    // Duplicating the process pseudo-handle gives a real handle to this process. It is unsignaled
    // because the process is still running.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                                &process, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetProcessId(process), GetCurrentProcessId());
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE twice[2] = {thread, thread};
    // With wait-all, the same handle given twice is refused with ERROR_INVALID_PARAMETER, whereas
    // wait-any accepted duplicates in the timeout test.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(own);
    CloseHandle(thread);
    CloseHandle(process);
}
