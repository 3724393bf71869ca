// The snapshot set's bookkeeping: every volume whose split was armed is told
// at the release whether its split map was sent (cleared) or not (merged back),
// whatever happened between the two.
#include "service_globals.h"
#include "snapshot_fakes.h"
#include "snapshot_set.h"

#include <gtest/gtest.h>
#include <kv/service_codes.h>
#include <kvDiskProbe.h>
#include <win32/wtext.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvws {
namespace {

using Calls = std::vector<std::string>;

// The FSID that AddVolume gives every volume with a drive letter.
constexpr UINT32 kNtfs = 7;

// Appends at index VolumeCount and then increments it. Letter 0 gives FSID 0, as for the
// boot-record images below. Every volume has 2048 clusters of 4096 bytes, which matches the
// bitmapBits the fixture sets.
void AddVolume(TocDisk& disk, WCHAR letter, const char16_t* name) {
    TocVolume& v = disk.Volumes[disk.VolumeCount++];
    std::memset(&v, 0, sizeof v);
    KvWcsCopy(v.Name, KV_TOC_TEXT_UNITS, name);
    v.DriveLetter = letter;
    v.FSID = letter != 0 ? kNtfs : 0;
    v.ClusterSize = 4096;
    v.TotalClusters = 2048;
    v.Blocks64K = 128;
}

// Disk 0 (selected): boot records, C:, E:. Disk 1 (not selected): D:.
class SnapshotSet : public ::testing::Test {
protected:
    // Globals and the World both live across tests, so both are cleared first. A bitmapBits of
    // 2048 equals each volume's TotalClusters, so the bitmap size check passes unless a test
    // changes it.
    void SetUp() override {
        ClearGlobals();
        fakes::ResetWorld();
        fakes::TheWorld().bitmapBits = 2048;
        ServiceGlobals& g = Globals();
        g.toc.DiskCount = 2;
        g.toc.Disks[0].Selected = 1;
        AddVolume(g.toc.Disks[0], 0, u"c0mbrec.img");
        AddVolume(g.toc.Disks[0], u'C', u"c0p1.vol");
        AddVolume(g.toc.Disks[0], u'E', u"c0p2.vol");
        g.toc.Disks[1].Selected = 0;
        AddVolume(g.toc.Disks[1], 0, u"c1mbrec.img");
        AddVolume(g.toc.Disks[1], u'D', u"c1p1.vol");
    }
    const Calls& FilterCalls() const { return fakes::TheWorld().filterCalls; }
    void ForgetCalls() { fakes::TheWorld().filterCalls.clear(); }
};

// A sync watches all three lettered volumes, D: on the unselected disk included. Only the selected
// disk's C: and E: get a map copy, a snapshot path and the probe's used-cluster count of 100. A
// sent release then cancels every watched volume.
TEST_F(SnapshotSet, ASyncArmsEveryLetterVolumeAndASentSyncClearsThemAll) {
    bool prePost = true;
    DWORD secondary = 1;
    ASSERT_EQ(MakeSnap(&prePost, kSnapSync, &secondary), 0u);
    EXPECT_FALSE(prePost);
    EXPECT_EQ(FilterCalls(), (Calls{"watch C", "watch E", "watch D", "copy C", "copy E"}));
    EXPECT_NE(Globals().toc.Disks[0].Volumes[1].VssSnap[0], 0);
    EXPECT_EQ(Globals().toc.Disks[1].Volumes[1].VssSnap[0], 0);  // not selected: no path
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].UsedClusters, 100u);
    ForgetCalls();
    ASSERT_EQ(ReleaseSnap(&secondary, kReleaseSyncDone), 0u);
    EXPECT_EQ(FilterCalls(), (Calls{"cancel C", "cancel E", "cancel D"}));
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].VssSnap[0], 0);
    const UINT32 volumeCount = Globals().vss.VolumeCount;  // a packed field: read by value
    EXPECT_EQ(volumeCount, 0u);
}

