// The main road with the service installed on the machine: an automatic-start
// service in a process of its own, started by the machine's service control
// manager, whose failure action starts it again. Protection goes on across an
// orderly reboot, a power cut and a killed service process, and the server's
// image ends up holding every file written on the volume.
#include "road_service_fixture.h"

#include <signal.h>
#include <win32/machine.h>

#include <cerrno>
#include <cstring>

namespace kvws {
namespace {

using kv::testing::ChildArgv;

// argv[0]: "reboot" or "shutdown"; asks the machine as a program running as
// LocalSystem does, with the shut-down privilege enabled.
KV_TEST_CHILD(ask_machine) {
    return AskMachineToShutDown(argv[0]);
}

// Protection goes on across an orderly reboot: the shut-down saves the change
// maps with their clean flag, the service started at boot reads them back, and
// the next sync carries the blocks written after the last sync.
TEST_P(RoadService, AnOrderlyRebootKeepsProtectionAndLosesNoChange) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    WriteFiles("before_sync_", 3, 200);
    ASSERT_TRUE(WaitForSyncsEnded(1)) << Log() << testbed_.CommandLog();
    ExpectImageHoldsTheFiles();

    // Written after the last sync, and one file of the synced ones changed.
    WriteFiles("after_sync_", 3, 201);
    files_["before_sync_0.bin"] = std::string(12288, 'b');
    ASSERT_TRUE(WriteMachineFile(u"C:\\before_sync_0.bin", files_["before_sync_0.bin"]));
    const pid_t first = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(first, 0);
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("ask_machine", {"reboot"})), 0);

    // The service ends with the machine's shut-down and starts again at boot.
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    // A sync that started before the reboot (the writes above may outlast a
    // sync interval on a loaded machine) may hold only some of the files.
    const UINT64 booted = MachineNowSec();
    EXPECT_TRUE(ProcessEnded(first));
    EXPECT_EQ(CountLogged("KVWINSERVE_END"), 1) << Log();
    EXPECT_NE(ReadWhole(machine_.Root() + "/lifecycle.log").find("orderly-shutdown"),
              std::string::npos);
    SERVICE_STATUS_PROCESS running = ServiceStatus();
    EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(static_cast<pid_t>(running.dwProcessId), first);

    // Its maps were read back whole: no unclean end, protection still on.
    EXPECT_EQ(CountLogged("INIT: CIB_ACTIVE"), 1) << Log();
    EXPECT_EQ(Log().find("Ungraceful"), std::string::npos) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.ungrace, 0u);
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(rows.cib.errcode1, 0u);

    DbCibRow synced{};
    ASSERT_TRUE(WaitForSyncAfter(booted, &synced)) << Log() << testbed_.CommandLog();
    rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    ExpectImageHoldsTheFiles();
}

// A reboot while a sync runs: the service ends the sync at the shut-down and
// merges its snapshot map back, the shut-down saves the maps, and the sync
// after the boot carries the blocks of the one cut short.
TEST_P(RoadService, ARebootDuringASyncLosesNoChange) {
    // The sync pauses between blocks until the reboot ends it; the service
    // started at the boot syncs at full pace.
    ASSERT_NO_FATAL_FAILURE(StartProtection(kHeldSyncPaceMs));
    WriteFiles("cut_sync_", 4, 250);
    ASSERT_TRUE(WaitUntil(120, [&] { return ReadRows().cib.state == ZQSDB_STATECIB_INPROG; }))
        << Log();
    ASSERT_EQ(machine_.RunAs("LocalSystem", ChildArgv("ask_machine", {"reboot"})), 0);
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(SyncsEnded(), 0) << "the sync ended before the reboot";
    EXPECT_EQ(CountLogged("tCIB: Exit Break Start"), 1) << Log();
    EXPECT_EQ(CountLogged("KVWINSERVE_END"), 1) << Log();
    EXPECT_EQ(Log().find("Ungraceful"), std::string::npos) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.ungrace, 0u);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);

    ASSERT_TRUE(WaitForSyncsEnded(1)) << Log() << testbed_.CommandLog();
    rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    ExpectImageHoldsTheFiles();
}

