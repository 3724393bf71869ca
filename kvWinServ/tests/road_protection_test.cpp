// More of the main road end to end, on the same machine and backup-server
// stand-in: a one-time backup and protection each cancelled while they
// stream, protection paused and resumed, the pre/post scripts around a sync's
// snapshot, files deleted while protection runs, and the server's image
// compared block for block with the volume after a sync.
#include "road_image_check.h"
#include "road_machine_fixture.h"
#include "run_script.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvUpper.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

// A program the pre/post scripts run inside the machine: writes argv[1] as
// the whole content of the machine file argv[0] ("C:\...").
KV_TEST_CHILD(write_machine_file) {
    if (argc < 2) {
        return 2;
    }
    std::string path = argv[0];
    std::string content = argv[1];
    HANDLE file = CreateFileW(std::u16string(path.begin(), path.end()).c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    BOOL ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == content.size() ? 0 : 4;
}

namespace kvws {
namespace {

using road::kBlockBytes;

std::u16string MachinePath(const std::string& name) {
    return u"C:\\" + std::u16string(name.begin(), name.end());
}

class RoadProtection : public RoadMachine {
protected:
    using RoadMachine::RoadMachine;
    RoadProtection() = default;

    // Starts the service and a protection backup, and waits until protection
    // is active. Protection sends its syncs' blocks `syncPaceMs` apart, every
    // `syncint` minutes (0: at every wake of its thread, every map-save
    // interval), while the backup ran at full pace and every minute: a backup
    // start refuses such a pace or interval, so they are set at the hand-over.
    void StartProtection(UINT32 syncPaceMs = 0, UINT32 syncint = 1) {
        const bool paced = syncPaceMs != 0 || syncint != 1;
        if (paced) {
            HoldBackupEnd();
        }
        ServiceStartup(false);
        SetEvent(Globals().events.backup[kBackupProtect]);
        if (paced) {
            ASSERT_NO_FATAL_FAILURE(PaceProtectionFromTheHandOver(syncPaceMs, syncint));
        }
        DbBsiRow bsi = WaitForBackupEnd();
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
            << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
            << Log();
        ASSERT_TRUE(WaitFor([&] { return ReadCib().state == ZQSDB_STATECIB_ACT; })) << Log();
    }

    // Polls every 100 ms for at most 5 minutes of real time.
    template <typename Condition>
    static bool WaitFor(Condition condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    // Waits for a sync that started later than the machine second `after`,
    // so after everything the test did up to then, and has ended well.
    void WaitForSyncStartedAfter(UINT64 after) {
        DbCibRow cib{};
        ASSERT_TRUE(WaitForSyncAfter(after, &cib)) << Log();
        EXPECT_EQ(cib.errcode1, 0u) << cib.errcode2 << "\n" << Log();
    }

    // Writes `data` into an existing machine file at `offset`, the rest kept.
    bool OverwriteMachineFile(const std::string& name, UINT64 offset, const std::string& data) {
        HANDLE file = CreateFileW(MachinePath(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD written = 0;
        bool ok =
            SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
            WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
        CloseHandle(file);
        if (ok) {
            std::string& content = files_[name];
            if (content.size() < offset + data.size()) {
                content.resize(offset + data.size(), '\0');
            }
            content.replace(offset, data.size(), data);
        }
        return ok;
    }

    bool WriteNewFile(const std::string& name, const std::string& content) {
        files_[name] = content;
        return WriteMachineFile(MachinePath(name), content);
    }

    // The server's folder of uploaded files of the client.
    std::string ServerFiles() const {
        std::string images = testbed_.ImagePath(kClient, "");
        return images.empty()
                   ? std::string()
                   : std::filesystem::path(images).parent_path().parent_path().string() + "/files";
    }

    // The machine's volume as it lies in its disk image now, copied to a file.
    std::string CopyOfVolume() const {
        const std::string path = machine_.Root() + "/volume-now.img";
        road::CopyVolume(machine_.Root() + "/disks/c.img", path);
        return path;
    }
};

// --- A one-time backup cancelled while it streams ---

TEST_P(RoadProtection, AOneTimeBackupCancelledWhileItStreamsEndsAsACancelAndLeavesTheLastImage) {
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    ASSERT_EQ(WaitForBackupEnd().state, ZQSDB_STATEBSI_COMPLETED) << Log();
    // The second backup pauses between blocks until the cancel.
    SetPace(kStreamingPaceMs, 1);
    MarkStreamUnderWay("qmeupd");
    SetEvent(Globals().events.backup[kBackupStatic]);
    ASSERT_TRUE(WaitForStreamUnderWay()) << Log() << testbed_.CommandLog();
    EXPECT_EQ(CountOf(Log(), ": C: Start"), 2u) << Log();
    SetEvent(Globals().events.backup[kBackupCancel]);
    DbBsiRow bsi{};
    ASSERT_TRUE(WaitFor([&] {
        bsi = WaitForBackupEnd();
        return bsi.bsitype == ZQSDB_STATEBSITYPE_CANCEL;
    })) << Log();
    const DbStateRow state = ReadStateRows().state;
    const std::string log = Log();
    ServiceShutdown(false, nullptr);

    // A cancel ends the row as completed, marked as a cancel by its type.
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_EQ(bsi.errcode1, 0u);
    EXPECT_LT(bsi.percent, 100u);
    EXPECT_EQ(state.state, ZQSDB_STATEMAN_NO);
    const size_t cancel = log.find("tBSI: Cancel Start");
    ASSERT_NE(cancel, std::string::npos) << log;
    EXPECT_NE(log.find("tBSI: Cancel OK", cancel), std::string::npos) << log;
    EXPECT_EQ(log.find("tBSI: End OK", cancel), std::string::npos) << log;

    // The server hears that the backup failed, after a stream that was cut,
    // not ended: it never takes the half image for a whole one.
    const std::string commands = testbed_.CommandLog();
    const size_t second = commands.find("live bsion", commands.find("live bsien"));
    ASSERT_NE(second, std::string::npos) << commands;
    const size_t stream = commands.find("\"qmeupd ", second);
    ASSERT_NE(stream, std::string::npos) << commands;
    const std::string record = commands.substr(stream, commands.find('\n', stream) - stream);
    EXPECT_EQ(record.find("image complete"), std::string::npos) << record;
    EXPECT_NE(commands.find("live bsifl", stream), std::string::npos) << commands;
    EXPECT_EQ(commands.find("live bsien", second), std::string::npos) << commands;
    // The image of the first backup is the server's image still.
    ExpectImageHoldsTheFiles();
}

// --- Pause and resume of protection ---

TEST_P(RoadProtection, NoSyncRunsWhileProtectionIsPausedAndThePausedChangesComeAfterResume) {
    SetPrivate(KVW_CIB_PAUSE, u"Y");
    StartProtection(0, 0);
    const UINT64 pausedAt = ReadCib().lastsyncsec;
    ASSERT_TRUE(WriteNewFile("paused.bin", RandomBytes(200000, 7)));
    ASSERT_TRUE(OverwriteMachineFile("file4.bin", 4096, std::string(4096, 'p')));
    // Each wake of the protection thread (every map-save interval) would start
    // a sync without the pause.
    Sleep(20000);
    EXPECT_EQ(ReadCib().lastsyncsec, pausedAt) << Log();
    EXPECT_EQ(ReadCib().state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(testbed_.CommandLog().find("live cibst"), std::string::npos);

    SetPrivate(KVW_CIB_PAUSE, nullptr);
    WaitForSyncStartedAfter(pausedAt);
    ServiceShutdown(false, nullptr);
    ExpectImageHoldsTheFiles();
}

// --- Protection cancelled while a sync streams ---

TEST_P(RoadProtection, ProtectionCancelledWhileASyncStreamsLeavesTheImageOfTheLastSnapshot) {
    // The sync pauses between blocks until the cancel.
    SetPrivate(KVW_CIB_PAUSE, u"Y");
    ASSERT_NO_FATAL_FAILURE(StartProtection(kStreamingPaceMs, 0));
    // Not in the image's files: the cut sync must not bring any of it.
    ASSERT_TRUE(WriteMachineFile(u"C:\\cut.bin", RandomBytes(3 << 20, 41)));
    MarkStreamUnderWay("qmeupdc");
    SetPrivate(KVW_CIB_PAUSE, nullptr);
    ASSERT_TRUE(WaitForStreamUnderWay()) << Log() << testbed_.CommandLog();
    EXPECT_EQ(ReadCib().state, ZQSDB_STATECIB_INPROG);
    SetEvent(Globals().events.protect[kProtectCancel]);
    ASSERT_TRUE(WaitFor([&] { return Log().find("tCIB: Cancel OK") != std::string::npos; }))
        << Log();
    const DbCibRow cib = ReadCib();
    ServiceShutdown(false, nullptr);

    EXPECT_EQ(cib.state, ZQSDB_STATECIB_COMPLETED) << cib.errcode1 << "/" << cib.errcode2;
    const std::string commands = testbed_.CommandLog();
    const size_t stream = commands.find("\"qmeupdc ");
    ASSERT_NE(stream, std::string::npos) << commands;
    const std::string record = commands.substr(stream, commands.find('\n', stream) - stream);
    EXPECT_EQ(record.find("image complete"), std::string::npos) << record;
    EXPECT_NE(commands.find("live cibfl", stream), std::string::npos) << commands;
    EXPECT_EQ(commands.find("live ciben"), std::string::npos) << commands;
    // The image is still the one of the backup's snapshot.
    ExpectImageHoldsTheFiles();
    const std::vector<std::string> names = road::RootNames(ServerImage());
    EXPECT_EQ(std::count(names.begin(), names.end(), "cut.bin"), 0);
}

// --- Pre/post scripts around a sync's snapshot ---

struct ScriptCase {
    const char* name;
    mode_t preScriptMode;
    bool runs;
};

// The shell command that runs this test program inside the machine to write
// C:\<which>mark.txt: the first line of each test script.
std::string MarkFileCommand(const char* which) {
    std::string command;
    for (const std::string& word : kv::testing::ChildArgv(
             "write_machine_file", {std::string("C:\\") + which + "mark.txt", which})) {
        command += ShellQuoted(word) + " ";
    }
    return command;
}

class RoadScripts : public RoadProtection {
protected:
    // presync.cmd and postsync.cmd where the service looks for them: each runs
    // this test program inside the machine to write a mark file on C: and
    // notes its run in a file of the test's own; the post script then waits
    // for the test's go (a gate file), which holds its sync inside the
    // snapshot step for as long as the test needs.
    void WriteScripts(mode_t preMode) {
        const std::string data = machine_.ProgramData() + "/Korvane/";
        marks_ = machine_.Root() + "/script-runs.txt";
        gate_ = machine_.Root() + "/script-gate";
        for (const char* which : {"pre", "post"}) {
            const std::string command = MarkFileCommand(which);
            const std::string path = data + which + "sync.cmd";
            std::ofstream script(path);
            script << command << "|| exit 3\necho " << which << " >> " << ShellQuoted(marks_)
                   << "\n";
            if (std::string(which) == "post") {
                script << "n=0; while [ ! -e " << ShellQuoted(gate_)
                       << " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n";
            }
            script.close();
            chmod(path.c_str(), 0700);
        }
        chmod((data + "presync.cmd").c_str(), preMode);
    }

    void RunCase(const ScriptCase& c) {
        SCOPED_TRACE(c.name);
        WriteScripts(c.preScriptMode);
        // Syncs at every wake of the protection thread; held back by a pause
        // until the request for the scripts is in place.
        SetPrivate(KVW_CIB_PAUSE, u"Y");
        StartProtection(0, 0);
        ASSERT_TRUE(WriteNewFile("beforesync.bin", RandomBytes(100000, 9)));
        SetPrivate(KVW_VSS_PREPOST, u"Y");
        const UINT64 before = ReadCib().lastsyncsec;
        SetPrivate(KVW_CIB_PAUSE, nullptr);
        // Paused again while the sync with the scripts runs, so that the image
        // is that sync's when the test looks at it.
        if (c.runs) {
            ASSERT_TRUE(WaitFor([&] { return ReadWhole(marks_) == "pre\npost\n"; })) << Log();
            SetPrivate(KVW_CIB_PAUSE, u"Y");
            std::ofstream(gate_) << "go\n";
        } else {
            ASSERT_TRUE(WaitFor([&] {
                return Log().find("MakeSnap_PreScr: Script_Launch Err") != std::string::npos;
            })) << Log();
            SetPrivate(KVW_CIB_PAUSE, u"Y");
        }
        WaitForSyncStartedAfter(before);
        ASSERT_TRUE(WaitFor([&] {
            const std::string commands = testbed_.CommandLog();
            return ReadCib().state == ZQSDB_STATECIB_ACT &&
                   CountOf(commands, "live cibst") == CountOf(commands, "live ciben");
        })) << Log();
        const std::string log = Log();
        const std::string commands = testbed_.CommandLog();
        ServiceShutdown(false, nullptr);
        ExpectImageHoldsTheFiles();

        const size_t pre = log.find("MakeSnap_PreScr: Start");
        ASSERT_NE(pre, std::string::npos) << log;
        const std::string image = ServerImage();
        const std::string preMark =
            RunShell("ntfscat " + ShellQuoted(image) + " /premark.txt 2>/dev/null");
        const std::string postMark =
            RunShell("ntfscat " + ShellQuoted(image) + " /postmark.txt 2>/dev/null");
        if (c.runs) {
            // pre, then the snapshot (it holds the pre mark but not the post
            // mark, which the post script wrote on the volume afterwards), then post.
            const size_t preEnd = log.find("MakeSnap_PreScr: End", pre);
            ASSERT_NE(preEnd, std::string::npos) << log;
            const size_t post = log.find("MakeSnap_PostScr: Start", preEnd);
            ASSERT_NE(post, std::string::npos) << log;
            EXPECT_NE(log.find("MakeSnap_PostScr: End", post), std::string::npos) << log;
            EXPECT_EQ(ReadWhole(marks_), "pre\npost\n");
            EXPECT_EQ(preMark, "pre");
            EXPECT_EQ(postMark, "");
            EXPECT_EQ(ReadMachineFile(u"C:\\postmark.txt"), "post");
            // The server hears that the scripts ran: the flag file, then "cibensnap".
            const size_t flag = commands.find("prepost.flag");
            ASSERT_NE(flag, std::string::npos) << commands;
            EXPECT_NE(commands.find("live cibensnap", flag), std::string::npos) << commands;
            EXPECT_TRUE(std::filesystem::exists(ServerFiles() + "/prepost.flag"));
            EXPECT_FALSE(std::filesystem::exists(machine_.ProgramData() + "/Korvane/prepost.flag"));
        } else {
            // Refused before it starts; the post script is not run without a
            // pre script that succeeded, and the sync goes on and ends well.
            EXPECT_NE(log.find("MakeSnap_PreScr: Script_Launch Err: 100220", pre),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("MakeSnap_PostScr"), std::string::npos) << log;
            EXPECT_FALSE(std::filesystem::exists(marks_));
            EXPECT_EQ(preMark, "");
            EXPECT_EQ(ReadMachineFile(u"C:\\postmark.txt"), "(absent)");
            EXPECT_EQ(commands.find("prepost.flag"), std::string::npos) << commands;
            EXPECT_EQ(commands.find("live cibensnap"), std::string::npos) << commands;
            EXPECT_NE(commands.find("live ciben"), std::string::npos) << commands;
        }
        // The request is used up by the sync that ran it.
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        EXPECT_NE(ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr), 0u);
        ZQSDB_closeDB(&db);
    }

    std::string marks_;
    std::string gate_;
};

const ScriptCase kScriptCases[] = {
    {"owned by the service and closed to others", 0700, true},
    {"writable by others", 0777, false},
};

TEST_P(RoadScripts, ScriptsOfTheServiceRunAroundTheSyncsSnapshot) {
    RunCase(kScriptCases[0]);
}

TEST_P(RoadScripts, AScriptWritableByOthersIsRefusedAndTheSyncStillEndsWell) {
    RunCase(kScriptCases[1]);
}

// --- A stop of the service during the snapshot step and its scripts ---

struct StopCase {
    const char* name;
    bool holdSnapshot;  // else the pre script is held
};

// A one-time backup whose snapshot step the test holds, either in the pre
// script (which waits for the test's gate) or in the making of the snapshot
// (the shadow-copy helper waits for the test's go), and the service's stop
// while it is held. The held work is let go once the stop is under way.
class ScriptOnStop : public RoadProtection {
protected:
    // The machine clock at the real rate: what is left of the stop's limit
    // once it ends the snapshot (five seconds) is real time for the notice
    // that follows on a loaded computer.
    ScriptOnStop() : RoadProtection(kOneNtfsDisk, 1) {}

    // The scripts write their mark file and note their start and their end;
    // the one named `gated` waits for the test's gate between the two.
    void WriteScripts(const std::string& gated = "pre") {
        const std::string data = machine_.ProgramData() + "/Korvane/";
        marks_ = machine_.Root() + "/script-runs.txt";
        gate_ = machine_.Root() + "/script-gate";
        for (const char* which : {"pre", "post"}) {
            const std::string command = MarkFileCommand(which);
            const std::string path = data + which + "sync.cmd";
            std::ofstream script(path);
            script << command << "|| exit 3\necho " << which << "-started >> "
                   << ShellQuoted(marks_) << "\n";
            if (which == gated) {
                script << "n=0; while [ ! -e " << ShellQuoted(gate_)
                       << " ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n";
            }
            script << "echo " << which << "-ended >> " << ShellQuoted(marks_) << "\n";
            script.close();
            chmod(path.c_str(), 0700);
        }
    }

    void RunCase(const StopCase& c) {
        SCOPED_TRACE(c.name);
        WriteScripts();
        const std::string holding = machine_.Root() + "/glimr.holding";
        if (c.holdSnapshot) {
            std::ofstream(machine_.Root() + "/glimr.faults") << "hold-at-start\n";
            std::ofstream(gate_) << "go\n";
        }
        SetPrivate(KVW_VSS_PREPOST, u"Y");
        ServiceStartup(false);
        SetEvent(Globals().events.backup[kBackupStatic]);
        ASSERT_TRUE(WaitFor([&] {
            return c.holdSnapshot ? std::filesystem::exists(holding)
                                  : ReadWhole(marks_) == "pre-started\n";
        })) << Log();

        std::thread stop([] { ServiceShutdown(false, nullptr); });
        // The stop is under way (the request thread has ended) before the held
        // work may go on.
        const bool stopping =
            WaitFor([&] { return Log().find("tEVT: Exit OK") != std::string::npos; });
        std::ofstream(c.holdSnapshot ? machine_.Root() + "/glimr.go" : gate_) << "go\n";
        stop.join();
        ASSERT_TRUE(stopping) << Log();
        const std::string log = Log();

        // Both scripts ran whole, around a snapshot that was taken.
        EXPECT_EQ(ReadWhole(marks_), "pre-started\npre-ended\npost-started\npost-ended\n") << log;
        EXPECT_EQ(ReadMachineFile(u"C:\\premark.txt"), "pre");
        EXPECT_EQ(ReadMachineFile(u"C:\\postmark.txt"), "post");
        EXPECT_NE(log.find("MakeSnap_PreScr: End"), std::string::npos) << log;
        EXPECT_NE(log.find("MakeSnap_PostScr: End"), std::string::npos) << log;
        EXPECT_EQ(log.find("Script_Launch Err"), std::string::npos) << log;
        EXPECT_EQ(log.find("MakeSnap: VssStart"), std::string::npos) << log;
        // The backup ends as a stop ends it, within the stop's limit.
        const DbBsiRow bsi = ReadStateRows().bsi;
        EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
        EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN) << bsi.errcode2 << "\n" << log;
        EXPECT_EQ(bsi.errcode2, KVWERR_END_BSI_SHUTDOWN) << log;
        EXPECT_NE(log.find("tBSI: Exit Break OK"), std::string::npos) << log;
        EXPECT_EQ(log.find("STOP: ThreadTimeout"), std::string::npos) << log;
        EXPECT_NE(log.find("KVWINSERVE_MANUAL_END"), std::string::npos) << log;
        EXPECT_NE(testbed_.CommandLog().find("live bsifl"), std::string::npos)
            << testbed_.CommandLog();
    }

    // A one-time backup whose snapshot the shadow-copy helper never answers,
    // after a pre script that ended well, and the service's stop: the end of
    // the stop's limit comes while the snapshot is held. The post script waits
    // for the test's gate, which stays shut until the stop has returned.
    void StopWhileTheSnapshotHangs() {
        WriteScripts("post");
        std::ofstream(machine_.Root() + "/glimr.faults") << "hang-at-start\n";
        SetPrivate(KVW_VSS_PREPOST, u"Y");
        ServiceStartup(false);
        SetEvent(Globals().events.backup[kBackupStatic]);
        const bool hung =
            WaitFor([&] { return std::filesystem::exists(machine_.Root() + "/glimr.hanging"); });
        ServiceShutdown(false, nullptr);
        ASSERT_TRUE(hung) << Log();
        const std::string log = Log();
        ASSERT_NE(log.find("MakeSnap_PreScr: End"), std::string::npos) << log;
        // The stop ended within its limit.
        EXPECT_EQ(log.find("STOP: ThreadTimeout"), std::string::npos) << log;
        EXPECT_NE(log.find("KVWINSERVE_MANUAL_END"), std::string::npos) << log;
    }

    // The scripts are due again: the next snapshot runs them.
    void ExpectTheScriptsStillDue() {
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
        EXPECT_EQ(ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr), 0u);
        ZQSDB_closeDB(&db);
    }

    // The backup ends as a stop ends it, within the stop's limit.
    void ExpectTheBackupEndedAsAStop(const std::string& log) {
        const DbBsiRow bsi = ReadStateRows().bsi;
        EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
        EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN) << bsi.errcode2 << "\n" << log;
        EXPECT_EQ(log.find("STOP: ThreadTimeout"), std::string::npos) << log;
    }

    std::string marks_;
    std::string gate_;
};

const StopCase kStopCases[] = {
    {"stop while the pre script runs", false},
    {"stop while the snapshot is being taken", true},
};

TEST_P(ScriptOnStop, AStopWhileThePreScriptRunsLetsTheScriptsAndTheSnapshotEnd) {
    RunCase(kStopCases[0]);
}

TEST_P(ScriptOnStop, AStopWhileTheSnapshotIsTakenLetsItAndThePostScriptEnd) {
    RunCase(kStopCases[1]);
}

// The post script is due when the stop's limit is about to run out: it is
// started all the same and left to run past the service's stop.
TEST_P(ScriptOnStop, APostScriptDueAsTheStopRunsOutIsStartedAndLeftToRun) {
    ASSERT_NO_FATAL_FAILURE(StopWhileTheSnapshotHangs());
    // It runs on, waiting for the gate, after the service has stopped.
    EXPECT_TRUE(WaitFor([&] {
        return ReadWhole(marks_) == "pre-started\npre-ended\npost-started\n";
    })) << ReadWhole(marks_)
        << Log();
    std::ofstream(gate_) << "go\n";
    EXPECT_TRUE(WaitFor([&] {
        return ReadWhole(marks_) == "pre-started\npre-ended\npost-started\npost-ended\n";
    })) << ReadWhole(marks_)
        << Log();
    EXPECT_EQ(ReadMachineFile(u"C:\\postmark.txt"), "post");
}

// The stop's own failure notice still reaches the server, and the backup ends
// as a stop ends it, though the stop's limit was nearly spent by the snapshot.
TEST_P(ScriptOnStop, TheBackupCutAsTheStopRunsOutEndsAsAStopAndTellsTheServer) {
    ASSERT_NO_FATAL_FAILURE(StopWhileTheSnapshotHangs());
    const std::string log = Log();
    const DbBsiRow bsi = ReadStateRows().bsi;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN) << bsi.errcode2 << "\n" << log;
    EXPECT_EQ(bsi.errcode2, KVWERR_END_BSI_SHUTDOWN) << log;
    EXPECT_NE(testbed_.CommandLog().find("live bsifl"), std::string::npos)
        << testbed_.CommandLog() << log;
    std::ofstream(gate_) << "go\n";
}

// A system shutdown's stop (its limit is shorter than an upload's waits) that
// comes while the backup's table of contents is being uploaded to a server
// that reads nothing of it yet: the stop has ended the work it lets run on
// before the backup reaches its snapshot step. No pre script is started then:
// no snapshot, and so no post script, would follow it. The scripts stay due.
TEST_P(ScriptOnStop, AStopThatEndedTheSnapshotStepBeforeItBeganStartsNoPreScript) {
    WriteScripts();
    SetPrivate(KVW_VSS_PREPOST, u"Y");
    testbed_.Hold("mkimg", R"({"after_bytes": 0})");
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    ASSERT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    // The upload's client has its input closed 15 s after the upload began;
    // the stop begins a little later, so that the server, once released when
    // the stop ends the snapshot step, has the whole file at once and the
    // backup reaches its snapshot step with most of the stop's wind-up left.
    Sleep(2000);
    std::thread stop([] { ServiceShutdown(true, nullptr); });
    const bool cut = WaitFor([] {
        const HANDLE event = Globals().snapshotStop;
        return event != nullptr && event != INVALID_HANDLE_VALUE &&
               WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    });
    testbed_.ReleaseHolds();
    stop.join();
    ASSERT_TRUE(cut) << Log();
    const std::string log = Log();

    // The upload went through, and the backup went on to its snapshot step.
    EXPECT_NE(testbed_.CommandLog().find("\"OK "), std::string::npos) << testbed_.CommandLog();
    EXPECT_NE(log.find("tBSI: Start3"), std::string::npos) << log;
    EXPECT_EQ(ReadWhole(marks_), "") << log;
    EXPECT_EQ(log.find("MakeSnap_PreScr"), std::string::npos) << log;
    EXPECT_EQ(log.find("MakeSnap_PostScr"), std::string::npos) << log;
    const DbBsiRow bsi = ReadStateRows().bsi;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_END_BSI_SHUTDOWN) << bsi.errcode2 << "\n" << log;
    // Still due: the next snapshot runs them.
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(DatabasePath().c_str(), &db), 0u);
    EXPECT_EQ(ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr), 0u);
    ZQSDB_closeDB(&db);
}

