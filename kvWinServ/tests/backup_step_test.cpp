// tBSI's block loop: what a backup sends of a snapshot volume and of a raw
// volume (in 512-byte units of a disk with 4 KiB sectors), its progress rows,
// the retries of a block, and its end. The filter, the probe, the snapshot
// library and the remote side are recording stand-ins; the snapshot device and
// the drive are real files.
#include "backup_run.h"
#include "block_samples.h"
#include "service_globals.h"
#include "snapshot_fakes.h"
#include "snapshot_set.h"
#include "worker_fakes.h"
#include "worker_work.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <win32/windows.h>
#include <win32/wtext.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvws {
namespace {

using Calls = std::vector<std::string>;

size_t Count(const Calls& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

size_t ThreadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The blocks sent, in the order they went.
std::vector<UINT64> BlocksSent(const Calls& calls) {
    std::vector<UINT64> blocks;
    for (const std::string& call : calls) {
        if (call.rfind("block ", 0) == 0) {
            blocks.push_back(std::stoull(call.substr(6)));
        }
    }
    return blocks;
}

class BackupSteps : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kvws-bsi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/snap1") << "snapshot";
        ClearGlobals();
        fakes::ResetWorld();
        fakes::ResetRemote();
        fakes::TheWorld().snapPrefix = std::u16string(dir_.begin(), dir_.end()) + u"/snap";
        fakes::TheWorld().bitmapBits = 4096;
        worker_ = BackupWorker{};
        worker_.bsi.state = ZQSDB_STATEBSI_INPROG;
        worker_.config.compress = 6;
    }
    void TearDown() override {
        DWORD secondary = 0;
        ReleaseSnap(&secondary, kReleaseOneTime);
        std::filesystem::remove_all(dir_);
    }

    TocVolume& AddVolume(TocDisk& disk, const char16_t* name) {
        TocVolume& v = disk.Volumes[disk.VolumeCount++];
        KvWcsCopy(v.Name, KV_TOC_TEXT_UNITS, name);
        return v;
    }

    // Disk 0: boot records and C: (200 blocks, snapshot); used blocks 3, 5, 130.
    void SnapshotDisk() {
        TocDisk& disk = Globals().toc.Disks[0];
        Globals().toc.DiskCount = 1;
        disk.Selected = 1;
        disk.SectorSize = 512;
        AddVolume(disk, u"c0mbrec.img");
        TocVolume& c = AddVolume(disk, u"c0p1.vol");
        c.DriveLetter = u'C';
        c.FSID = 7;
        c.ClusterSize = 4096;
        c.TotalClusters = 4096;
        c.Blocks64K = 200;
        c.NSect = 200 * 128;
        fakes::TheRemote().usedBlocks = {3, 5, 130};
        bool prePost = false;
        DWORD secondary = 0;
        ASSERT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), 0u);
    }

    // Disk 0 of 4 KiB sectors: a volume without a letter at sector 256 of 1,000 sectors.
    void RawDisk(UINT64 blocks) {
        std::ofstream(dir_ + "/drive0") << "drive";
        TocDisk& disk = Globals().toc.Disks[0];
        Globals().toc.DiskCount = 1;
        disk.Selected = 1;
        disk.SectorSize = 4096;
        disk.WinDiskNo = 0;
        TocVolume& v = AddVolume(disk, u"c0p1.raw");
        v.Lba = 256;
        v.NSect = blocks * 16;
        v.Blocks64K = blocks;
        bool prePost = false;
        DWORD secondary = 0;
        ASSERT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), 0u);  // a set without volumes
    }

    // Wakes tBSI until the backup ended.
    void RunBackup() {
        for (int i = 0; i < 10000 && worker_.bsi.state == ZQSDB_STATEBSI_INPROG; ++i) {
            RunBackupStep(worker_);
        }
    }
    const Calls& Sent() const { return fakes::TheRemote().sent; }

    std::string dir_;
    BackupWorker worker_{};
};

