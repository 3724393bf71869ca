// The main road end to end: the service on a machine with an NTFS disk backs
// its volume up to the backup-server stand-in over the real SSH client and
// server, and the image the server keeps holds the volume's files.
#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvShadow.h>
#include <signal.h>
#include <sys/stat.h>

namespace kvws {
namespace {

// A case that returns early leaves the service's threads at work: they are
// stopped before the next case starts the service again and before the
// machine goes.
void StopServiceLeftRunning() {
    ServiceGlobals& g = Globals();
    const HANDLE threads[] = {g.threads.backup, g.threads.protect, g.threads.request};
    bool running = g.db != nullptr;
    for (HANDLE thread : threads) {
        running = running || (thread != INVALID_HANDLE_VALUE && thread != nullptr);
    }
    if (running) {
        ServiceShutdown(false, nullptr);
    }
}

[[maybe_unused]] const bool kStopsServiceLeftRunning =
    (g_stopServiceLeftRunning = StopServiceLeftRunning, true);

TEST_P(RoadMachine, AOneTimeBackupBringsTheVolumesFilesToTheServer) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(bsi.bsitype, ZQSDB_STATEBSITYPE_STATIC);
    EXPECT_EQ(bsi.percent, 100u);
    ExpectImageHoldsTheFiles();
    const std::string commands = testbed_.CommandLog();
    for (const char* word : {"live bsion", "live bsiin", "live bsien", "mkimg"}) {
        EXPECT_NE(commands.find(word), std::string::npos) << word << "\n" << commands;
    }
}

// Users may write the data folder, and here it is the service's current folder
// too: an SSH client planted there never runs in the installed one's place,
// which carries the backup.
TEST_P(RoadMachine, DataFolderPlantedClientNeverRunsInTheServicesPlace) {
    const std::string data = machine_.ProgramData() + "/Korvane";
    const std::string marker = machine_.Root() + "/planted.ran";
    for (const char* name : {"plink", "plink.exe"}) {
        const std::string planted = data + "/" + name;
        std::ofstream(planted) << "#!/bin/sh\necho \"$0\" >> " << marker << "\nexit 1\n";
        ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
    }
    struct CurrentFolder {
        std::filesystem::path saved = std::filesystem::current_path();
        ~CurrentFolder() { std::filesystem::current_path(saved); }
    } current;
    std::filesystem::current_path(data);
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_FALSE(std::filesystem::exists(marker)) << ReadWhole(marker);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    ExpectImageHoldsTheFiles();
}

// A busy server answers the backup's end late (20 s of real time, beyond the
// 15 s of machine time once given to an answer): the backup still completes.
TEST_P(RoadMachine, SlowAnswerOfTheBackupsEndStillCompletesIt) {
    testbed_.Control(R"({"delay": {"live bsien": 20}})");
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_NE(testbed_.CommandLog().find("live bsien"), std::string::npos);
}

TEST_P(RoadMachine, AProtectionBackupAskedForOnTheCommandLineHandsOverToProtection) {
    ServiceStartup(false);
    ASSERT_EQ(RunService({"-s", "bprot"}), 0);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(bsi.bsitype, ZQSDB_STATEBSITYPE_PROTECT);
    ExpectImageHoldsTheFiles();
    EXPECT_NE(Log().find("tEVT: BSI_PROTECT Received OK"), std::string::npos) << Log();
    EXPECT_NE(Log().find("tBSI: CIB Signal OK"), std::string::npos) << Log();
}

TEST_P(RoadMachine, ShutsTheMachineDownAfterAOneTimeBackupWhenAsked) {
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    ASSERT_EQ(ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, u"Y"), 0u);
    ZQSDB_closeDB(&db);
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    // The request waits 10 s of machine time before the machine is asked; 5
    // minutes of real time bound a fault.
    for (int i = 0; i < 3000 && Log().find("SysShutdown: OK") == std::string::npos &&
                    Log().find("SysShutdown_Fail") == std::string::npos;
         ++i) {
        usleep(100000);
    }
    usleep(500000);
    ServiceShutdown(false, nullptr);
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << Log();
    EXPECT_NE(Log().find("SysShutdown: Requested"), std::string::npos) << Log();
    EXPECT_NE(Log().find("SysShutdown: OK"), std::string::npos) << Log();
}

TEST_P(RoadMachine, FilesWrittenDuringProtectionReachTheImageAtTheNextSync) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    DbBsiRow bsi = WaitForBackupEnd();
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << Log();
    for (int round = 0; round < 2; ++round) {
        std::mt19937 random(100 + round);
        for (int i = 0; i < 3; ++i) {
            std::string name = "new" + std::to_string(round) + "_" + std::to_string(i) + ".bin";
            std::string content(4096 * (1 + random() % 16), '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            std::u16string path = u"C:\\" + std::u16string(name.begin(), name.end());
            ASSERT_TRUE(WriteMachineFile(path, content)) << name;
            files_[name] = content;
        }
        // A file of the first round changes in the second.
        if (round == 1) {
            files_["new0_0.bin"] = std::string(8192, 'k');
            ASSERT_TRUE(WriteMachineFile(u"C:\\new0_0.bin", files_["new0_0.bin"]));
        }
        // A sync that started after the writes: one that started while they
        // were made (the reading of the image takes long on a loaded
        // machine) may hold only some of them.
        const UINT64 written = MachineNowSec();
        DbCibRow cib{};
        ASSERT_TRUE(WaitForSyncAfter(written, &cib)) << Log();
        EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2 << "\n" << Log();
        ExpectImageHoldsTheFiles();
    }
    ServiceShutdown(false, nullptr);
    EXPECT_NE(testbed_.CommandLog().find("live ciben"), std::string::npos);
}