// A system shutdown's stop that ends the work it lets run on while the pre
// script, its checks passed, is being made ready to run: the test holds it
// there until the stop has set its event. It is not started then (no snapshot,
// and so no post script, would follow it), and the scripts stay due.
TEST_P(ScriptOnStop, AStopThatEndsTheStepAsThePreScriptIsAboutToStartStartsNoPreScript) {
    WriteScripts();
    std::ofstream(gate_) << "go\n";  // a pre script that started would run to its end
    SetPrivate(KVW_VSS_PREPOST, u"Y");
    struct Hold {
        std::atomic<bool> reached{false};
        std::atomic<bool> stopEnded{false};
    } hold;
    SetScriptCheckedHookForTesting(
        [](void* context) {
            Hold& h = *static_cast<Hold*>(context);
            h.reached = true;
            h.stopEnded = WaitForSingleObject(Globals().snapshotStop, 300000) == WAIT_OBJECT_0;
        },
        &hold);
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    const bool reached = WaitFor([&] { return hold.reached.load(); });
    std::thread stop([] { ServiceShutdown(true, nullptr); });
    stop.join();
    SetScriptCheckedHookForTesting(nullptr, nullptr);
    ASSERT_TRUE(reached) << Log();
    ASSERT_TRUE(hold.stopEnded) << Log();
    const std::string log = Log();

    EXPECT_EQ(ReadWhole(marks_), "") << log;
    EXPECT_EQ(log.find("MakeSnap_PreScr: End"), std::string::npos) << log;
    EXPECT_EQ(log.find("MakeSnap_PostScr"), std::string::npos) << log;
    ExpectTheBackupEndedAsAStop(log);
    ExpectTheScriptsStillDue();
}

