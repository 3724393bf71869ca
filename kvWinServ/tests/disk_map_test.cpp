// The change-map files at a protection backup's start and at the service's
// start, and the periodic saves, with recording stand-ins for the filter and
// the probe's file extents.
#include "disk_map.h"
#include "full_sync.h"
#include "service_globals.h"
#include "service_log.h"
#include "snapshot_fakes.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kv/win_errors.h>
#include <kvStateDb.h>
#include <win32/wtext.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kvws {
namespace {

using Calls = std::vector<std::string>;

// The lines the service log mirrors into the event log.
std::vector<std::u16string>& MirroredLines() {
    static std::vector<std::u16string> lines;
    return lines;
}

void RecordMirroredLine(HANDLE, const WCHAR* message) {
    MirroredLines().push_back(message);
}

void AddVolume(TocDisk& disk, WCHAR letter, UINT32 fsid) {
    TocVolume& v = disk.Volumes[disk.VolumeCount++];
    std::memset(&v, 0, sizeof v);
    KvWcsCopy(v.Name, KV_TOC_TEXT_UNITS, letter != 0 ? u"c0p.vol" : u"c0mbrec.img");
    v.DriveLetter = letter;
    v.FSID = fsid;
    v.VolNo = disk.VolumeCount - 1;
}

// One selected disk: boot records, C: and E: (NTFS, pinned), F: (FAT32, not pinned).
class DiskMaps : public ::testing::Test {
protected:
    void SetUp() override {
        ClearGlobals();
        fakes::ResetWorld();
        ServiceGlobals& g = Globals();
        g.toc.DiskCount = 1;
        g.toc.Disks[0].Selected = 1;
        AddVolume(g.toc.Disks[0], 0, 0);
        AddVolume(g.toc.Disks[0], u'C', 7);
        AddVolume(g.toc.Disks[0], u'E', 7);
        AddVolume(g.toc.Disks[0], u'F', 0x0C);
    }
    const Calls& FilterCalls() const { return fakes::TheWorld().filterCalls; }
};

TEST_F(DiskMaps, ABackupCreatesPlacesAndTellsTheFilterOfEveryProtectedVolume) {
    bool unclean = true;
    ASSERT_EQ(SetupDiskMap(&unclean, MapSetupMode::kBackup), 0u);
    EXPECT_FALSE(unclean);
    EXPECT_EQ(FilterCalls(),
              (Calls{"create C", "set C", "create E", "set E", "create F", "set F"}));
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].MapFileOffset, 1u << 20);
    EXPECT_NE(Globals().mapFiles[0][1], INVALID_HANDLE_VALUE);  // NTFS: pinned
    EXPECT_EQ(Globals().mapFiles[0][3], INVALID_HANDLE_VALUE);  // FAT: not pinned
}

TEST_F(DiskMaps, AStartUpMergesBackALeftSplitBeforeReadingTheSavedMap) {
    bool unclean = true;
    ASSERT_EQ(SetupDiskMap(&unclean, MapSetupMode::kStartup), 0u);
    EXPECT_FALSE(unclean);
    EXPECT_EQ(FilterCalls(), (Calls{"set C", "rollback C", "read C", "set E", "rollback E",
                                    "read E", "set F", "rollback F", "read F"}));
}