TEST_P(RoadMachine, ASyncTheServerRefusesEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    testbed_.Control(R"({"answer": {"live cibst": {"value": "FAIL", "times": 1}}})");
    files_["refused.bin"] = std::string(65536, 'r');
    ASSERT_TRUE(WriteMachineFile(u"C:\\refused.bin", files_["refused.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 == 0; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_NET) << Log();
    EXPECT_NE(Log().find("tCIB: Start_cibst - "), std::string::npos) << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

TEST_P(RoadMachine, ASyncWhoseSnapshotFailsEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    // The shadow-copy helper answers every request with a failure until told otherwise.
    const std::string faults = machine_.Root() + "/glimr.faults";
    std::ofstream(faults) << "result=5 hresult=0x80042306\n";
    files_["unsnapped.bin"] = std::string(65536, 'u');
    ASSERT_TRUE(WriteMachineFile(u"C:\\unsnapped.bin", files_["unsnapped.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 != KVWERR_SOFT_CIB_VSSFILTER; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    std::filesystem::remove(faults);
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_VSSFILTER) << Log();
    EXPECT_NE(cib.errcode2, 0) << Log();
    EXPECT_NE(Log().find("tCIB: Start_MakeSnap_VSS"), std::string::npos) << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

TEST_P(RoadMachine, CancelledProtectionEndsCompletedWithItsLogLine) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.state != ZQSDB_STATECIB_ACT; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    ASSERT_EQ(cib.state, ZQSDB_STATECIB_ACT) << Log();
    SetEvent(Globals().events.protect[kProtectCancel]);
    for (int i = 0; i < 3000 && Log().find("tCIB: Cancel OK") == std::string::npos; ++i) {
        usleep(100000);
    }
    cib = ReadCib();
    ServiceShutdown(false, nullptr);
    EXPECT_NE(Log().find("tCIB: Cancel OK"), std::string::npos) << Log();
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_COMPLETED) << cib.errcode1 << "/" << cib.errcode2 << "\n"
                                                   << Log();
    EXPECT_EQ(cib.errcode1, 0u);
}

TEST_P(RoadMachine, ASyncWhoseStreamIsDroppedEndsVisiblyAndItsBlocksComeWithTheNext) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupProtect]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    testbed_.Control(R"({"drop": {"qmeupdc": {"after_blocks": 1, "times": 1}}})");
    files_["dropped.bin"] = std::string(262144, 'd');
    ASSERT_TRUE(WriteMachineFile(u"C:\\dropped.bin", files_["dropped.bin"]));
    DbCibRow cib{};
    for (int i = 0; i < 3000 && cib.errcode1 != KVWERR_SOFT_CIB_NET; ++i) {
        cib = ReadCib();
        usleep(100000);
    }
    EXPECT_EQ(cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(cib.errcode1, KVWERR_SOFT_CIB_NET) << Log();
    EXPECT_TRUE(Log().find("tCIB: NetWrite_") != std::string::npos ||
                Log().find("tCIB: NetClose_") != std::string::npos)
        << Log();
    ASSERT_TRUE(WaitForSyncAfter(cib.lastsyncsec, &cib)) << Log();
    EXPECT_EQ(cib.errcode1, 0u) << Log();
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

// True once the process has ended (gone, or ended and not yet reaped), within a
// minute of real time.
bool ProcessEndsSoon(unsigned processId) {
    const std::string stat = "/proc/" + std::to_string(processId) + "/stat";
    for (int i = 0; i < 600; ++i) {
        std::string text = ReadWhole(stat);
        size_t close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0)) {
            return true;
        }
        usleep(100000);
    }
    return false;
}

// The service stops while the shadow-copy helper of a backup's start hangs alive
// without an answer: the stop ends the helper, and the worker writes the
// backup's end as a stop ends it (the snapshot failed only because the stop
// ended it) and ends by itself, never terminated.
TEST_P(RoadMachine, HelperHangEndsWithTheServiceStop) {
    std::ofstream(machine_.Root() + "/glimr.faults") << "hang-at-start\n";
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    // The helper writes its process id once it hangs; a backup that ended
    // before its snapshot never started one.
    unsigned helper = 0;
    for (int i = 0; i < 1200 && helper == 0; ++i) {
        std::ifstream(machine_.Root() + "/glimr.hanging") >> helper;
        const DWORD state = ReadStateRows().bsi.state;
        if (helper == 0 && (state == ZQSDB_STATEBSI_ERROR || state == ZQSDB_STATEBSI_COMPLETED)) {
            break;
        }
        usleep(100000);
    }
    ServiceShutdown(false, nullptr);
    std::filesystem::remove(machine_.Root() + "/glimr.faults");
    ASSERT_NE(helper, 0u) << Log();
    const bool helperEnded = ProcessEndsSoon(helper);
    if (!helperEnded) {
        kill(static_cast<pid_t>(helper), SIGKILL);
    }
    EXPECT_TRUE(helperEnded) << "the helper still ran after the stop";
    const std::string log = Log();
    EXPECT_EQ(log.find("STOP: ThreadTimeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP: ThreadForce"), std::string::npos) << log;
    EXPECT_NE(log.find("MakeSnap: VssStart: ZQVSS_WAIT_PROCESS_TIMEOUT"), std::string::npos) << log;
    const DbBsiRow bsi = ReadStateRows().bsi;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN) << log;
    EXPECT_EQ(bsi.errcode2, KVWERR_END_BSI_SHUTDOWN) << log;
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadMachine, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