// A power cut during protection: the service started at the next boot finds
// the saved maps without their clean flag, records the unclean end, and the
// next sync still carries every block the saved maps knew.
TEST_P(RoadService, APowerCutIsFoundAtTheNextStartAndTheSavedChangesStillArrive) {
    // No sync before the cut: the first is due an hour of machine time after
    // the hand-over; the service started at the boot syncs every minute.
    ASSERT_NO_FATAL_FAILURE(StartProtection(0, 60));
    WriteFiles("before_cut_", 4, 300);
    // Past a save of the maps: they are saved every mapsaveint (5) seconds
    // of the machine's clock.
    Sleep(3 * 5 * 1000);
    ASSERT_EQ(SyncsStarted(), 0) << "a sync ran before the cut";
    const pid_t first = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(first, 0);

    machine_.KillHost();
    // The service goes with the machine, writing nothing more.
    EXPECT_TRUE(ProcessEnded(first));
    EXPECT_FALSE(LoggedStart("SRVMGR_main: StartServiceCtrlDispatcher failed")) << Log();
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(CountLogged("KVWINSERVE_END"), 0) << Log();
    EXPECT_EQ(CountLogged("INIT: SetupDiskMap Ungraceful"), 1) << Log();
    EXPECT_TRUE(LoggedStart("SetupDiskMap: Ungraceful_0_")) << Log();
    EXPECT_EQ(CountLogged("INIT: CIB_ACTIVE"), 1) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.ungrace, 1u);
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);

    ASSERT_TRUE(WaitForSyncsEnded(1)) << Log() << testbed_.CommandLog();
    rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    ExpectImageHoldsTheFiles();
}

// The service process killed during a sync: the manager's failure action
// starts it again ("restart"), the start-up merges the interrupted sync's
// snapshot map back and leaves protection active, and the next good sync
// carries that sync's blocks.
TEST_P(RoadService, AServiceKilledDuringASyncIsRestartedAndTheSyncsBlocksComeWithTheNext) {
    // The sync pauses between blocks until the kill; the restarted service
    // syncs at full pace.
    ASSERT_NO_FATAL_FAILURE(StartProtection(kHeldSyncPaceMs));
    WriteFiles("killed_sync_", 4, 400);
    ASSERT_TRUE(WaitUntil(120, [&] { return ReadRows().cib.state == ZQSDB_STATECIB_INPROG; }))
        << Log();
    const DbCibRow interrupted = ReadRows().cib;
    const pid_t first = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0) << strerror(errno);
    ASSERT_EQ(SyncsEnded(), 0) << "the sync ended before the kill";
    EXPECT_EQ(SyncsStarted(), 1);

    ASSERT_TRUE(RestartedAfter(first)) << ServicesLog() << Log();
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    EXPECT_NE(ServicesLog().find("terminated unexpectedly"), std::string::npos) << ServicesLog();
    EXPECT_EQ(CountLogged("SRVMGR_main: Restart Requested"), 1) << Log();

    // The interrupted sync ends at the start-up: the row is active again
    // with no codes and the sync is not resumed.
    EXPECT_EQ(CountLogged("INIT: State: ZQSDB_STATEMAN_CIB/ZQSDB_STATEBSI_COMPLETED/"
                          "ZQSDB_STATECIB_INPROG"),
              1)
        << Log();
    EXPECT_EQ(CountLogged("INIT: CIB_ACTIVE"), 1) << Log();
    // The saved maps were not written at a shut-down, but after a restart by
    // the failure action that is no unclean end of the machine.
    EXPECT_TRUE(LoggedStart("SetupDiskMap: Ungraceful_0_")) << Log();
    EXPECT_EQ(CountLogged("INIT: SetupDiskMap Ungraceful"), 0) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.ungrace, 0u);
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(rows.cib.errcode1, 0u);
    EXPECT_EQ(rows.cib.errcode2, 0);
    EXPECT_EQ(rows.cib.lastsyncsec, interrupted.lastsyncsec);
    EXPECT_EQ(SyncsEnded(), 0);

    ASSERT_TRUE(WaitForSyncsEnded(1)) << Log() << testbed_.CommandLog();
    rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    ExpectImageHoldsTheFiles();
}

