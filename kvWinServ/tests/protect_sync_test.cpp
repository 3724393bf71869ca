// The sync loop of tCIB: which blocks a sync sends, how it ends, and what each
// failure leaves in the cib row and tells the filter. The filter, the probe's
// reads, the snapshot library and the remote side are recording stand-ins; the
// snapshot device is a real file.
#include "block_samples.h"
#include "full_sync.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_fakes.h"
#include "worker_fakes.h"
#include "worker_work.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <win32/wtext.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

using Calls = std::vector<std::string>;

bool Has(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The lines the service log mirrors into the event log.
std::vector<std::u16string>& MirroredLines() {
    static std::vector<std::u16string> lines;
    return lines;
}

void RecordMirroredLine(HANDLE, const WCHAR* message) {
    MirroredLines().push_back(message);
}

// Disk 0 (selected): boot records and C: of 200 blocks, whose map copy covers
// 128 of them.
class ProtectSync : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvws-sync-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/snap1") << "snapshot";
        ClearGlobals();
        ResetStandIns();

        ServiceGlobals& g = Globals();
        g.toc.DiskCount = 1;
        TocDisk& disk = g.toc.Disks[0];
        disk.Selected = 1;
        disk.SectorSize = 512;
        disk.VolumeCount = 2;
        KvWcsCopy(disk.Volumes[0].Name, KV_TOC_TEXT_UNITS, u"c0mbrec.img");
        TocVolume& c = disk.Volumes[1];
        KvWcsCopy(c.Name, KV_TOC_TEXT_UNITS, u"c0p1.vol");
        c.DriveLetter = u'C';
        c.FSID = 7;
        c.ClusterSize = 4096;
        c.TotalClusters = 4096;
        c.Blocks64K = 200;
        c.NSect = 200 * 128;
        c.MapFileOffset = 1 << 20;  // where the stand-in finds the map file

        worker_ = ProtectWorker{};
        worker_.cib.state = ZQSDB_STATECIB_ACT;
        worker_.config.syncint = 1;
        worker_.config.mapsaveint = 100000;
        worker_.config.compress = 6;
        worker_.lastMapSave = ZQSDB_FTasSec(nullptr, nullptr);
        worker_.lastSyncEnd = 0;  // a sync is due
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The filter, the snapshot and the remote side as every case starts with them.
    void ResetStandIns() {
        fakes::ResetWorld();
        fakes::ResetRemote();
        fakes::World& world = fakes::TheWorld();
        world.snapPrefix = std::u16string(dir_.begin(), dir_.end()) + u"/snap";
        world.bitmapBits = 4096;
        world.changeMap[0] = 0x08;                         // block 3
        world.changeMap[1] = 0x04;                         // block 10
        fakes::TheRemote().usedBlocks = {3, 5, 130, 150};  // 5: used, not changed
    }

    // Wakes tCIB until the sync it starts has ended.
    void RunSync() {
        RunProtectionWork(worker_);
        for (int i = 0; i < 1000 && worker_.cib.state == ZQSDB_STATECIB_INPROG; ++i) {
            RunProtectionWork(worker_);
        }
    }
    const Calls& Sent() const { return fakes::TheRemote().sent; }
    const Calls& FilterCalls() const { return fakes::TheWorld().filterCalls; }

    std::string dir_;
    ProtectWorker worker_{};
};

TEST_F(ProtectSync, SendsTheChangedUsedBlocksAndThoseThePastTheMapHolds) {
    RunSync();
    EXPECT_EQ(Sent(), (Calls{"live check", "live cibst", "head c0p1.vol 1", "block 3", "block 130",
                             "block 150", "end", "live ciben"}));
    EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(worker_.cib.errcode1, 0u);
    EXPECT_TRUE(Has(FilterCalls(), "cancel C"));  // sent: the split map is cleared
    EXPECT_FALSE(Has(FilterCalls(), "rollback C"));
    const UINT32 volumeCount = Globals().vss.VolumeCount;  // a packed field: read by value
    EXPECT_EQ(volumeCount, 0u);
}

