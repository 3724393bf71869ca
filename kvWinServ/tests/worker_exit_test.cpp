// The process ends only after the service's worker threads have returned,
// whichever way it ends: a caller that exits with the service at work, or a
// start that failed and gave up on a worker that goes on working. The workers
// are stand-ins that write the log until well after the process's exit began,
// as a worker caught in a long network wait would; a global destroyed under them
// shows as a sanitizer report and a failed exit.
#include "service_globals.h"
#include "service_log.h"
#include "service_startup.h"
#include "snapshot_set.h"
#include "startup_checks.h"
#include "worker_lifetime.h"
#include "worker_threads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvShadow.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvws {
namespace {

using Clock = std::chrono::steady_clock;

// When the child called exit(), in steady-clock ticks; 0 before.
std::atomic<Clock::rep> g_exitBegan{0};

// True once the process's exit began a second ago.
bool ExitBeganLongAgo() {
    Clock::rep began = g_exitBegan.load();
    return began != 0 &&
           Clock::now() - Clock::time_point(Clock::duration(began)) > std::chrono::seconds(1);
}

HANDLE ExitRequestOf(size_t worker) {
    ServiceGlobals& g = Globals();
    return worker == kBackupThread    ? g.events.backup[kBackupExit]
           : worker == kProtectThread ? g.events.protect[kProtectExit]
                                      : g.events.request;
}

// Confirms its start and writes the log until asked to end; once the process's
// exit has begun it goes on for a second before it returns.
template <size_t kWorker>
DWORD WINAPI BusyWorker(LPVOID) {
    kWorker == kBackupThread    ? ConfirmBackupStart()
    : kWorker == kProtectThread ? ConfirmProtectStart()
                                : ConfirmRequestStart();
    const HANDLE exitRequest = ExitRequestOf(kWorker);
    while (WaitForSingleObject(exitRequest, 0) != WAIT_OBJECT_0) {
        LogLine(u"worker %u: working", static_cast<unsigned>(kWorker));
        usleep(2000);
    }
    while (g_exitBegan.load() != 0 && !ExitBeganLongAgo()) {
        LogLine(u"worker %u: ending", static_cast<unsigned>(kWorker));
        usleep(2000);
    }
    return 0;
}

// Never confirms its start and ignores every request: it works until a second
// after the process's exit began.
DWORD WINAPI StuckWorker(LPVOID) {
    while (!ExitBeganLongAgo()) {
        LogLine(g_exitBegan.load() != 0 ? u"worker: ending" : u"worker: stuck");
        usleep(2000);
    }
    return 0;
}

// The child's standard error into the folder's file "stderr".
bool ErrorsInto(const std::string& folder) {
    int errors = open((folder + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return errors >= 0 && dup2(errors, 2) >= 0;
}

// The service started with that tBSI in place of its own.
bool StartWithBackupWorker(LPTHREAD_START_ROUTINE backup) {
    WorkerMains mains = DefaultWorkerMains();
    mains.backup = backup;
    SetWorkerMains(mains);
    ServiceStartup(false);
    return Globals().threads.backup != INVALID_HANDLE_VALUE;
}

// argv: how the service ends ("abandoned" or "failed-start"), a folder for the
// log and the child's standard error.
KV_TEST_CHILD(service_exits) {
    if (argc < 2) {
        return 90;
    }
    const std::string how = argv[0];
    const std::string folder = argv[1];
    if (!ErrorsInto(folder)) {
        return 91;
    }
    const std::u16string log = kv::ToUtf16(folder + "/kvWinServ.log");
    const std::u16string oldLog = kv::ToUtf16(folder + "/kvWinServ.old");
    SetLogPaths(log.c_str(), oldLog.c_str());
    ClearGlobals();
    if (CreateThreadEvents() != 0) {
        return 92;
    }
    if (how == "abandoned") {
        SetWorkerMains(
            {BusyWorker<kBackupThread>, BusyWorker<kProtectThread>, BusyWorker<kRequestThread>});
        if (InitAllThreads() != 0) {
            return 93;
        }
        Sleep(100);  // at work
    } else {
        // tEVT never confirms: the start fails, and the stop gives up on it.
        SetWorkerMains({BusyWorker<kBackupThread>, BusyWorker<kProtectThread>, StuckWorker});
        StartThreads();
    }
    g_exitBegan = Clock::now().time_since_epoch().count();
    exit(0);
}

// tBSI held past the stop's limit in a call that does not watch the stop, as a
// remote command to a server that holds its answer: once the call returns
// (a second after the process's exit began) it ends as tBSI ends at a stop,
// through the service's database, events and log.
DWORD WINAPI HeldBackupWorker(LPVOID) {
    ServiceGlobals& g = Globals();
    ConfirmBackupStart();
    WaitForSingleObject(g.events.backup[kBackupExit], INFINITE);
    LogLine(u"tBSI: Exit Break Start");
    while (!ExitBeganLongAgo()) {
        usleep(2000);
    }
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    const bool read = ZQSDB_getstate(g.db, &state, &bsi, &cib) == ZQSDB_SUCCESS;
    bsi.state = ZQSDB_STATEBSI_ERROR;
    bsi.errcode1 = KVWERR_END_BSI_SHUTDOWN;
    bsi.errcode2 = KVWERR_END_BSI_SHUTDOWN;
    const bool written = read && ZQSDB_setbsi(g.db, &bsi) == ZQSDB_SUCCESS;
    LogLine(written ? u"tBSI: Exit Break OK" : u"worker: the row could not be written");
    ZQSDB_setthread(g.db, ZQSDB_ROW_BSI, 0);
    if (!SetEvent(g.events.backup[kBackupExitAck])) {
        LogLine(u"worker: no acknowledgement event");
    }
    LogLine(u"tBSI: Exit OK");
    return 0;
}

// argv: a folder for the child's standard error. The service of the machine
// with that tBSI, stopped; the process then exits with the worker still held.
KV_TEST_CHILD(stop_gives_up) {
    if (argc < 1) {
        return 90;
    }
    const std::string folder = argv[0];
    if (!ErrorsInto(folder)) {
        return 91;
    }
    if (!StartWithBackupWorker(HeldBackupWorker)) {
        return 92;
    }
    ServiceShutdown(false, nullptr);
    g_exitBegan = Clock::now().time_since_epoch().count();
    exit(0);
}

// Set once the worker below holds its snapshot set (or has failed to take it).
std::atomic<int> g_setTaken{0};  // 1 held, -1 failed

// tBSI holding a snapshot set whose helper hangs when asked to release it. It
// releases the set only when the stop's limit is nearly spent (the stop ends
// the work it let run on), as a backup cut late in the stop releases its set:
// the release waits for the helper past the end of the limit, so the stop gives
// up on the worker while its release runs.
DWORD WINAPI ReleasingBackupWorker(LPVOID) {
    ServiceGlobals& g = Globals();
    ConfirmBackupStart();
    ZQVSS_initVSSparams(&g.vss, 0);
    KvWcsCopy(g.vss.Volumes[0], ZQVSS_TEXT_CHARS, u"C:");
    g.vss.VolumeCount = 1;
    g_setTaken = ZQVSS_vss_start(&g.vss) == ZQVSS_SUCCESS ? 1 : -1;
    WaitForSingleObject(g.events.backup[kBackupExit], INFINITE);
    LogLine(u"tBSI: Exit Break Start");
    WaitForSingleObject(g.snapshotStop, INFINITE);
    DWORD secondary = 0;
    ReleaseSnap(&secondary, kReleaseOneTime);
    SetEvent(g.events.backup[kBackupExitAck]);
    LogLine(u"tBSI: Exit OK");
    return 0;
}

// argv: a folder for the child's standard error and the count of handles
// closed twice. The service's stop gives up on that tBSI during its release;
// the child waits for the worker to end before it exits.
KV_TEST_CHILD(stop_gives_up_during_release) {
    if (argc < 1) {
        return 90;
    }
    const std::string folder = argv[0];
    if (!ErrorsInto(folder)) {
        return 91;
    }
    if (!StartWithBackupWorker(ReleasingBackupWorker)) {
        return 92;
    }
    for (int i = 0; i < 1200 && g_setTaken.load() == 0; ++i) {
        usleep(100000);
    }
    if (g_setTaken.load() != 1) {
        return 93;
    }
    ServiceShutdown(false, nullptr);
    if (!WaitForWorkersToReturn(std::chrono::minutes(2))) {
        return 94;
    }
    std::ofstream(folder + "/closes") << KvRepeatedCloseCount() << "\n";
    exit(0);
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child's exit status, or -1 when it has not ended after a generous bound
// (it is then killed): a process whose exit hangs.
int WaitForExit(pid_t child) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(100000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(WorkerThreadsAtExit, ProcessEndsCleanlyAfterItsWorkersReturn) {
    kv::testing::MachineOptions options;
    // The failed start's 7 s and the stop's 18 s pass sooner, with the real
    // workers' starts still given seconds of real time on a busy machine.
    options.clockRate = 3;
    kv::testing::TestMachine machine(options);
    for (const char* how : {"abandoned", "failed-start"}) {
        const std::filesystem::path folder = std::filesystem::path(machine.Root()) / how;
        std::filesystem::create_directories(folder);
        pid_t child = kv::testing::SpawnChild("service_exits", {how, folder.string()});
        ASSERT_GT(child, 0);
        const int status = WaitForExit(child);
        const std::string errors = FileText(folder / "stderr");
        EXPECT_EQ(status, 0) << how << "\n" << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << how << "\n" << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << how << "\n" << errors;
        // The workers were still at work when the exit began.
        EXPECT_NE(FileText(folder / "kvWinServ.log").find(": ending"), std::string::npos)
            << how << "\n"
            << FileText(folder / "kvWinServ.log").substr(0, 2000);
    }
}

}  // namespace
}  // namespace kvws

namespace kvws {
namespace {

// The service's stop gives up on a worker held past its limit, and the process
// exits with it still held: what the worker uses stays for it until it has
// ended, so that it writes the stop's row and acknowledges, and the process
// ends cleanly after it.
TEST(ExitOrder, AWorkerHeldPastTheStopLimitKeepsWhatItUsesUntilItEnds) {
    kv::testing::MachineOptions options;
    options.clockRate = 3;  // the stop's 58 s pass in 20 (the start's 7 s keep 2)
    kv::testing::TestMachine machine(options);
    const std::filesystem::path folder = std::filesystem::path(machine.Root()) / "held";
    std::filesystem::create_directories(folder);
    pid_t child = kv::testing::SpawnChild("stop_gives_up", {folder.string()});
    ASSERT_GT(child, 0);
    const int status = WaitForExit(child);
    const std::string errors = FileText(folder / "stderr");
    const std::filesystem::path data = std::filesystem::path(machine.ProgramData()) / "Korvane";
    const std::string log = FileText(data / "kvWinServ.log");
    EXPECT_EQ(status, 0) << errors << log;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    // The stop gave up on it, and it ended after the stop had.
    const size_t end = log.find("KVWINSERVE_MANUAL_END");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_NE(log.find("STOP: ThreadForce"), std::string::npos) << log;
    EXPECT_NE(log.find("tBSI: Exit Break OK", end), std::string::npos) << log;
    EXPECT_EQ(log.find("worker: "), std::string::npos) << log;
    EXPECT_NE(log.find("tBSI: Exit OK", end), std::string::npos) << log;
    // Its row holds the stop's end.
    const std::u16string path = kv::ToUtf16((data / "KVAgent.db").string());
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    EXPECT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
    ZQSDB_closeDB(&db);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN);
    EXPECT_EQ(bsi.errcode2, KVWERR_END_BSI_SHUTDOWN);
}

}  // namespace
}  // namespace kvws

namespace kvws {
namespace {

// The stop gives up on a worker while it releases its snapshot set (the helper
// hangs on the release), and the service's exit releases what is still held:
// the set is released once, by one of the two, and no handle of the helper is
// closed twice.
TEST(ExitOrder, AReleaseUnderWayWhenTheStopGivesUpIsTheOnlyOne) {
    kv::testing::MachineOptions options;
    options.clockRate = 3;  // the stop's 58 s pass in 20 (the start's 7 s keep 2)
    kv::testing::TestMachine machine(options);
    const std::string system32 = machine.Root() + "/Windows/System32";
    std::filesystem::create_directories(system32);
    std::filesystem::create_symlink(KV_GLIMR_PROGRAM, system32 + "/Glimr64.exe");
    std::ofstream(machine.Root() + "/glimr.faults") << "invented-snapshots hang-on-release\n";
    const std::filesystem::path folder = std::filesystem::path(machine.Root()) / "releasing";
    std::filesystem::create_directories(folder);
    pid_t child = kv::testing::SpawnChild("stop_gives_up_during_release", {folder.string()});
    ASSERT_GT(child, 0);
    const int status = WaitForExit(child);
    const std::string errors = FileText(folder / "stderr");
    const std::filesystem::path data = std::filesystem::path(machine.ProgramData()) / "Korvane";
    const std::string log = FileText(data / "kvWinServ.log");
    EXPECT_EQ(status, 0) << errors << log;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    // The stop gave up on the worker while its release waited for the helper.
    const size_t release = log.find("ReleaseSnap: BSI_Init");
    const size_t force = log.find("STOP: ThreadForce");
    ASSERT_NE(release, std::string::npos) << log;
    ASSERT_NE(force, std::string::npos) << log;
    EXPECT_LT(release, force) << log;
    EXPECT_NE(log.find("ReleaseSnap: BSI_OK", force), std::string::npos) << log;
    EXPECT_EQ(FileText(folder / "closes"), "0\n") << log;
}

}  // namespace
}  // namespace kvws
