// The split at the shadow copy's flush-and-hold, rollback, cancel and the
// generation counter.
#include "lower_fixture.h"

using Blocks = std::set<ULONGLONG>;
using Lines = std::vector<std::string>;

namespace {

// Sends IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES with no buffers to the volume under the filter. Each
// test judges the filter's reaction by its debug lines, its two block maps and the fake volume's
// ioctl count.
NTSTATUS FlushAndHold(LowerFixture& f) {
    return KvHostDeviceIoControl(f.volume, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, nullptr, 0, nullptr,
                                 0, nullptr);
}

}  // namespace

// The parameter is handed to KvFakeVolumeSetAsync, so each case runs once with the fake volume
// answering at once and once with it answering later; the instantiation at the end supplies false
// and true.
class LowerSplit : public ::testing::TestWithParam<bool> {};

// With Watch at zero the flush-and-hold passes straight down: the filter prints nothing, block 0
// stays in the live map, Generation stays 0, and the volume still receives the request exactly
// once.
TEST_P(LowerSplit, FlushAndHoldWithWatchZeroPassesUntouched) {
    LowerFixture f;
    KvFakeVolumeSetAsync(f.volume, GetParam());
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    f.Write(0, 512);
    // Drains the lines printed so far, so the following check sees only what the ioctl itself
    // printed.
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, FlushAndHold(f));
    EXPECT_TRUE(kvnt::TakeDbgLines().empty());
    EXPECT_EQ(Blocks{0}, f.LiveBlocks());
    EXPECT_EQ(Blocks{}, f.SnapshotBlocks());
    EXPECT_EQ(0u, f.ext->Generation);
    EXPECT_EQ(1u, KvFakeVolumeIoctlCount(f.volume, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES));
}

TEST_P(LowerSplit, FlushAndHoldWithWatchOneSplits) {
    LowerFixture f;
    KvFakeVolumeSetAsync(f.volume, GetParam());
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    // Sets the volume number to 2, which is why the lines below start "QMFL_2"; tests without
    // MapSet print "QMFL_27".
    ASSERT_EQ(STATUS_SUCCESS, f.MapSet(2, 1 << 20));
    f.Write(0, 512);
    // Blocks are 65,536 bytes, so offset 458,752 marks block 7.
    f.Write(65536 * 7, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSWATCH));
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, FlushAndHold(f));
    EXPECT_EQ(
        (Lines{"QMFL_2: VSS_Dispatch", "QMFL_2: VSS_Complete", "QMFL_2: VSS_SnapForward: OK"}),
        kvnt::TakeDbgLines());
    EXPECT_EQ((Blocks{0, 7}), f.SnapshotBlocks());
    EXPECT_EQ(Blocks{}, f.LiveBlocks());
    // The watch is used up by one split and has to be armed again for the next.
    EXPECT_EQ(0u, f.ext->Watch);
    EXPECT_EQ(1u, f.ext->Generation);
    f.Write(65536 * 9, 512);  // after the release: the live map
    EXPECT_EQ(Blocks{9}, f.LiveBlocks());
    // Cancel ends the cycle: the snapshot bits are dropped.
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSCANCEL));
    // Cancel drops only the snapshot bits; block 9, written after the split, stays in the live
    // map.
    EXPECT_EQ(Blocks{}, f.SnapshotBlocks());
    EXPECT_EQ(Blocks{9}, f.LiveBlocks());
}