TEST_F(BackupSteps, ASnapshotVolumeSendsItsUsedBlocksOnly) {
    SnapshotDisk();
    worker_.totalSectors = CountBsiSectors();
    EXPECT_EQ(worker_.totalSectors, 100u * 4096 / 512);  // the stand-in's used clusters
    RunBackup();
    EXPECT_EQ(Sent(),
              (Calls{"head c0p1.vol 0", "block 3", "block 5", "block 130", "end", "live bsien"}));
    EXPECT_EQ(fakes::TheRemote().headUnits, 200u * 128);
    EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED);
    EXPECT_EQ(worker_.doneSectors, 3u * 16 * 4096 / 512);
}

// The drive is the machine's \\.\PhysicalDrive0: a disk of 4 KiB sectors.
class RawBackupSteps : public BackupSteps {
protected:
    static kv::testing::MachineOptions Options() {
        kv::testing::MachineOptions options;
        options.extraIni = "[disk0]\nimage=disks/raw.img\nsector_size=4096\n";
        return options;
    }
    void SetUp() override {
        const std::string image = machine_.Root() + "/disks/raw.img";
        std::filesystem::create_directories(machine_.Root() + "/disks");
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 8 << 20);
        machine_.KillHost();
        ASSERT_TRUE(machine_.StartHost());  // the host reads its disks when it starts
        HANDLE drive =
            CreateFileW(u"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            GTEST_SKIP() << "the machine host serves no disk drives yet";
        }
        CloseHandle(drive);
        BackupSteps::SetUp();
    }
    kv::testing::TestMachine machine_{Options()};
};

TEST_F(RawBackupSteps, ARawVolumeOfA4KSectorDiskIsReadWholeIn512ByteUnits) {
    RawDisk(3);
    RunBackup();
    ASSERT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED)
        << worker_.bsi.errcode1 << "/" << worker_.bsi.errcode2;
    // Sector 256 of 4 KiB is unit 2048; 48 sectors are 384 units.
    EXPECT_EQ(fakes::TheRemote().headUnits, 384u);
    // Each block read once (by the reader threads, in any order), then sent in order.
    Calls reads = fakes::TheRemote().rawReads;
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (Calls{"2048 384 0", "2048 384 1", "2048 384 2"}));
    EXPECT_EQ(Sent(),
              (Calls{"head c0p1.raw 0", "block 0", "block 1", "block 2", "end", "live bsien"}));
    EXPECT_EQ(worker_.doneSectors, 3u * 128);
}

// A stream that broke is cut, never ended, and the volume goes again from its
// first block in a new stream, its sectors counted anew; ten broken streams of
// a volume give the backup up.
struct StreamBreakCase {
    const char* name;
    const char* failing;  // the call that fails
    DWORD code;
    int times;  // 0: every time
    bool completes;
    DWORD errcode2;  // of a backup given up
};

const StreamBreakCase kStreamBreakCases[] = {
    {"a block once", "block 5", 17041, 1, true, 0},
    {"the end block once", "end", 17040, 1, true, 0},
    {"a block every time", "block 5", 17041, 0, false, KVWERR_BSI_NET_WRITEPART},
    {"the end block every time", "end", 17040, 0, false, 17040},
};

TEST_F(BackupSteps, ABrokenStreamIsCutAndItsVolumeSentAgainFromItsFirstBlockOnReconnect) {
    for (const StreamBreakCase& c : kStreamBreakCases) {
        SCOPED_TRACE(c.name);
        SnapshotDisk();
        worker_.totalSectors = CountBsiSectors();
        fakes::TheRemote().failing[c.failing] = c.code;
        if (c.times != 0) {
            fakes::TheRemote().failingTimes[c.failing] = c.times;
        }
        RunBackup();
        const Calls& sent = Sent();
        const bool endFails = std::string(c.failing) == "end";
        const size_t streams = c.completes ? 1u + c.times : 10u;
        EXPECT_EQ(Count(sent, "end"), endFails ? streams : c.completes ? 1u : 0u);
        EXPECT_EQ(Count(sent, "head c0p1.vol 0"), streams);
        EXPECT_EQ(Count(sent, "block 3"), streams);  // each stream from the first block
        if (c.completes) {
            EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED);
            const Calls last(sent.end() - 6, sent.end());
            EXPECT_EQ(last, (Calls{"head c0p1.vol 0", "block 3", "block 5", "block 130", "end",
                                   "live bsien"}));
            EXPECT_EQ(Count(sent, "live bsifl"), 0u);
            EXPECT_EQ(worker_.doneSectors, 3u * 16 * 4096 / 512);  // each block counted once
        } else {
            EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_ERROR);
            EXPECT_EQ(worker_.bsi.errcode1, KVWERR_INPROG_BSI_NET);
            EXPECT_EQ(static_cast<DWORD>(worker_.bsi.errcode2), c.errcode2);
            EXPECT_EQ(Count(sent, "live bsifl"), 1u);
            EXPECT_EQ(Count(sent, "live bsien"), 0u);
        }
        // A broken stream is cut; only a stream whose every block went is ended.
        EXPECT_EQ(Count(sent, "cut"), endFails ? 0u : c.completes ? streams - 1 : streams);
        TearDown();
        SetUp();
    }
}

