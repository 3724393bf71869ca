// The service and its command line on a machine of the machine host: the
// start-up up to "KVWINSERVE_READY" and the stop run in this process (the
// service control manager's part), the command line as a program of the
// machine, as the schedule runner and an operator start it.
#include "log_messages.h"
#include "service_globals.h"
#include "service_log.h"
#include "service_startup.h"
#include "shutdown_request.h"
#include "worker_threads.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kv/win_errors.h>
#include <kvDiskProbe.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

// Each test gets its own TestMachine. The helpers read the service's log under
// ProgramData/Korvane, run the program on that machine as LocalSystem, and read or set the rows of
// KVAgent.db.
class ServiceMachine : public ::testing::Test {
protected:
    std::filesystem::path DataFolder() const {
        return std::filesystem::path(machine_.ProgramData()) / "Korvane";
    }
    // When there is no log, nothing is inserted and the result is an empty string.
    std::string Log() const {
        std::ifstream in(DataFolder() / "kvWinServ.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // LoggedStart is used for lines whose tail varies, such as "INIT: End_bsifl - " followed by an
    // error text.
    bool LoggedStart(const std::string& start) const { return AnyMessageStarts(Log(), start); }
    bool Logged(const std::string& message) const { return CountMessages(Log(), message) > 0; }
    // argv[0] is the program's path. The program's exit code is returned.
    int Run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {KV_WINSERV_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return machine_.RunAs("LocalSystem", argv);
    }
    std::u16string DatabasePath() const {
        return kv::ToUtf16((DataFolder() / "KVAgent.db").string());
    }
    struct Rows {
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow cib{};
    };
    // The database is opened and closed on every read, so each poll sees the latest writes. EXPECT
    // is used here instead of ASSERT because gtest's ASSERT macros need a void function.
    Rows ReadRows() const {
        Rows rows;
        ZQSDB_DBHANDLE db = nullptr;
        EXPECT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        EXPECT_EQ(ZQSDB_getstate(db, &rows.state, &rows.bsi, &rows.cib), 0u);
        ZQSDB_closeDB(&db);
        return rows;
    }
    // The rows are read first so that their other fields are written back unchanged. Only the
    // manager state and the cib state are replaced.
    void SetManagerState(DWORD manager, DWORD cib) const {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        DbStateRow state{};
        DbBsiRow bsi{};
        DbCibRow row{};
        ASSERT_EQ(ZQSDB_getstate(db, &state, &bsi, &row), 0u);
        state.state = manager;
        row.state = cib;
        ASSERT_EQ(ZQSDB_setstate(db, &state), 0u);
        ASSERT_EQ(ZQSDB_setcib(db, &row), 0u);
        ZQSDB_closeDB(&db);
    }

    // Polls the bsi row until its state is `state` (at most 30 s of real time).
    Rows WaitForBsiState(DWORD state) const {
        // 300 polls at 100 ms give the 30 s limit. The last read is returned even if the state was
        // never reached, so the caller's EXPECT shows what the state actually was.
        Rows rows = ReadRows();
        for (int i = 0; i < 300 && rows.bsi.state != state; ++i) {
            usleep(100000);
            rows = ReadRows();
        }
        return rows;
    }

    // The cib row and the manager state of the state row are two writes: a
    // reader that needs both waits for both.
    Rows WaitForCibState(DWORD state, std::optional<DWORD> manager = std::nullopt) const {
        auto reached = [&](const Rows& r) {
            return r.cib.state == state && (!manager || r.state.state == *manager);
        };
        Rows rows = ReadRows();
        for (int i = 0; i < 300 && !reached(rows); ++i) {
            usleep(100000);
            rows = ReadRows();
        }
        return rows;
    }

    kv::testing::TestMachine machine_;
};

TEST_F(ServiceMachine, StartsItsThreadsAnswersRequestsAndStops) {
    ServiceStartup(false);
    const std::vector<std::string> startup = {
        "---- 2.3.7.0 --------------------------",
        "INIT: GetRecoveredDiskState",
        "INIT: GetPhysicalDiskChange",
        "INIT: InitAllThreads",
        "tBSI: Init OK",
        "tCIB: Init OK",
        "tEVT: Init OK",
        "KVWINSERVE_READY",
    };
    for (const std::string& line : startup) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }

    // The schedule runner's second instance: its request is answered and
    // reaches tBSI.
    EXPECT_EQ(Run({"-s", "bstat"}), 0);
    EXPECT_TRUE(Logged("tEVT: BSI_STATIC Received OK")) << Log();
    EXPECT_TRUE(Logged("SRVMGR_command: BSI Static Start")) << Log();

    // The agent's table request: the file is complete when the answer comes.
    EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_USR), 0u);
    // The size is checked as soon as SendRQ returns. This only holds if the service answers after
    // it has finished writing struct.toc.
    EXPECT_EQ(std::filesystem::file_size(DataFolder() / "struct.toc"), 458968u);
    EXPECT_TRUE(Logged("tEVT: WriteTOCStruct Received OK")) << Log();

    EXPECT_EQ(ZQSDB_SendRQ(ZQSDB_EVENT_WAKEUP), 0u);

    ServiceShutdown(false, nullptr);
    for (const char* line :
         {"tEVT: Exit OK", "tCIB: Exit Signal", "tCIB: Exit OK", "tBSI: Exit Signal",
          "tBSI: Exit OK", "STOP: Thread", "STOP: ThreadEvt", "KVWINSERVE_MANUAL_END"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_FALSE(Logged("STOP: ThreadTimeout"));  // the threads ended by themselves

    // The thread flags of the rows are down again.
    ZQSDB_DBHANDLE db = nullptr;
    // After the stop, the thread flag of each of the three rows must be back to 0.
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    ASSERT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
    EXPECT_EQ(state.thread, 0u);
    EXPECT_EQ(bsi.thread, 0u);
    EXPECT_EQ(cib.thread, 0u);
    ZQSDB_closeDB(&db);
}

TEST_F(ServiceMachine, ReportsTheManagerStateWithItsExitCode) {
    struct Case {
        DWORD manager;
        DWORD cib;
        int exitCode;
    };
    // How the exit of -c follows the rows. Manager NO gives 0 and BSI gives 1. CIB with cib ACT
    // gives 2, and CIB with INPROG gives 3. An unknown manager value such as 9 gives 254.
    const Case cases[] = {
        {ZQSDB_STATEMAN_NO, ZQSDB_STATECIB_NO, 0},
        {ZQSDB_STATEMAN_BSI, ZQSDB_STATECIB_NO, 1},
        {ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_ACT, 2},
        {ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_INPROG, 3},
        {9, ZQSDB_STATECIB_NO, 254},
    };
    // SetManagerState needs the database file, and this run leaves one behind.
    EXPECT_EQ(Run({"-c"}), 0);  // creates the database
    for (const Case& c : cases) {
        SetManagerState(c.manager, c.cib);
        EXPECT_EQ(Run({"-c"}), c.exitCode) << c.manager << "/" << c.cib;
    }
    // After -x, -c reports 0 again.
    EXPECT_EQ(Run({"-x"}), 0);
    EXPECT_EQ(Run({"-c"}), 0);
}

TEST_F(ServiceMachine, ForcesANewServerOnlyWhileProtectionIsPaused) {
    // Without the KVW_CIB_PAUSE value, the option is refused with 254 and the configured server
    // stays "QM".
    EXPECT_EQ(Run({"-forcesrvip", "10.9.8.7"}), 254);
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    DbConfigRow config{};
    ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
    EXPECT_EQ(std::u16string(config.server), u"QM");
    ASSERT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_CIB_PAUSE, u"1"), 0u);
    ZQSDB_closeDB(&db);

    // Once paused, an argument that is not an address is still refused and logged as invalid
    // input. Only a dotted address is accepted and stored.
    EXPECT_EQ(Run({"-forcesrvip", "-oProxyCommand=x"}), 254);
    EXPECT_TRUE(Logged("SRVMGR_forcesrvip: Invalid Input")) << Log();
    EXPECT_EQ(Run({"-forcesrvip", "10.9.8.7"}), 0);
    EXPECT_TRUE(Logged("SRVMGR_forcesrvip: New Server IP - 10.9.8.7")) << Log();
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    ASSERT_EQ(ZQSDB_getconfig(db, &config), 0u);
    EXPECT_EQ(std::u16string(config.server), u"10.9.8.7");
    ZQSDB_closeDB(&db);
}