// A pre script still running when a system shutdown's stop ends the work it
// lets run on: the wait for it ends and it runs on. It ends with 0 within the
// stop's limit, so its post script follows, started by the stop and left to run.
TEST_P(ScriptOnStop, APreScriptThatEndsWellAfterTheStopEndedItsWaitIsFollowedByItsPost) {
    WriteScripts();
    SetPrivate(KVW_VSS_PREPOST, u"Y");
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    const bool started = WaitFor([&] { return ReadWhole(marks_) == "pre-started\n"; });
    std::thread stop([] { ServiceShutdown(true, nullptr); });
    // The wait for the pre script has ended (the script runs on) before it may end.
    const bool cut = WaitFor(
        [&] { return !started || Log().find("presync.cmd - stop limit") != std::string::npos; });
    std::ofstream(gate_) << "go\n";
    stop.join();
    ASSERT_TRUE(started) << Log();
    ASSERT_TRUE(cut) << Log();
    const std::string log = Log();

    const size_t waitEnded = log.find("MakeSnap_PreScr: Script_Launch Err");
    ASSERT_NE(waitEnded, std::string::npos) << log;
    EXPECT_NE(log.find("MakeSnap_PreScr: End", waitEnded), std::string::npos) << log;
    ASSERT_NE(log.find("MakeSnap_PostScr: Start", waitEnded), std::string::npos) << log;
    EXPECT_TRUE(WaitFor([&] {
        return ReadWhole(marks_) == "pre-started\npre-ended\npost-started\npost-ended\n";
    })) << ReadWhole(marks_)
        << log;
    EXPECT_EQ(ReadMachineFile(u"C:\\premark.txt"), "pre");
    EXPECT_EQ(ReadMachineFile(u"C:\\postmark.txt"), "post");
    ExpectTheBackupEndedAsAStop(log);
}