// Once a volume's stream broke, each failed re-open is one of the volume's ten
// tries: a break and three failed re-opens still back the volume up; a break
// and re-opens that keep failing give the backup up at the tenth try.
TEST_F(BackupSteps, ReconnectAfterABreakCountsFailedReopensAgainstTheVolumesTenTries) {
    struct Case {
        const char* name;
        int headFailures;  // after the first stream; 0: every time
        bool completes;
    };
    const Case cases[] = {
        {"three failed re-opens", 3, true},
        {"re-opens that keep failing", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotDisk();
        worker_.totalSectors = CountBsiSectors();
        fakes::Remote& remote = fakes::TheRemote();
        remote.failing["block 5"] = 17041;
        remote.failingTimes["block 5"] = 1;
        remote.failing["head c0p1.vol 0"] = 17040;
        remote.passingFirst["head c0p1.vol 0"] = 1;
        if (c.headFailures != 0) {
            remote.failingTimes["head c0p1.vol 0"] = c.headFailures;
        }
        RunBackup();
        const Calls& sent = Sent();
        // The stream that broke, the failed re-opens, and the one that went through.
        EXPECT_EQ(Count(sent, "head c0p1.vol 0"), c.completes ? 1u + 3u + 1u : 1u + 9u);
        EXPECT_EQ(Count(sent, "cut"), 1u);
        if (c.completes) {
            EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED)
                << worker_.bsi.errcode1 << "/" << worker_.bsi.errcode2;
            EXPECT_EQ(Count(sent, "end"), 1u);
            EXPECT_EQ(Count(sent, "live bsien"), 1u);
        } else {
            EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_ERROR);
            EXPECT_EQ(worker_.bsi.errcode1, KVWERR_INPROG_BSI_NET);
            EXPECT_EQ(static_cast<DWORD>(worker_.bsi.errcode2), KVWERR_BSI_NET_WRITEPART);
            EXPECT_EQ(Count(sent, "live bsifl"), 1u);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(BackupSteps, ProgressRowsFollowEvery1001stBlock) {
    SnapshotDisk();
    std::set<UINT64>& used = fakes::TheRemote().usedBlocks;
    used.clear();
    Globals().toc.Disks[0].Volumes[1].Blocks64K = 2100;
    fakes::TheWorld().bitmapBits = 4096;
    for (UINT64 b = 0; b < 2100; ++b) {
        used.insert(b);
    }
    worker_.totalSectors = 2100 * 128;
    while (worker_.blocksSent < 1001 && worker_.bsi.state == ZQSDB_STATEBSI_INPROG) {
        RunBackupStep(worker_);
    }
    EXPECT_EQ(worker_.bsi.bytes, 1001u * 16 * 4096 / 512);
    RunBackupStep(worker_);
    EXPECT_EQ(worker_.bsi.bytes, 1001u * 16 * 4096 / 512);  // not again before 2002
}

// Disk 0: C: of 200 blocks, two of every three used (random, text-like and zero
// data by turns), compressed ahead of the sender on the machine's cores.
TEST_F(BackupSteps, EveryUsedBlockGoesOutInOrderAsCompress2MakesIt) {
    for (int level : {6, -1, 0, 9}) {
        SnapshotDisk();
        std::set<UINT64>& used = fakes::TheRemote().usedBlocks;
        used.clear();
        for (UINT64 b = 0; b < 200; ++b) {
            if (b % 3 != 1) {
                used.insert(b);
            }
        }
        fakes::TheRemote().badReads = {8};  // zeros taken for a sector of a used block
        worker_.config.compress = level;
        RunBackup();
        EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED) << level;
        EXPECT_EQ(BlocksSent(Sent()), std::vector<UINT64>(used.begin(), used.end())) << level;
        for (UINT64 b : used) {
            ASSERT_EQ(fakes::TheRemote().blockBytes[b],
                      samples::Compress2(fakes::UsedBlockData(b), level))
                << "level " << level << " block " << b;
        }
        EXPECT_EQ(worker_.doneSectors, used.size() * 16 * 4096 / 512) << level;
        EXPECT_EQ(worker_.state.readerr, 1u) << level;
        EXPECT_EQ(worker_.readAhead.pipeline, nullptr) << level;  // ended with the backup
        TearDown();
        SetUp();
    }
}

TEST_F(BackupSteps, AFailedReadFailsTheBackupWhenItsBlockIsDue) {
    SnapshotDisk();
    std::set<UINT64>& used = fakes::TheRemote().usedBlocks;
    for (UINT64 b = 0; b < 200; ++b) {
        used.insert(b);
    }
    fakes::TheRemote().failingReads[8] = 31;
    RunBackup();
    EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(worker_.bsi.errcode1, KVWERR_INPROG_BSI_DISK);
    EXPECT_EQ(worker_.bsi.errcode2, 31);
    EXPECT_EQ(BlocksSent(Sent()), (std::vector<UINT64>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(worker_.block, 8u);
    EXPECT_EQ(worker_.doneSectors, 8u * 16 * 4096 / 512);  // the blocks sent, no more
    EXPECT_EQ(Count(Sent(), "live bsifl"), 1u);
}

TEST_F(BackupSteps, ABlockThatDoesNotCompressFailsTheBackupBeforeItIsSent) {
    SnapshotDisk();
    worker_.config.compress = 42;  // a level zlib refuses
    RunBackup();
    EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(worker_.bsi.errcode1, KVWERR_INPROG_BSI_MEM);
    EXPECT_EQ(worker_.bsi.errcode2, Z_STREAM_ERROR);
    EXPECT_EQ(worker_.block, 3u);
    EXPECT_TRUE(BlocksSent(Sent()).empty());
    EXPECT_EQ(Count(Sent(), "live bsifl"), 1u);
}

TEST_F(BackupSteps, AStopInTheMiddleDropsWhatWasReadAheadAndEndsTheCompressors) {
    const size_t threadsBefore = ThreadsOfThisProcess();
    SnapshotDisk();
    std::set<UINT64>& used = fakes::TheRemote().usedBlocks;
    for (UINT64 b = 0; b < 200; ++b) {
        used.insert(b);
    }
    worker_.config.compress = 9;
    for (int step = 0; step < 11; ++step) {
        RunBackupStep(worker_);  // the boot records' entry, then a block per step
    }
    ASSERT_EQ(BlocksSent(Sent()).size(), 10u);
    BreakBackupForExit(worker_);
    EXPECT_EQ(worker_.readAhead.pipeline, nullptr);
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
    EXPECT_EQ(BlocksSent(Sent()).size(), 10u);
    EXPECT_EQ(Count(Sent(), "live bsifl"), 1u);
}

TEST_F(BackupSteps, ACancelTellsTheServerAndEndsCompletedAsCancelled) {
    SnapshotDisk();
    RunBackupStep(worker_);  // the boot records' entry is passed over
    RunBackupStep(worker_);  // C: opens and its first used block goes
    ASSERT_EQ(Count(Sent(), "block 3"), 1u);
    CancelBackup(worker_);
    EXPECT_EQ(worker_.bsi.state, ZQSDB_STATEBSI_COMPLETED);
    EXPECT_EQ(worker_.bsi.bsitype, ZQSDB_STATEBSITYPE_CANCEL);
    EXPECT_EQ(Count(Sent(), "live bsifl"), 1u);
    // The stream is cut, not ended: the server keeps no half image as whole.
    EXPECT_EQ(Count(Sent(), "cut"), 1u);
    EXPECT_EQ(Count(Sent(), "end"), 0u);
}

}  // namespace
}  // namespace kvws