TEST_F(ServiceMachine, TogglesTheFlagFilesAndRefusesUnknownWords) {
    for (const char* flag : {"allow.winevt", "allow.iscsi", "block.asrbcd"}) {
        // The option word comes from the file name. "block.asrbcd" starts with 'b' and gives
        // asrbcd. In "allow.winevt", index 6 is the first letter after "allow.", so 'w' gives
        // winevt. Anything else, as with "allow.iscsi", gives iscsi.
        std::string option = std::string("-tog") + (flag[0] == 'b'   ? "asrbcd"
                                                    : flag[6] == 'w' ? "winevt"
                                                                     : "iscsi");
        // The first run creates the flag file and the second run removes it.
        EXPECT_EQ(Run({option}), 0);
        EXPECT_TRUE(std::filesystem::exists(DataFolder() / flag)) << flag;
        EXPECT_EQ(Run({option}), 0);
        EXPECT_FALSE(std::filesystem::exists(DataFolder() / flag)) << flag;
    }
    // An unknown word after -s is refused with 254.
    EXPECT_EQ(Run({"-s", "wake"}), 254);
    EXPECT_EQ(Run({"-c", "x"}), 1);  // the dispatcher, which fails outside the manager
    EXPECT_TRUE(Logged("SRVMGR_main: StartServiceCtrlDispatcher failed, error code = 1063"))
        << Log();
}