// --- Deleted files and the image block for block ---

TEST_P(RoadProtection, TheImageAfterASyncListsTheFilesAsTheyWereAtItsSnapshot) {
    StartProtection(0, 0);
    for (const char* name : {"file0.bin", "file3.bin", "file7.bin"}) {
        std::string path = std::string("C:\\") + name;
        ASSERT_TRUE(DeleteFileW(std::u16string(path.begin(), path.end()).c_str())) << name;
        files_.erase(name);
    }
    ASSERT_TRUE(WriteNewFile("added.bin", RandomBytes(150000, 21)));
    ASSERT_TRUE(WriteNewFile("file1.bin", RandomBytes(5000, 22)));  // rewritten shorter
    ASSERT_TRUE(OverwriteMachineFile("file5.bin", 8192, RandomBytes(10000, 23)));
    WaitForSyncStartedAfter(MachineNowSec());
    ServiceShutdown(false, nullptr);

    ExpectImageHoldsTheFiles();
    const std::vector<std::string> names = road::RootNames(ServerImage());
    for (const char* name : {"file0.bin", "file3.bin", "file7.bin"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    }
    // Nothing was written since that sync's snapshot but by the system itself,
    // which changes no names: the volume lists the same.
    EXPECT_EQ(names, road::RootNames(CopyOfVolume()));
}

TEST_P(RoadProtection, EveryBlockASyncCarriedEqualsTheVolumeAtItsSnapshot) {
    // Paused while the test writes, so that the first sync carries it all.
    SetPrivate(KVW_CIB_PAUSE, u"Y");
    StartProtection(0, 0);
    ASSERT_TRUE(WriteNewFile("grown.bin", RandomBytes(300000, 31)));
    ASSERT_TRUE(OverwriteMachineFile("file2.bin", 4096, RandomBytes(9000, 32)));
    ASSERT_TRUE(OverwriteMachineFile("file9.bin", 0, RandomBytes(70000, 33)));
    ASSERT_TRUE(DeleteFileW(u"C:\\file6.bin"));
    files_.erase("file6.bin");
    // No more writes by the test: from the next snapshot on the volume holds
    // what that snapshot holds, but for what the system writes itself.
    const UINT64 before = ReadCib().lastsyncsec;
    SetPrivate(KVW_CIB_PAUSE, nullptr);
    WaitForSyncStartedAfter(before);
    ServiceShutdown(false, nullptr);

    // Blocks the system wrote after the last sync's snapshot.
    std::string shown;
    const std::set<UINT64> excluded = road::BlocksWrittenSinceTheLastSnapshot(&shown);

    const std::vector<std::set<UINT64>> streams = road::SyncStreams(testbed_.CommandLog());
    ASSERT_FALSE(streams.empty()) << testbed_.CommandLog();
    EXPECT_GE(streams.front().size(), 300000 / kBlockBytes) << "the first sync carried too little";
    // The last sync whose stream the server took whole made the image's blocks it carried.
    const std::set<UINT64>& carried = streams.back();

    const std::string image = ReadWhole(ServerImage());
    const std::string volume = ReadWhole(CopyOfVolume());
    // The snapshot's own cluster bitmap, as the image holds it ($Bitmap, record 6).
    const std::string bitmap =
        RunShell("ntfscat -i 6 " + ShellQuoted(ServerImage()) + " 2>/dev/null");
    ASSERT_FALSE(bitmap.empty());
    ASSERT_GE(volume.size(), image.size() - kBlockBytes);
    // The file system's clusters: the bitmap's bits past them are padding set
    // to 1, and the last sectors past them (the spare boot sector) belong to
    // no cluster, so no backup reads them. Every used cluster holds the
    // snapshot's content; a block the sync carried holds zeros in its free
    // clusters (only used ones are read).
    const road::ImageClusters clusters(image, bitmap);
    size_t compared = 0;
    const std::vector<std::string> differing =
        road::DifferingClusters(image, volume, clusters, carried, excluded, &compared);
    road::ExpectNoClusterDiffers(differing, shown);
    EXPECT_GE(compared, carried.size() * 16);
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(BothModes, RoadProtection, ::testing::Values(1, 0));
INSTANTIATE_TEST_SUITE_P(BothModes, RoadScripts, ::testing::Values(1, 0));
INSTANTIATE_TEST_SUITE_P(IdentityMode, ScriptOnStop, ::testing::Values(1));

}  // namespace
}  // namespace kvws
