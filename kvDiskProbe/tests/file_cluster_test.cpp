// The clusters of one file: marked in bitmaps, located as byte runs, and pinned.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "cluster_maps.h"
#include "volume_fixture.h"

namespace kvprobe::test {
namespace {

class FileClusterTest : public VolumeTest {
protected:
    void SetUp() override { SetUpMachine(16, true); }
    // Opens a read-only handle that shares read and write. Callers must Close it, because the
    // tests check OpenHandleCount.
    HANDLE OpenFile(const char16_t* path) {
        return machine_->Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    }
};

// A five-cluster file in one extent. Marking with 1 must set exactly bits lcn to lcn + 4, and
// marking with 0 over an all-ones bitmap must clear exactly those bits and leave lcn + 5 set.
TEST_F(FileClusterTest, SetsAndClearsTheFileClustersOnly) {
    ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\five.bin", PatternBytes(5 * 4096, 1)));
    std::vector<FileExtent> extents = ExtentsOf(*machine_, u"C:\\five.bin");
    ASSERT_EQ(extents.size(), 1u);
    const UINT64 lcn = static_cast<UINT64>(extents[0].lcn);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(MakeEmptyBitmap(*machine_, u"\\\\.\\C:", &bitmap, &bits, &bytes), ZQPRB_SUCCESS);
    HANDLE file = OpenFile(u"C:\\five.bin");
    UINT32 count = 0;
    ASSERT_EQ(MarkFileClusters(*machine_, file, 0, 4096, 1, bitmap, bits, &count), ZQPRB_SUCCESS);
    EXPECT_EQ(count, 5u);
    UINT32 set = 0;
    UINT32 runs = 0;
    UINT64 start = 0;
    UINT64 end = 0;
    // end is one past the last set bit, so a five-bit run starting at lcn ends at lcn + 5.
    ASSERT_EQ(CountBitmapRuns(bitmap, bits, 1, &set, &runs, &start, &end), ZQPRB_SUCCESS);
    EXPECT_EQ(set, 5u);
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(start, lcn);
    EXPECT_EQ(end, lcn + 5);
    // Every bit is set to one first so the clearing can be seen; afterwards bits - 5 set bits must
    // remain.
    memset(bitmap, 0xFF, bytes);
    ASSERT_EQ(MarkFileClusters(*machine_, file, 0, 4096, 0, bitmap, bits, &count), ZQPRB_SUCCESS);
    ASSERT_EQ(CountBitmapRuns(bitmap, bits, 0, &set, &runs, nullptr, nullptr), ZQPRB_SUCCESS);
    EXPECT_EQ(set, bits - 5);
    EXPECT_FALSE(BitIsSet(bitmap, lcn + 4));
    EXPECT_TRUE(BitIsSet(bitmap, lcn + 5));
    machine_->Close(file);
    FreeBitmap(&bitmap);
}

// Every refusal must report a count of 0 and leave the 4096-byte all-zero bitmap (32768 bits)
// untouched. count starts at 77 so an unwritten count would show.
TEST_F(FileClusterTest, RefusesWithoutChangingTheBitmap) {
    ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\four.bin", PatternBytes(4 * 4096, 2)));
    ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\tiny.txt", PatternBytes(40, 3)));
    std::vector<FileExtent> extents = ExtentsOf(*machine_, u"C:\\four.bin");
    ASSERT_EQ(extents.size(), 1u);
    const UINT32 lcn = static_cast<UINT32>(extents[0].lcn);
    std::vector<BYTE> bitmap(4096, 0);
    HANDLE four = OpenFile(u"C:\\four.bin");
    HANDLE tiny = OpenFile(u"C:\\tiny.txt");
    // The last case passes lcn + 3 bits, but the four-cluster file at lcn needs bit lcn + 3, one
    // past the end. The tiny file's 40 bytes own no clusters at all.
    struct Case {
        const char* what;
        HANDLE file;
        UINT32 clusterSize;
        UINT32 bitCount;
        UINT32 result;
    } cases[] = {
        {"invalid handle", INVALID_HANDLE_VALUE, 4096, 32768, ZQPRB_ERR_GETLCN_INVALID_HANDLE},
        {"cluster size 0", four, 0, 32768, ZQPRB_ERR_GETLCN_INVALID_LCN},
        {"data in the file record", tiny, 4096, 32768, ZQPRB_ERR_GETLCN_INVALID_LCN},
        {"bitmap ends inside the file", four, 4096, lcn + 3, ZQPRB_ERR_GETLCN_INVALID_LCN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UINT32 count = 77;
        EXPECT_EQ(MarkFileClusters(*machine_, c.file, 0, c.clusterSize, 1, bitmap.data(),
                                   c.bitCount, &count),
                  c.result);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0), 4096);
    }
    machine_->Close(four);
    machine_->Close(tiny);
}

// Room is given for only one start/end pair. The call reports too many runs, yet still fills the
// first pair, the run and cluster totals, and a bitmap it allocates.
TEST_F(FileClusterTest, LocatesTheRunsOfATwoRunFileAsByteOffsets) {
    ASSERT_FALSE(MakeTwoRunFile(*machine_, u"C:\\split.bin", 8, 4096, 40, 4).empty());
    std::vector<FileExtent> extents = ExtentsOf(*machine_, u"C:\\split.bin");
    ASSERT_EQ(extents.size(), 2u);
    // Seeded with 1 and 99 so that any slot left untouched can be seen.
    UINT64 starts[2] = {1, 99};
    UINT64 ends[2] = {1, 99};
    UINT32 used = 0;
    UINT32 runs = 0;
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    EXPECT_EQ(LocateFileClusters(*machine_, u"C:\\split.bin", &bitmap, &bits, 1, starts, ends,
                                 &used, &runs),
              ZQPRB_ERR_GETLCN_TOO_MANY_LCN);
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(used, 8u);
    // The first pair must be the run at the lower LCN, given in bytes, here four clusters long.
    UINT64 first = static_cast<UINT64>(std::min(extents[0].lcn, extents[1].lcn));
    EXPECT_EQ(starts[0], first * 4096);
    EXPECT_EQ(ends[0], (first + 4) * 4096);
    EXPECT_EQ(starts[1], 99u);  // beyond the room: untouched
    ASSERT_NE(bitmap, nullptr);
    EXPECT_TRUE(BitIsSet(bitmap, first));
    FreeBitmap(&bitmap);

    ASSERT_EQ(LocateFileClusters(*machine_, u"\\\\.\\C:\\split.bin", nullptr, nullptr, 0, nullptr,
                                 nullptr, &used, &runs),
              ZQPRB_SUCCESS);
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(LocateFileClusters(*machine_, u"C:\\missing.bin", nullptr, nullptr, 0, nullptr,
                                 nullptr, &used, &runs),
              ZQPRB_ERR_GETLCN_INVALID_HANDLE);
    // Both the success path and the missing-file path must close every handle they opened.
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

// While OpenPinnedFile's handle is open, the move is denied and the extent stays put. After the
// handle is closed, the same move succeeds, lands at target and leaves the content intact.
TEST_F(FileClusterTest, APinnedFileCannotMoveWhileItsHandleIsOpen) {
    ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\pin.bin", PatternBytes(3 * 4096, 5)));
    std::vector<FileExtent> before = ExtentsOf(*machine_, u"C:\\pin.bin");
    ASSERT_EQ(before.size(), 1u);
    // The destination run must be found before pinning, because the first move is expected to fail
    // only on the pin.
    INT64 target = FreeRunAt(*machine_, u'C', static_cast<UINT64>(before[0].lcn) + 100, 3);
    ASSERT_GE(target, 0);
    HANDLE pinned = nullptr;
    ASSERT_EQ(OpenPinnedFile(*machine_, u"C:\\pin.bin", &pinned), ZQPRB_SUCCESS);
    EXPECT_EQ(MoveClusters(*machine_, u"C:\\pin.bin", 0, static_cast<UINT64>(target), 3),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ExtentsOf(*machine_, u"C:\\pin.bin")[0].lcn, before[0].lcn);
    EXPECT_EQ(ClosePinnedFile(*machine_, &pinned), ZQPRB_SUCCESS);
    EXPECT_EQ(pinned, INVALID_HANDLE_VALUE);
    // A second close, made on the INVALID_HANDLE_VALUE the first close left, still succeeds.
    EXPECT_EQ(ClosePinnedFile(*machine_, &pinned), ZQPRB_SUCCESS);  // already closed
    EXPECT_EQ(MoveClusters(*machine_, u"C:\\pin.bin", 0, static_cast<UINT64>(target), 3),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ExtentsOf(*machine_, u"C:\\pin.bin")[0].lcn, target);
    EXPECT_EQ(ReadVolumeFile(machine_->Volume(u'C'), u"\\pin.bin"), PatternBytes(3 * 4096, 5));
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

// Q: has no volume, so the volume open fails first. C: exists but absent.bin does not, which gives
// the file-handle error instead. Either way pinned is set to INVALID_HANDLE_VALUE.
TEST_F(FileClusterTest, PinningRefusals) {
    HANDLE pinned = nullptr;
    EXPECT_EQ(OpenPinnedFile(*machine_, u"Q:\\x.bin", &pinned),
              ZQPRB_ERR_PROTCLUST_INVALID_VHANDLE);
    EXPECT_EQ(pinned, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPinnedFile(*machine_, u"C:\\absent.bin", &pinned),
              ZQPRB_ERR_PROTCLUST_INVALID_FHANDLE);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace kvprobe::test

namespace kvprobe::test {
namespace {

// Builds its own machine over a 48 MiB FAT32 image and places one file in it. Located runs must be
// byte offsets measured from the data area's start, and pinning on FAT is refused with the
// invalid-function code.
TEST_F(VolumeTest, FatFileClustersSitBehindTheDataAreaPrefixAndCannotBePinned) {
    machine_ = std::make_unique<ImageMachine>();
    ASSERT_TRUE(MakeFat32DiskImage(fatImage(), 48));
    // 5 × 512 + 100 = 2660 bytes need six 512-byte clusters (mkfs.vfat -s 1), which matches used
    // == 6.
    const std::vector<unsigned char> content = PatternBytes(5 * 512 + 100, 8);
    const UINT32 fatCluster = PlaceFat32File(fatImage(), "NOTES   TXT", content);
    ASSERT_GE(fatCluster, 3u);
    ASSERT_TRUE(machine_->AddVolume(u'F', fatImage(), kPartitionOffset, 48ull << 20));
    ASSERT_EQ(ReadVolumeFile(machine_->Volume(u'F'), u"\\NOTES.TXT"), content);

    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    // offset is the data area's byte offset within the volume, derived from the FAT boot sector.
    ASSERT_EQ(machine_->VolumeGeometry(u"\\\\.\\F:", &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    UINT64 starts[1] = {0};
    UINT64 ends[1] = {0};
    UINT32 used = 0;
    UINT32 runs = 0;
    ASSERT_EQ(LocateFileClusters(*machine_, u"F:\\NOTES.TXT", nullptr, nullptr, 1, starts, ends,
                                 &used, &runs),
              ZQPRB_SUCCESS);
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(runs, 1u);
    // FAT cluster n lies n - 2 clusters into the data area.
    EXPECT_EQ(starts[0], offset + UINT64{fatCluster - 2} * clusterSize);
    EXPECT_EQ(ends[0] - starts[0], 6u * clusterSize);

    HANDLE pinned = nullptr;
    EXPECT_EQ(OpenPinnedFile(*machine_, u"F:\\NOTES.TXT", &pinned),
              ZQPRB_ERR_PROTCLUST_INVALID_FUNC);
    EXPECT_EQ(pinned, INVALID_HANDLE_VALUE);
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace kvprobe::test