TEST_F(ServiceMachine, MarksABackupCutShortByTheStopAsFailedAtStart) {
    EXPECT_EQ(Run({"-c"}), 0);
    // Finding manager state BSI at start counts as a backup that was cut short.
    SetManagerState(ZQSDB_STATEMAN_BSI, ZQSDB_STATECIB_NO);
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    EXPECT_TRUE(Logged("INIT: BSI_INTERRUPTED")) << Log();
    // No server is configured: the notice fails and start-up goes on.
    EXPECT_TRUE(LoggedStart("INIT: End_bsifl - ")) << Log();
    EXPECT_TRUE(Logged("KVWINSERVE_READY")) << Log();
    // The start returns the manager to NO and marks the backup failed. The interrupt code goes
    // into both error fields.
    Rows rows = ReadRows();
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
    EXPECT_EQ(rows.bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(rows.bsi.errcode1, KVWERR_INIT_BSI_INTERRUPT);
    EXPECT_EQ(rows.bsi.errcode2, static_cast<INT32>(KVWERR_INIT_BSI_INTERRUPT));
}

TEST_F(ServiceMachine, EndsAnActiveProtectionWhoseDisksChanged) {
    EXPECT_EQ(Run({"-c"}), 0);
    SetManagerState(ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_ACT);
    // A dsk.toc that does not match the machine's disks makes the disk comparison report a
    // difference.
    std::ofstream(DataFolder() / "dsk.toc") << "a disk that is gone\r\n";
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    EXPECT_TRUE(Logged("INIT: GetPhysicalDiskChange_Compare - ZQPRB_ERR_COMPARETOC_DIFFERENT"))
        << Log();
    EXPECT_TRUE(Logged("INIT: CIB_ACTIVE_INIT_FAIL GetPhysicalDiskChange")) << Log();
    // The comparison leaves no new.toc behind. The protection ends with the compare code in
    // errcode2 and phydiskchg set to 1.
    EXPECT_FALSE(std::filesystem::exists(DataFolder() / "new.toc"));
    Rows rows = ReadRows();
    EXPECT_EQ(rows.state.phydiskchg, 1u);
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ERROR);
    EXPECT_EQ(rows.cib.errcode1, KVWERR_INIT_CIB_PHYDISK);
    EXPECT_EQ(rows.cib.errcode2, static_cast<INT32>(ZQPRB_ERR_COMPARETOC_DIFFERENT));
}