// The failed start's status comes back through secondary. The failed sync release rolls back all
// three watched volumes.
TEST_F(SnapshotSet, AFailedSnapshotMergesEveryArmedSplitBack) {
    fakes::TheWorld().startResult = ZQVSS_ERR_DO_SNAP_FAIL;
    fakes::TheWorld().startStatus = 50058;
    bool prePost = false;
    DWORD secondary = 0;
    EXPECT_EQ(MakeSnap(&prePost, kSnapSync, &secondary), ZQVSS_ERR_DO_SNAP_FAIL);
    EXPECT_EQ(secondary, 50058u);
    ForgetCalls();
    ASSERT_EQ(ReleaseSnap(&secondary, kReleaseSyncFailed), 0u);
    EXPECT_EQ(FilterCalls(), (Calls{"rollback C", "rollback E", "rollback D"}));
}

// Arming runs C:, E:, D:, and D:'s failure rolls back only the two volumes already watched.
// MakeSnap returns the filter's own error.
TEST_F(SnapshotSet, AnArmThatFailsPartWayMergesBackTheVolumesArmedBeforeIt) {
    fakes::TheWorld().failWatchOn = u'D';
    bool prePost = false;
    DWORD secondary = 0;
    EXPECT_EQ(MakeSnap(&prePost, kSnapProtection, &secondary), 20005u);
    EXPECT_EQ(FilterCalls(),
              (Calls{"watch C", "watch E", "watch-failed D", "rollback C", "rollback E"}));
    ForgetCalls();
    // The caller's release finds no set and tells the filter nothing more.
    EXPECT_EQ(ReleaseSnap(&secondary, kReleaseProtectionFailed), KVWERR_VSS_RELEASE_REENTRY);
    EXPECT_TRUE(FilterCalls().empty());
}

// A prefix of KV_TOC_TEXT_UNITS characters makes the device path longer than the volume table's
// field. C: then gets no snapshot path and MakeSnap reports a missing volume. The set still
// exists, so the release rolls back every watched volume.
TEST_F(SnapshotSet, ASnapshotPathTooLongForTheTableLeavesTheVolumeUnmatched) {
    fakes::TheWorld().snapPrefix = std::u16string(KV_TOC_TEXT_UNITS, u'x');
    bool prePost = false;
    DWORD secondary = 0;
    EXPECT_EQ(MakeSnap(&prePost, kSnapProtection, &secondary), KVWERR_VSS_SNAP_MISSVOL);
    EXPECT_EQ(Globals().toc.Disks[0].Volumes[1].VssSnap[0], 0);
    ForgetCalls();
    ASSERT_EQ(ReleaseSnap(&secondary, kReleaseProtectionFailed), 0u);
    EXPECT_EQ(FilterCalls(), (Calls{"rollback C", "rollback E", "rollback D"}));
}

// One-time mode produces no watch and no copy on the make, and no cancel or rollback on the
// release.
TEST_F(SnapshotSet, AOneTimeBackupArmsNothingAndTellsTheFilterNothing) {
    bool prePost = false;
    DWORD secondary = 0;
    ASSERT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), 0u);
    ASSERT_EQ(ReleaseSnap(&secondary, kReleaseOneTime), 0u);
    EXPECT_TRUE(FilterCalls().empty());
}

// Selected disks without a snapshot-capable volume: no snapshot is taken, yet
// the set is made and released like any other, so such a backup can end.
TEST_F(SnapshotSet, ASetWithoutVolumesTakesNoSnapshotAndIsReleasedCleanly) {
    // DiskCount 1 drops D:, and with C: and E: at FSID 0 no volume qualifies. A start attempt
    // would have made MakeSnap return the failing startResult, so the 0 shows none was made.
    ServiceGlobals& g = Globals();
    g.toc.DiskCount = 1;
    g.toc.Disks[0].Volumes[1].FSID = 0;  // C: and E: become raw volumes
    g.toc.Disks[0].Volumes[2].FSID = 0;
    fakes::TheWorld().startResult = ZQVSS_CREATE_PROCESS64_FAIL;  // a start would fail
    bool prePost = false;
    DWORD secondary = 0;
    ASSERT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), 0u);
    EXPECT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), KVWERR_VSS_SNAP_REENTRY);
    EXPECT_EQ(ReleaseSnap(&secondary, kReleaseOneTime), 0u);
    EXPECT_EQ(ReleaseSnap(&secondary, kReleaseOneTime), KVWERR_VSS_RELEASE_REENTRY);
}