// A failing flush-and-hold returns the volume's status unchanged, leaves Watch at 1, keeps block 1
// in the live map and leaves Generation at 0.
TEST_P(LowerSplit, FailedFlushAndHoldRearmsAndLeavesTheMaps) {
    LowerFixture f;
    KvFakeVolumeSetAsync(f.volume, GetParam());
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    f.Write(65536, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSWATCH));
    KvFakeVolumeSetIoctlStatus(f.volume, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES,
                               STATUS_IO_DEVICE_ERROR);
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, FlushAndHold(f));
    EXPECT_EQ((Lines{"QMFL_27: VSS_Dispatch", "QMFL_27: VSS_Complete",
                     "QMFL_27: VSS_NoSnap: IOCTL_FAIL"}),
              kvnt::TakeDbgLines());
    EXPECT_EQ(1u, f.ext->Watch);
    EXPECT_EQ(Blocks{1}, f.LiveBlocks());
    EXPECT_EQ(Blocks{}, f.SnapshotBlocks());
    EXPECT_EQ(0u, f.ext->Generation);
    // The next one splits.
    KvFakeVolumeSetIoctlStatus(f.volume, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, STATUS_SUCCESS);
    // Watch is still armed from before the failure, so this call splits without a new VSSWATCH.
    EXPECT_EQ(STATUS_SUCCESS, FlushAndHold(f));
    EXPECT_EQ(Blocks{1}, f.SnapshotBlocks());
}
INSTANTIATE_TEST_SUITE_P(SyncAndPending, LowerSplit, ::testing::Bool());

// A rollback while only armed just clears Watch. After a SNAPFORWARD, a rollback merges the
// snapshot back into the live map and steps the generation down.
TEST(LowerSplitCycle, RollbackMergesAndAnArmedRollbackOnlyDisarms) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    f.Write(0, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSWATCH));
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPROLLBACK));  // no shadow copy taken
    EXPECT_EQ(0u, f.ext->Watch);
    EXPECT_EQ(0u, f.ext->Generation);
    EXPECT_EQ(Blocks{0}, f.LiveBlocks());

    // SNAPFORWARD splits directly, without a flush-and-hold: block 0 moves to the snapshot map and
    // Generation goes from 0 to 1.
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPFORWARD));
    f.Write(65536 * 2, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPROLLBACK));
    EXPECT_EQ((Blocks{0, 2}), f.LiveBlocks());
    EXPECT_EQ(Blocks{}, f.SnapshotBlocks());
    // Rolling back from 1 skips zero and lands on 0xFFFFFFFF, as the wrap table below also shows.
    EXPECT_EQ(0xFFFFFFFFu, f.ext->Generation);
}

// A second split before the first was cancelled or rolled back keeps the first
// split's bits: they have not been confirmed as sent.
TEST(LowerSplitCycle, ASecondSplitKeepsTheBitsOfTheFirst) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    f.Write(0, 512);
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPFORWARD));
    f.Write(65536 * 4, 512);
    // The second split adds block 4 to the snapshot map next to block 0 instead of replacing it.
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPFORWARD));
    EXPECT_EQ((Blocks{0, 4}), f.SnapshotBlocks());
    EXPECT_EQ(Blocks{}, f.LiveBlocks());
    // Two forwards from 0 give 1, then 2.
    EXPECT_EQ(2u, f.ext->Generation);
}

// Both directions skip zero: forward turns 0xFFFFFFFF or 0 into 1, rollback turns 1 or 0 into
// 0xFFFFFFFF, and any other value moves by one, such as 5 to 4.
TEST(LowerSplitCycle, GenerationWrapsPastZero) {
    struct Case {
        ULONG before;
        ULONG code;
        ULONG after;
    } cases[] = {
        {0xFFFFFFFFu, ZQFLTR_IOCTL_SNAPFORWARD, 1},  {0, ZQFLTR_IOCTL_SNAPFORWARD, 1},
        {1, ZQFLTR_IOCTL_SNAPROLLBACK, 0xFFFFFFFFu}, {0, ZQFLTR_IOCTL_SNAPROLLBACK, 0xFFFFFFFFu},
        {5, ZQFLTR_IOCTL_SNAPROLLBACK, 4},
    };
    LowerFixture f;  // without a map only the generation moves
    for (const Case& c : cases) {
        // Generation is set directly before each row, so each row starts from its own value
        // whatever the previous row left.
        f.ext->Generation = c.before;
        EXPECT_EQ(STATUS_SUCCESS, f.Control(c.code));
        // Streaming c.before names the row that failed.
        EXPECT_EQ(c.after, f.ext->Generation) << c.before;
    }
}