// The service process killed while a one-time backup streams: the failure
// action starts it again, the start-up ends the backup as interrupted and
// tells the server, the server keeps the image of the last good backup, and
// the next backup finds nothing of the killed one in its way.
TEST_P(RoadService, AServiceKilledDuringAOneTimeBackupEndsItAsInterruptedAndTheNextOneCompletes) {
    WriteFiles("before_kill_", 4, 500);
    ASSERT_EQ(RunService({"-s", "bstat"}), 0) << Log();
    DbBsiRow bsi = WaitForBackupEnd();
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    // Not in the image: the killed backup must not bring any of it.
    std::map<std::string, std::string> imaged = files_;
    WriteFiles("killed_backup_", 4, 501);
    // A pause between blocks keeps the second backup streaming until the kill.
    ASSERT_NO_FATAL_FAILURE(SetPace(kStreamingPaceMs, 1));
    MarkStreamUnderWay("qmeupd");
    ASSERT_EQ(RunService({"-s", "bstat"}), 0) << Log();
    ASSERT_TRUE(WaitForStreamUnderWay()) << Log() << testbed_.CommandLog();
    EXPECT_EQ(CountIn(Log(), ": C: Start"), 2) << Log();
    EXPECT_EQ(ReadRows().bsi.state, ZQSDB_STATEBSI_INPROG);
    const pid_t first = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0) << strerror(errno);
    ASSERT_TRUE(ProcessEnded(first));

    ASSERT_TRUE(RestartedAfter(first)) << ServicesLog() << Log();
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    EXPECT_EQ(CountLogged("SRVMGR_main: Restart Requested"), 1) << Log();
    EXPECT_EQ(CountLogged("INIT: BSI_INTERRUPTED"), 1) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
    EXPECT_EQ(rows.bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(rows.bsi.errcode1, KVWERR_INIT_BSI_INTERRUPT);
    EXPECT_EQ(rows.bsi.errcode2, static_cast<INT32>(KVWERR_INIT_BSI_INTERRUPT));

    // The server saw the cut stream, never an end of it, then the failure.
    const std::string commands = testbed_.CommandLog();
    const size_t second = commands.find("live bsion", commands.find("live bsien"));
    ASSERT_NE(second, std::string::npos) << commands;
    EXPECT_EQ(commands.find("live bsien", second), std::string::npos) << commands;
    EXPECT_NE(commands.find("live bsifl", second), std::string::npos) << commands;
    std::swap(files_, imaged);
    ExpectImageHoldsTheFiles();
    std::swap(files_, imaged);

    // The next backup runs as any other and brings every file.
    ASSERT_NO_FATAL_FAILURE(SetPace(0, 1));
    ASSERT_EQ(RunService({"-s", "bstat"}), 0) << Log();
    ASSERT_TRUE(WaitUntil(60, [&] { return ReadRows().bsi.state != ZQSDB_STATEBSI_ERROR; }))
        << Log();
    bsi = WaitForBackupEnd();
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    ExpectImageHoldsTheFiles();
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadService, ::testing::Values(1, 0));

// The power cut at the hand-over from the protection backup to protection:
// the state library's seam stops the two workers right after the writes that
// leave the bsi row completed and the cib row active, as the power cut would
// find them at the worst moment, and the machine's power is cut there. Only
// the first boot's service has the seam.
class RoadServiceOneWrite : public RoadService {
protected:
    void SetUp() override {
        setenv("KV_STATEDB_STOP_AFTER", "bsi=4,cib=1", 1);
        RoadService::SetUp();
        unsetenv("KV_STATEDB_STOP_AFTER");
    }
};

// The rows the power cut leaves agree with each other: the service started at
// the next boot sets the saved maps up and resumes protection from them, and
// the next sync carries the blocks written during the backup (known to the
// saved maps only) and after the boot.
TEST_P(RoadServiceOneWrite, APowerCutAtTheHandOverLeavesRowsThatAgreeAndLosesNoChange) {
    // The server holds the backup's end while files are written.
    HoldBackupEnd();
    ASSERT_EQ(RunService({"-s", "bprot"}), 0) << Log();
    ASSERT_TRUE(WaitUntil(120, [&] { return CountIn(Log(), ": C: Start") == 1; })) << Log();
    WriteFiles("during_backup_", 3, 600);
    ASSERT_EQ(ReadRows().bsi.state, ZQSDB_STATEBSI_INPROG) << "the backup ended before the writes";
    ASSERT_TRUE(WaitForBackupEndHeld()) << Log() << testbed_.CommandLog();
    ReleaseBackupEnd();
    ASSERT_TRUE(WaitUntil(180, [&] {
        StateRows rows = ReadRows();
        return rows.bsi.state == ZQSDB_STATEBSI_COMPLETED && rows.cib.state == ZQSDB_STATECIB_ACT;
    })) << Log();
    const pid_t first = static_cast<pid_t>(ServiceStatus().dwProcessId);
    ASSERT_GT(first, 0);
    EXPECT_EQ(ReadRows().state.state, ZQSDB_STATEMAN_CIB) << "the rows disagree at the cut";

    machine_.KillHost();
    EXPECT_TRUE(ProcessEnded(first));
    ASSERT_TRUE(machine_.StartHost());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    ASSERT_TRUE(WaitUntil(30, Reconnected));
    EXPECT_EQ(CountLogged("INIT: BSI_INTERRUPTED"), 0) << Log();
    EXPECT_EQ(CountLogged("INIT: CIB_ACTIVE"), 1) << Log();
    EXPECT_FALSE(LoggedStart("tCIB: Resume_NoDiskMap")) << Log();
    StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);

    WriteFiles("after_boot_", 3, 601);
    ASSERT_TRUE(WaitForSyncsEnded(1)) << Log() << testbed_.CommandLog();
    rows = ReadRows();
    EXPECT_EQ(rows.cib.errcode1, 0u) << rows.cib.errcode2 << "\n" << Log();
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(BothModes, RoadServiceOneWrite, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