TEST_F(ProtectSync, AVolumeOwedAFullSyncSendsEveryUsedBlockUntilASyncEndsWell) {
    fakes::TheRemote().winserv.insert(u"KVW_CIB_FULLSYNC_C");
    fakes::TheRemote().failing["block 150"] = 17002;  // the first full sync is cut short
    RunSync();
    EXPECT_TRUE(Has(Sent(), "block 5"));
    EXPECT_EQ(worker_.cib.errcode1, KVWERR_SOFT_CIB_NET);
    EXPECT_EQ(fakes::TheRemote().winserv.count(u"KVW_CIB_FULLSYNC_C"), 1u);

    fakes::ResetRemote();
    fakes::TheRemote().usedBlocks = {3, 5, 130, 150};
    fakes::TheRemote().winserv.insert(u"KVW_CIB_FULLSYNC_C");
    worker_.lastSyncEnd = 0;
    RunSync();
    EXPECT_EQ(Sent(), (Calls{"live check", "live cibst", "head c0p1.vol 1", "block 3", "block 5",
                             "block 130", "block 150", "end", "live ciben"}));
    EXPECT_TRUE(fakes::TheRemote().winserv.empty());

    // Paid: the next sync sends the changed blocks only.
    fakes::ResetRemote();
    fakes::TheRemote().usedBlocks = {3, 5, 130, 150};
    worker_.lastSyncEnd = 0;
    RunSync();
    EXPECT_FALSE(Has(Sent(), "block 5"));
    EXPECT_TRUE(Has(Sent(), "block 3"));
}

// A full-sync debt whose write to table winserv fails (the start-up's, after a
// power cut) is not lost: the next map save writes it again, and a sync before
// that, or with the table never written, sends every used block all the same.
TEST_F(ProtectSync, UncleanResyncDebtWhoseWriteFailedIsWrittenAgainAndPaidMeanwhile) {
    fakes::TheRemote().winservWritesFailing = 1;
    OweFullSync(u'C');
    ASSERT_EQ(fakes::TheRemote().winserv.count(u"KVW_CIB_FULLSYNC_C"), 0u);
    worker_.lastSyncEnd = ZQSDB_FTasSec(nullptr, nullptr);  // no sync due
    worker_.lastMapSave = 0;                                // a map save due
    RunProtectionWork(worker_);
    EXPECT_EQ(FilterCalls(), (Calls{"save C"}));
    EXPECT_EQ(fakes::TheRemote().winserv.count(u"KVW_CIB_FULLSYNC_C"), 1u);

    // Never written: this run's next sync is the full one, and pays the debt.
    fakes::ResetRemote();
    fakes::TheRemote().usedBlocks = {3, 5, 130, 150};
    fakes::TheRemote().winservWritesFailing = 1000;
    OweFullSync(u'C');
    worker_.lastSyncEnd = 0;
    RunSync();
    EXPECT_EQ(Sent(), (Calls{"live check", "live cibst", "head c0p1.vol 1", "block 3", "block 5",
                             "block 130", "block 150", "end", "live ciben"}));
    fakes::ResetRemote();
    fakes::TheRemote().usedBlocks = {3, 5, 130, 150};
    worker_.lastSyncEnd = 0;
    RunSync();
    EXPECT_FALSE(Has(Sent(), "block 5"));
}