// Without the filter control library no map can be set up: protection ends
// visibly instead of claiming changes nobody tracks.
// A machine without disks has no protected volume: the set-up has nothing to
// place and protection stays active (the failing set-ups are tested with the
// filter on a machine with disks).
TEST_F(ServiceMachine, KeepsAnActiveProtectionWithoutProtectedVolumes) {
    EXPECT_EQ(Run({"-c"}), 0);
    // A protection that was still in progress when the service stopped is promoted to ACT at
    // start.
    SetManagerState(ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_INPROG);
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    for (const char* line :
         {"INIT: MarkTocSelected", "INIT: SetupDiskMap", "INIT: CIB_ACTIVE", "KVWINSERVE_READY"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_FALSE(Logged("INIT: CIB_ACTIVE_INIT_FAIL SetupDiskMap")) << Log();
    Rows rows = ReadRows();
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);
}

TEST_F(ServiceMachine, RefusesAFullBackupWhileProtectionIsActive) {
    EXPECT_EQ(Run({"-c"}), 0);
    SetManagerState(ZQSDB_STATEMAN_CIB, ZQSDB_STATECIB_ACT);
    ServiceStartup(false);
    // The backup event is signalled directly, bypassing the command line, so the worker receives
    // the request at once.
    SetEvent(Globals().events.backup[kBackupStatic]);
    Rows rows = WaitForBsiState(ZQSDB_STATEBSI_ERROR);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(rows.bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(rows.bsi.errcode1, KVWERR_START_BSI_REENTRY);
    EXPECT_EQ(rows.bsi.errcode2, static_cast<INT32>(KVWERR_START_BSI_REENTRY));
    // The refused backup leaves the active protection's manager state CIB in place.
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_TRUE(Logged("tBSI: Start1_Reentry - ZQSDB_STATECIB_ACT")) << Log();
}

TEST_F(ServiceMachine, CancelsNothingWhenNoBackupRuns) {
    EXPECT_EQ(Run({"-c"}), 0);
    ServiceStartup(false);
    // Cancels with nothing running must leave all three states as they were and log no cancel
    // line.
    Rows before = ReadRows();
    SetEvent(Globals().events.backup[kBackupCancel]);
    SetEvent(Globals().events.protect[kProtectCancel]);
    ServiceShutdown(false, nullptr);
    Rows after = ReadRows();
    EXPECT_EQ(after.bsi.state, before.bsi.state);
    EXPECT_EQ(after.cib.state, before.cib.state);
    EXPECT_EQ(after.state.state, before.state.state);
    EXPECT_FALSE(LoggedStart("tBSI: Cancel")) << Log();
    EXPECT_FALSE(LoggedStart("tCIB: Cancel")) << Log();
}

// Without the server's settings no command reaches a server: the backup ends
// at its second step with the network's code and tells the server it failed.
TEST_F(ServiceMachine, EndsAOneTimeBackupVisiblyWhenTheServerCannotBeAsked) {
    EXPECT_EQ(Run({"-c"}), 0);
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    Rows rows = WaitForBsiState(ZQSDB_STATEBSI_ERROR);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(rows.bsi.state, ZQSDB_STATEBSI_ERROR) << Log();
    EXPECT_EQ(rows.bsi.errcode1, KVWERR_START_BSI_NETINIT) << Log();
    EXPECT_NE(rows.bsi.errcode2, 0);
    EXPECT_EQ(rows.bsi.bsitype, ZQSDB_STATEBSITYPE_STATIC);
    // The failed backup returns the manager to NO, and toc.toc is still written before the
    // failure.
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
    for (const char* line : {"tBSI: Start1", "tBSI: Start2"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_TRUE(LoggedStart("tBSI: Start1_Config: ")) << Log();
    EXPECT_TRUE(LoggedStart("tBSI: Start2_feat - ")) << Log();
    EXPECT_TRUE(LoggedStart("tBSI: Start2_End_bsifl - ")) << Log();
    EXPECT_FALSE(Logged("tBSI: Start3")) << Log();
    EXPECT_TRUE(std::filesystem::exists(DataFolder() / "toc.toc"));
}

// The request is consumed and the service asks the machine to power off with
// the shutdown privilege enabled (whether the host then powers off is its part).
TEST_F(ServiceMachine, AsksTheMachineToPowerOffWhenAShutdownWasRequested) {
    EXPECT_EQ(Run({"-c"}), 0);
    ServiceStartup(false);
    // The request is written through the running service's own handle, Globals().db.
    ASSERT_EQ(ZQSDB_setprivate(Globals().db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"), 0u);
    // Called directly, rather than waiting for the service to check on its own.
    CheckShutdownRequest();
    // Checked before ServiceShutdown, while Globals().db is still the running service's handle.
    const bool consumed = ZQSDB_getprivate(Globals().db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN,
                                           nullptr) == ZQSDB_DB_PRIVATE_ABSENT;
    ServiceShutdown(false, nullptr);
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(Logged("SysShutdown: Requested")) << Log();
    EXPECT_TRUE(Logged("SysShutdown: Start")) << Log();
    // The power-off call itself may fail on the host. The token and privilege steps before it must
    // not fail.
    EXPECT_TRUE(Logged("SysShutdown: OK") ||
                LoggedStart("SysShutdown_Fail: InitiateSystemShutdownEx: "))
        << Log();
    EXPECT_FALSE(LoggedStart("SysShutdown_Fail: AdjustTokenPrivileges")) << Log();
    EXPECT_FALSE(Logged("SysShutdown_Fail: NoTokenHandle")) << Log();
}

TEST_F(ServiceMachine, LeavesTheMachineOnWithoutAShutdownRequest) {
    EXPECT_EQ(Run({"-c"}), 0);
    ServiceStartup(false);
    CheckShutdownRequest();
    ServiceShutdown(false, nullptr);
    EXPECT_FALSE(LoggedStart("SysShutdown")) << Log();
}

// Protection starts when tBSI hands over; a cancel whose "cibfl" cannot reach
// the server ends protection visibly with 160 and the network's code.
TEST_F(ServiceMachine, StartsProtectionOnTheHandOverAndEndsItVisiblyOnCancel) {
    EXPECT_EQ(Run({"-c"}), 0);
    ServiceStartup(false);
    SetEvent(Globals().events.protect[kProtectStart]);
    // Waits for the cib state and the manager state together, because they are written separately.
    Rows active = WaitForCibState(ZQSDB_STATECIB_ACT, ZQSDB_STATEMAN_CIB);
    SetEvent(Globals().events.protect[kProtectCancel]);
    // The cancel's notice to the server fails, so protection ends as ERROR with
    // KVWERR_END_CIB_CANCEL and the manager returns to NO.
    Rows cancelled = WaitForCibState(ZQSDB_STATECIB_ERROR, ZQSDB_STATEMAN_NO);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(active.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(active.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(cancelled.cib.state, ZQSDB_STATECIB_ERROR) << Log();
    EXPECT_EQ(cancelled.cib.errcode1, KVWERR_END_CIB_CANCEL);
    EXPECT_NE(cancelled.cib.errcode2, 0);
    EXPECT_EQ(cancelled.state.state, ZQSDB_STATEMAN_NO);
    for (const char* line : {"tCIB: Cancel Start", "tCIB: Cancel OK"}) {
        EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
    EXPECT_TRUE(LoggedStart("tCIB: End_cibfl - ")) << Log();
}

TEST_F(ServiceMachine, RotatesALargeLogAtStartUp) {
    std::filesystem::create_directories(DataFolder());
    // One byte over 1048576, so the start-up rotation moves this log aside.
    std::ofstream(DataFolder() / "kvWinServ.log", std::ios::binary) << std::string(1048577, 'a');
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(std::filesystem::file_size(DataFolder() / "kvWinServ.old"), 1048577u);
    std::vector<std::string> messages = LogMessages(Log());
    ASSERT_GE(messages.size(), 2u);
    // The new log opens with the banner, followed by the rotation line.
    EXPECT_EQ(messages[0], "---- 2.3.7.0 --------------------------");
    EXPECT_EQ(messages[1], "Logfile Rotated");
}

// tCIB in place of the real one: ends without confirming its start.
DWORD WINAPI FailingStart(LPVOID) {
    return 1;
}
// tEVT in place of the real one: never confirms, ends on its exit request.
DWORD WINAPI SilentStart(LPVOID) {
    WaitForSingleObject(Globals().events.request, INFINITE);
    return 0;
}

TEST_F(ServiceMachine, StopsTheStartedThreadsWhenOneFailsToStart) {
    struct Case {
        WorkerMains mains;
        const char* failure;
        std::vector<const char*> ended;  // the exit lines of the threads that did start
    };
    // Each case replaces one worker's main with a failing one and keeps the real mains for the
    // others.
    const WorkerMains real = DefaultWorkerMains();
    const Case cases[] = {
        {{real.backup, FailingStart, real.request},
         "INIT: InitAllThreads - KVWERR_INIT_THRDCIB_LAUNCH",
         {"tBSI: Exit Signal"}},
        {{real.backup, real.protect, SilentStart},
         "INIT: InitAllThreads - KVWERR_INIT_THRDEVT_LAUNCH",
         {"tBSI: Exit Signal", "tCIB: Exit Signal"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(DataFolder() / "kvWinServ.log");
        // The real mains are restored right after the start, so later cases and tests use them.
        SetWorkerMains(c.mains);
        ServiceStartup(false);
        SetWorkerMains(real);
        EXPECT_TRUE(Logged(c.failure)) << Log();
        for (const char* line : c.ended) {
            EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
        }
        // A failed launch stops start-up before tEVT confirms and before READY. The threads that
        // did start end on their exit signal rather than being terminated.
        EXPECT_FALSE(Logged("tEVT: Init OK")) << Log();
        EXPECT_FALSE(Logged("KVWINSERVE_READY")) << Log();
        EXPECT_FALSE(Logged("STOP: ThreadForce")) << Log();
        ServiceShutdown(false, nullptr);  // the service stayed up without threads
        EXPECT_TRUE(Logged("KVWINSERVE_MANUAL_END")) << Log();
    }
}

// A worker that never takes its exit request.
DWORD WINAPI StuckWorker(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(ServiceStop, TerminatesAThreadThatOutlivesTheStopLimit) {
    kv::testing::MachineOptions options;
    // The fast clock lets the 18 s and 58 s limits pass in well under a second of real time.
    options.clockRate = 200;  // 58 s of the machine pass in 0.3 s
    kv::testing::TestMachine machine(options);
    std::filesystem::path log = std::filesystem::path(machine.ProgramData()) / "stop.log";
    std::u16string logPath = kv::ToUtf16(log.string());
    // StopAllThreads writes its stop lines to this file.
    SetLogPaths(logPath.c_str(), nullptr);

    for (bool systemShutdown : {true, false}) {
        std::filesystem::remove(log);
        // Globals is reset so that only the stuck backup thread is running when the stop begins.
        ClearGlobals();
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Globals().threads.backup = CreateThread(nullptr, 0, StuckWorker, never, 0, nullptr);
        ASSERT_NE(Globals().threads.backup, nullptr);
        int checkpoints = 0;
        ULONGLONG start = GetTickCount64();
        // The callback runs once per second of waiting, so an 18000 ms limit gives 18 checkpoints
        // and a 58000 ms limit gives 58.
        StopAllThreads(systemShutdown, [&checkpoints] { ++checkpoints; });
        ULONGLONG waited = GetTickCount64() - start;
        // A system shutdown allows 18 s; any other stop allows 58 s.
        DWORD limit = systemShutdown ? 18000 : 58000;
        EXPECT_GE(waited, limit);
        EXPECT_EQ(checkpoints, static_cast<int>(limit / 1000));
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        for (const char* line : {"STOP: ThreadTimeout", "STOP: ThreadForce", "STOP: Thread"}) {
            EXPECT_NE(text.str().find(line), std::string::npos) << line << text.str();
        }
        // After forced termination, the backup thread's handle is set to INVALID_HANDLE_VALUE.
        EXPECT_EQ(Globals().threads.backup, INVALID_HANDLE_VALUE);
        SetEvent(never);  // lets the abandoned thread end
        CloseHandle(never);
    }
    // Clears the log paths set at the top of this test.
    SetLogPaths(nullptr, nullptr);
}

}  // namespace
}  // namespace kvws