TEST_F(DiskMaps, AFailedMapReadAtStartUpEndsOrGoesOnByTheMapsStatus) {
    struct Case {
        UINT32 status;
        bool queryFails;
        DWORD result;
        bool unclean;
        size_t volumesRead;
    } cases[] = {
        {1, false, 0, true, 3},                     // not a shutdown save: unclean, go on
        {2, false, KVWERR_MAP_SIG_FAIL, false, 1},  // bad signature
        {0, false, 20005, false, 1},                // looks sound, yet unread: the read's code
        {3, false, 20005, false, 1},                // read error: the read's code
        {1, true, 20005, false, 1},                 // no answer: the read's code
    };
    for (const Case& c : cases) {
        SetUp();
        fakes::TheWorld().mapReadFails = true;
        fakes::TheWorld().mapStatus = c.status;
        fakes::TheWorld().mapQueryFails = c.queryFails;
        bool unclean = false;
        EXPECT_EQ(SetupDiskMap(&unclean, MapSetupMode::kStartup), c.result) << c.status;
        EXPECT_EQ(unclean, c.unclean) << c.status;
        size_t reads = 0;
        for (const std::string& call : FilterCalls()) {
            reads += call.rfind("read ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(reads, c.volumesRead) << c.status;
    }
}

// A start-up whose query for where the filter writes C:'s map fails cannot
// tell a boot from a service restart: C:'s unclean map owes the full sync all
// the same. E: and F:, whose filter answers that it kept its place (a restart
// without a reboot, the live map whole), owe none.
TEST_F(DiskMaps, UncleanResyncIsOwedWhenTheQueryForABootFails) {
    char folder[] = "/tmp/kvws-diskmap-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/KVAgent.db";
    ASSERT_EQ(ZQSDB_openDB(std::u16string(file.begin(), file.end()).c_str(), &Globals().db), 0u);
    fakes::World& world = fakes::TheWorld();
    world.filterMapOffset = 1 << 20;
    world.mapQueriesFailing = 1;  // C:'s first query, before its map is placed
    world.mapReadFails = true;
    world.mapStatus = 1;
    bool unclean = false;
    EXPECT_EQ(SetupDiskMap(&unclean, MapSetupMode::kStartup), 0u);
    EXPECT_TRUE(unclean);
    for (const char16_t* name :
         {u"KVW_CIB_FULLSYNC_C", u"KVW_CIB_FULLSYNC_E", u"KVW_CIB_FULLSYNC_F"}) {
        const DWORD expected = name[17] == u'C' ? 0u : ZQSDB_DB_PRIVATE_ABSENT;
        EXPECT_EQ(ZQSDB_getprivate(Globals().db, ZQSDB_TABLE_WINSERV, name, nullptr), expected)
            << static_cast<char>(name[17]);
    }
    ZQSDB_closeDB(&Globals().db);
    std::filesystem::remove_all(folder);
}

// Without a database to write the debts to (every write fails), a boot's
// unclean maps still owe their full syncs to this run's next sync.
TEST_F(DiskMaps, UncleanResyncOwedAtABootIsKeptWhenItsWriteFails) {
    fakes::TheWorld().mapReadFails = true;
    fakes::TheWorld().mapStatus = 1;
    bool unclean = false;
    ASSERT_EQ(SetupDiskMap(&unclean, MapSetupMode::kStartup), 0u);
    EXPECT_TRUE(unclean);
    for (WCHAR letter : {u'C', u'E', u'F'}) {
        EXPECT_TRUE(FullSyncOwed(letter)) << static_cast<char>(letter);
    }
}

TEST_F(DiskMaps, AMapFileTooShortForTheFiltersSaveFailsInBothModes) {
    fakes::TheWorld().mapBytes = 65025;  // its save needs 128 KB
    for (MapSetupMode mode : {MapSetupMode::kBackup, MapSetupMode::kStartup}) {
        bool unclean = false;
        EXPECT_EQ(SetupDiskMap(&unclean, mode), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].MapFileOffset, 0u);
        for (const std::string& call : FilterCalls()) {
            EXPECT_NE(call, "set C");  // the filter never learns of the short file
        }
        fakes::ResetWorld();
        fakes::TheWorld().mapBytes = 65025;
    }
}

TEST_F(DiskMaps, ASaveFollowsAMovedUnpinnedFileAndSavesEveryVolumePastAFailedSave) {
    bool unclean = false;
    ASSERT_EQ(SetupDiskMap(&unclean, MapSetupMode::kBackup), 0u);
    fakes::ResetWorld();
    fakes::TheWorld().runStart = 2 << 20;  // a defragmenter moved F:'s file
    ASSERT_EQ(SaveDiskMap(), 0u);
    EXPECT_EQ(FilterCalls(), (Calls{"save C", "save E", "set F", "save F"}));
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[3].MapFileOffset, 2u << 20);
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].MapFileOffset, 1u << 20);  // pinned: stays

    // A failed save leaves the volumes after it saved all the same (a map left
    // with the shutdown's clean flag would hide a power cut's writes); the
    // pass reports its first failure, and each failed volume is logged.
    MirroredLines().clear();
    SetLogHooks({nullptr, RecordMirroredLine});
    SetLogMirror(true, reinterpret_cast<HANDLE>(1));
    struct Case {
        std::map<WCHAR, DWORD> failing;
        DWORD reported;
    } cases[] = {
        {{{u'C', 20007}}, 20007},
        {{{u'C', 20007}, {u'F', 20005}}, 20007},
        {{{u'E', 20005}, {u'F', 20007}}, 20005},
        {{{u'F', 20005}}, 20005},
    };
    for (const Case& c : cases) {
        fakes::ResetWorld();
        fakes::TheWorld().runStart = 2 << 20;
        fakes::TheWorld().mapSaveResultOf = c.failing;
        MirroredLines().clear();
        EXPECT_EQ(SaveDiskMap(), c.reported);
        EXPECT_EQ(FilterCalls(), (Calls{"save C", "save E", "save F"}));
        for (const auto& [letter, code] : c.failing) {
            const UINT32 index = letter == u'C' ? 1 : letter == u'E' ? 2 : 3;
            const std::u16string start = u"SaveDiskMap: MapSave_0_" +
                                         std::u16string(1, static_cast<char16_t>(u'0' + index)) +
                                         u": " + std::u16string(1, letter) + u": ";
            EXPECT_EQ(std::count_if(
                          MirroredLines().begin(), MirroredLines().end(),
                          [&](const std::u16string& line) { return line.rfind(start, 0) == 0; }),
                      1)
                << static_cast<char>(letter) << " " << code;
        }
        EXPECT_EQ(MirroredLines().size(), c.failing.size());
    }
    ResetLog();
    SetLogHooks({nullptr, nullptr});
}

// A moved file whose new run cannot hold the filter's save (the volume grew, or
// the file was shortened) is not handed to the filter, which would write past
// its end into whatever follows: that volume is skipped, the others saved.
TEST_F(DiskMaps, ASaveNeverPlacesAMovedFileTooShortForTheFiltersSave) {
    bool unclean = false;
    ASSERT_EQ(SetupDiskMap(&unclean, MapSetupMode::kBackup), 0u);
    fakes::ResetWorld();
    fakes::TheWorld().runStart = 2 << 20;
    fakes::TheWorld().mapBytes = 65025;  // its save needs 128 KB, the run is 64 KB
    ASSERT_EQ(SaveDiskMap(), 0u);
    EXPECT_EQ(FilterCalls(), (Calls{"save C", "save E"}));
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[3].MapFileOffset, 1u << 20);
}

}  // namespace
}  // namespace kvws