// Protection resumed after a restart with a sync interval, map-save interval,
// pace or compression level that cannot work: the value is logged, and the
// default takes its place, so that the wakes bring no more map saves and syncs
// than the default's in the time they took (none, unless they took a minute),
// the thread waits between two blocks no longer than the default's, and a
// sync compresses its blocks and runs to its end.
TEST_F(ProtectSync, BadOptionAtTheResumeOfProtectionTakesTheDefault) {
    struct Case {
        const char* column;
        const char* stored;  // an SQL literal
        const char* logged;
    } cases[] = {
        {"mapsaveint", "'abc'", "abc"}, {"mapsaveint", "0", "0"},
        {"mapsaveint", "-1", "-1"},     {"mapsaveint", "99999999999", "99999999999"},
        {"syncint", "'abc'", "abc"},    {"syncint", "0", "0"},
        {"syncint", "-1", "-1"},        {"syncint", "'1.5'", "1.5"},
        {"syncdelay", "-1", "-1"},      {"syncdelay", "60001", "60001"},
        {"syncdelay", "'abc'", "abc"},  {"compress", "99", "99"},
        {"compress", "-2", "-2"},       {"compress", "'abc'", "abc"},
    };
    MirroredLines().clear();
    SetLogHooks({nullptr, RecordMirroredLine});
    SetLogMirror(true, reinterpret_cast<HANDLE>(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.stored);
        const std::string file = dir_ + "/KVAgent-" + c.column + std::to_string(&c - cases) + ".db";
        ASSERT_EQ(ZQSDB_openDB(std::u16string(file.begin(), file.end()).c_str(), &Globals().db),
                  0u);
        const std::string sql = std::string("UPDATE option SET ") + c.column + " = " + c.stored;
        ASSERT_EQ(sqlite3_exec(Globals().db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        ResetStandIns();
        worker_ = ProtectWorker{};
        worker_.cib.state = ZQSDB_STATECIB_ACT;
        ASSERT_TRUE(ResumeProtection(worker_));
        const std::string logged =
            std::string("tCIB: GetConfig_BadOption - ") + c.column + ": " + c.logged;
        EXPECT_EQ(std::count(MirroredLines().begin(), MirroredLines().end(),
                             std::u16string(logged.begin(), logged.end())),
                  1);
        EXPECT_EQ(worker_.config.mapsaveint, 60u);
        EXPECT_EQ(worker_.config.syncint, 10u);
        EXPECT_EQ(worker_.config.syncdelay, 0u);
        EXPECT_EQ(worker_.config.compress, -1);

        // As the thread resumes: both times now, then its wakes.
        const ULONGLONG start = ZQSDB_FTasSec(nullptr, nullptr);
        worker_.lastMapSave = worker_.lastSyncEnd = start;
        for (int wake = 0; wake < 100; ++wake) {
            RunProtectionWork(worker_);
        }
        const ULONGLONG took = ZQSDB_FTasSec(nullptr, nullptr) - start;
        const auto saves = std::count(FilterCalls().begin(), FilterCalls().end(), "save C");
        const auto syncs = std::count(Sent().begin(), Sent().end(), "live check");
        EXPECT_LE(saves, static_cast<std::ptrdiff_t>(took / 60));
        EXPECT_LE(syncs, static_cast<std::ptrdiff_t>(took / 600));

        // A sync due: its blocks are compressed and sent, and it ends well.
        worker_.lastSyncEnd = 0;
        RunSync();
        EXPECT_TRUE(Has(Sent(), "block 3"));
        EXPECT_TRUE(Has(Sent(), "live ciben"));
        EXPECT_EQ(worker_.cib.errcode1, 0u);
        ZQSDB_closeDB(&Globals().db);
    }
    ResetLog();
    SetLogHooks({nullptr, nullptr});
}

TEST_F(ProtectSync, EachFailureEndsTheSyncWithItsCodesAndMergesTheSplitBack) {
    struct Case {
        const char* failing;
        DWORD code;
        DWORD errcode1;
        DWORD errcode2;
    } cases[] = {
        {"live check", 17030, KVWERR_SOFT_CIB_NET, KVWERR_SOFT_CIB_NET},
        {"live cibst", 17030, KVWERR_SOFT_CIB_NET, KVWERR_SOFT_CIB_NET},
        {"head c0p1.vol 1", 17040, KVWERR_SOFT_CIB_NET, 17040},
        {"block 130", 17041, KVWERR_SOFT_CIB_NET, 17041},
        {"end", 17043, KVWERR_SOFT_CIB_NET, 17043},
        {"live ciben", 17030, KVWERR_END_CIB_COMPLETE, 17030},
    };
    for (const Case& c : cases) {
        SetUp();
        fakes::TheRemote().failing[c.failing] = c.code;
        RunSync();
        EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_ACT) << c.failing;
        EXPECT_EQ(worker_.cib.errcode1, c.errcode1) << c.failing;
        EXPECT_EQ(static_cast<DWORD>(worker_.cib.errcode2), c.errcode2) << c.failing;
        if (std::string(c.failing) != "live check") {
            EXPECT_TRUE(Has(FilterCalls(), "rollback C")) << c.failing;
            EXPECT_FALSE(Has(FilterCalls(), "cancel C")) << c.failing;
        }
        EXPECT_FALSE(Has(Sent(), "live cibfl")) << c.failing;
        const UINT32 volumeCount = Globals().vss.VolumeCount;
        EXPECT_EQ(volumeCount, 0u) << c.failing;
        TearDown();
    }
}

TEST_F(ProtectSync, TheBlocksGoOutAsCompress2MakesThemAndAFailedReadEndsTheSyncAtItsBlock) {
    RunSync();
    for (UINT64 b : {3, 130, 150}) {
        EXPECT_EQ(fakes::TheRemote().blockBytes[b], samples::Compress2(fakes::UsedBlockData(b), 6))
            << b;
    }
    TearDown();
    SetUp();
    fakes::TheRemote().failingReads[150] = 31;
    RunSync();
    EXPECT_EQ(worker_.cib.errcode1, KVWERR_SOFT_CIB_DISK);
    EXPECT_EQ(worker_.cib.errcode2, 31);
    EXPECT_TRUE(Has(Sent(), "block 130"));
    EXPECT_FALSE(Has(Sent(), "block 150"));
    EXPECT_TRUE(Has(FilterCalls(), "rollback C"));
    EXPECT_EQ(worker_.readAhead.pipeline, nullptr);
}

TEST_F(ProtectSync, ACompressionFailureSendsNothing) {
    worker_.config.compress = 42;
    RunSync();
    EXPECT_EQ(worker_.cib.errcode1, KVWERR_SOFT_CIB_MEM);
    EXPECT_EQ(worker_.cib.errcode2, Z_STREAM_ERROR);
    for (const std::string& call : Sent()) {
        EXPECT_NE(call.rfind("block ", 0), 0u) << call;
    }
    EXPECT_TRUE(Has(FilterCalls(), "rollback C"));
}

TEST_F(ProtectSync, AFailedMapSaveIsRecordedButTheSyncGoesOnToItsEnd) {
    worker_.config.mapsaveint = 0;  // every wake saves
    fakes::TheWorld().mapSaveResult = 20007;
    RunSync();
    EXPECT_TRUE(Has(Sent(), "block 150"));
    EXPECT_TRUE(Has(Sent(), "live ciben"));
    EXPECT_TRUE(Has(FilterCalls(), "cancel C"));
    EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_ACT);
}