// Only one set may exist at a time: a second make while it is held is refused, and so is a release
// once it is gone.
TEST_F(SnapshotSet, RefusesASecondSetAndAReleaseWithoutOne) {
    bool prePost = false;
    DWORD secondary = 0;
    ASSERT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), 0u);
    EXPECT_EQ(MakeSnap(&prePost, kSnapOneTime, &secondary), KVWERR_VSS_SNAP_REENTRY);
    ASSERT_EQ(ReleaseSnap(&secondary, kReleaseOneTime), 0u);
    EXPECT_EQ(ReleaseSnap(&secondary, kReleaseOneTime), KVWERR_VSS_RELEASE_REENTRY);
}

TEST_F(SnapshotSet, ABitmapOfTheWrongSizeOrWithoutUsedClustersFails) {
    // A bitmap whose bit count differs from TotalClusters (1024 against 2048) fails the signature
    // check. A matching size with zero used clusters fails for lack of clusters. Each case is
    // released, so the next starts with no set.
    struct Case {
        UINT32 bits;
        UINT32 used;
        DWORD result;
    } cases[] = {{1024, 100, KVWERR_MAP_SIG_FAIL}, {2048, 0, KVWERR_VSS_SNAP_NOCLUST}};
    for (const Case& c : cases) {
        fakes::TheWorld().bitmapBits = c.bits;
        fakes::TheWorld().usedClusters = c.used;
        bool prePost = false;
        DWORD secondary = 0;
        EXPECT_EQ(MakeSnap(&prePost, kSnapProtection, &secondary), c.result);
        ASSERT_EQ(ReleaseSnap(&secondary, kReleaseProtectionFailed), 0u);
    }
}

// The probe hands out an incomplete bitmap with 16023: the snapshot fails with
// that code, and the bitmap is kept with the volume until the release frees it
// with every other.
TEST_F(SnapshotSet, EveryBitmapHandedOutIsFreedAtTheReleaseAlsoAnIncompleteOne) {
    // Complete: one bitmap each for C: and E:, held until the release. Incomplete: the probe's
    // failure on C: ends MakeSnap before E:, so only C:'s bitmap is held. The World is not reset
    // between iterations, so each release must bring bitmapsHeld back to 0 for the next count to
    // hold.
    struct Case {
        const char* name;
        DWORD bitmapResult;
        DWORD snapResult;
        int heldBeforeRelease;
    } cases[] = {
        {"complete", 0, 0, 2},                                                      // C: and E:
        {"incomplete", ZQPRB_ERR_GETMAP_MORE_DATA, ZQPRB_ERR_GETMAP_MORE_DATA, 1},  // C: only
    };
    for (const Case& c : cases) {
        for (DWORD mode : {kSnapOneTime, kSnapProtection, kSnapSync}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            fakes::TheWorld().bitmapResult = c.bitmapResult;
            bool prePost = false;
            DWORD secondary = 0;
            EXPECT_EQ(MakeSnap(&prePost, mode, &secondary), c.snapResult);
            EXPECT_EQ(fakes::TheWorld().bitmapsHeld, c.heldBeforeRelease);
            // The release kind follows the mode: one-time for one-time, done or failed for sync by
            // its result, and protection-failed otherwise. For example, sync with an incomplete
            // bitmap gives kReleaseSyncFailed.
            const DWORD release = mode == kSnapOneTime ? kReleaseOneTime
                                  : mode == kSnapSync
                                      ? (c.snapResult == 0 ? kReleaseSyncDone : kReleaseSyncFailed)
                                      : kReleaseProtectionFailed;
            ASSERT_EQ(ReleaseSnap(&secondary, release), 0u);
            EXPECT_EQ(fakes::TheWorld().bitmapsHeld, 0);
        }
    }
}

}  // namespace
}  // namespace kvws