// The row keeps a failed save's code only until the next sync's start or end:
// each failed save is logged, and so mirrored into the event log, every time.
TEST_F(ProtectSync, EveryFailedMapSaveIsLoggedWithItsCodesNameAndMirrored) {
    MirroredLines().clear();
    SetLogHooks({nullptr, RecordMirroredLine});
    SetLogMirror(true, reinterpret_cast<HANDLE>(1));
    fakes::TheWorld().mapSaveResult = 20007;
    fakes::TheRemote().winserv.insert(KVW_CIB_PAUSE);  // no sync: only the saves
    const std::u16string line = u"tCIB: MapSave - KVWERR_SOFT_CIB_SAVEMAP 20007";
    for (size_t save = 1; save <= 3; ++save) {
        worker_.lastMapSave = 0;
        RunProtectionWork(worker_);
        EXPECT_EQ(std::count(MirroredLines().begin(), MirroredLines().end(), line),
                  static_cast<std::ptrdiff_t>(save));
        EXPECT_EQ(worker_.cib.errcode1, KVWERR_SOFT_CIB_SAVEMAP);
        EXPECT_EQ(worker_.cib.errcode2, 20007);
    }
    // A save that works logs nothing of the kind.
    fakes::TheWorld().mapSaveResult = 0;
    worker_.lastMapSave = 0;
    RunProtectionWork(worker_);
    EXPECT_EQ(std::count(MirroredLines().begin(), MirroredLines().end(), line), 3);
    ResetLog();
    SetLogHooks({nullptr, nullptr});
}

TEST_F(ProtectSync, APauseStartsNoSyncButTheMapsAreStillSaved) {
    fakes::TheRemote().winserv.insert(KVW_CIB_PAUSE);
    worker_.lastMapSave = 0;
    RunProtectionWork(worker_);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(FilterCalls(), (Calls{"save C"}));
    EXPECT_NE(worker_.lastSyncEnd, 0u);
    EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_ACT);
}

TEST_F(ProtectSync, AScriptRequestWithoutAScriptIsConsumedAndTheSyncEndsWithCiben) {
    // No presync.cmd: the request goes, no script runs, the plain word is sent.
    fakes::TheRemote().winserv.insert(KVW_VSS_PREPOST);
    RunSync();
    EXPECT_TRUE(fakes::TheRemote().winserv.empty());
    EXPECT_TRUE(Has(Sent(), "live ciben"));
    EXPECT_FALSE(Has(Sent(), "mkimg prepost.flag"));
}

TEST_F(ProtectSync, ACancelDuringASyncMergesTheSplitBackAndTellsTheServer) {
    RunProtectionWork(worker_);  // starts the sync and sends its first block
    ASSERT_EQ(worker_.cib.state, ZQSDB_STATECIB_INPROG);
    CancelProtection(worker_);
    EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_COMPLETED);
    EXPECT_TRUE(Has(Sent(), "live cibfl"));
    EXPECT_TRUE(Has(FilterCalls(), "rollback C"));
    EXPECT_FALSE(Has(Sent(), "live ciben"));
}

TEST_F(ProtectSync, ACancelOrAStopWhileASyncStreamsCutsItsStream) {
    for (bool cancel : {true, false}) {
        SetUp();
        RunProtectionWork(worker_);  // starts the sync; the boot records' entry is passed over
        RunProtectionWork(worker_);  // C: opens its stream and sends block 3
        ASSERT_TRUE(Has(Sent(), "block 3"));
        if (cancel) {
            CancelProtection(worker_);
        } else {
            BreakSyncForExit(worker_);
        }
        // Cut, not ended: the server keeps the image as it was.
        EXPECT_TRUE(Has(Sent(), "cut")) << cancel;
        EXPECT_FALSE(Has(Sent(), "end")) << cancel;
        TearDown();
    }
    EXPECT_FALSE(Has(Sent(), "end"));
}

TEST_F(ProtectSync, AStopDuringASyncMergesTheSplitBack) {
    RunProtectionWork(worker_);
    ASSERT_EQ(worker_.cib.state, ZQSDB_STATECIB_INPROG);
    BreakSyncForExit(worker_);
    EXPECT_TRUE(Has(FilterCalls(), "rollback C"));
    EXPECT_FALSE(Has(Sent(), "live cibfl"));
    const UINT32 volumeCount = Globals().vss.VolumeCount;
    EXPECT_EQ(volumeCount, 0u);
}

// The row's last-sync time is the time the sync started (the agent shows it as
// the point the server's image stands for), kept when the sync ends.
TEST_F(ProtectSync, ASyncTakesItsLastSyncTimeAtItsStartAndKeepsItAtItsEnd) {
    worker_.cib.lastsyncsec = 0;
    worker_.cib.lastsync[0] = 0;
    const ULONGLONG before = ZQSDB_FTasSec(nullptr, nullptr);
    RunProtectionWork(worker_);  // starts the sync
    const ULONGLONG after = ZQSDB_FTasSec(nullptr, nullptr);
    ASSERT_EQ(worker_.cib.state, ZQSDB_STATECIB_INPROG);
    EXPECT_GE(worker_.cib.lastsyncsec, before);
    EXPECT_LE(worker_.cib.lastsyncsec, after);
    EXPECT_NE(worker_.cib.lastsync[0], 0) << "the start's time as text";

    // Marked an hour back while the sync runs: its end leaves the mark, so
    // nothing at the end wrote the time again.
    worker_.cib.lastsyncsec -= 3600;
    const ULONGLONG marked = worker_.cib.lastsyncsec;
    const std::u16string markedText = worker_.cib.lastsync;
    RunSync();
    EXPECT_EQ(worker_.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(worker_.cib.errcode1, 0u);
    EXPECT_TRUE(Has(Sent(), "live ciben"));
    EXPECT_EQ(worker_.cib.lastsyncsec, marked);
    EXPECT_EQ(std::u16string(worker_.cib.lastsync), markedText);
}

}  // namespace
}  // namespace kvws
