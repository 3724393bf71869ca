// Writes mark their 64 KB blocks once the first disk query has made the map.
#include "lower_fixture.h"

#include <thread>

using Blocks = std::set<ULONGLONG>;
using Lines = std::vector<std::string>;

// After the entry and AddDevice lines, the filter is a disk-type, direct-I/O device with
// initialization finished. It has no volume number until MapSet.
TEST(LowerFrame, EntryAttachAndUnloadLines) {
    {
        LowerFixture f;
        EXPECT_EQ((Lines{"QMFL: DriverEntry", "QMFL: AddDevice_Start", "QMFL: AddDevice_End"}),
                  kvnt::TakeDbgLines());
        PDEVICE_OBJECT filter = IoGetAttachedDevice(f.volume);
        EXPECT_EQ(FILE_DEVICE_DISK, filter->DeviceType);
        EXPECT_TRUE(filter->Flags & DO_DIRECT_IO);
        EXPECT_FALSE(filter->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_EQ(ZQFLTR_NO_VOLUME_NUMBER, f.ext->VolumeNumber);
    }
}

// Before any disk query there is no map, so the write passes unrecorded.
TEST(LowerMarking, WritesBeforeTheFirstDiskQueryAreNotRecorded) {
    LowerFixture f;
    EXPECT_EQ(STATUS_SUCCESS, f.Write(0, 4096));
    EXPECT_EQ(nullptr, f.ext->LiveMap);
    kvnt::TakeDbgLines();
    // Any disk query sizes the map, here a partition query rather than the length query.
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery(IOCTL_DISK_GET_PARTITION_INFO_EX));
    // 8 MiB: 128 blocks, 4 words, 16 bytes; three maps and the trailer.
    EXPECT_EQ((Lines{"QMFL_27: GetLength: MemLen: 560, VolLen: 8388608, MapUlongCnt: 4, "
                     "MapByteCnt: 16"}),
              kvnt::TakeDbgLines());
    EXPECT_EQ(Blocks{}, f.LiveBlocks());
    EXPECT_EQ(STATUS_SUCCESS, f.Write(65536 * 3, 512));
    EXPECT_EQ(Blocks{3}, f.LiveBlocks());
    // Later queries change nothing.
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery(IOCTL_DISK_GET_DRIVE_GEOMETRY));
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery(IOCTL_STORAGE_GET_MEDIA_TYPES));
    EXPECT_TRUE(kvnt::TakeDbgLines().empty());
    // Two allocations under the tag remain, so later queries did not allocate again.
    EXPECT_EQ(2u, KvHostPoolBlocks(KV_LOWER_POOL_TAG));
    EXPECT_EQ(Blocks{3}, f.LiveBlocks());
    // The queries themselves still reach the volume.
    EXPECT_EQ(1u, KvFakeVolumeIoctlCount(f.volume, IOCTL_DISK_GET_DRIVE_GEOMETRY));
}

// Blocks run from the first to the last byte written. For example, 63488+4096 ends at 67583, which
// is in block 1, while 0+65536 ends at 65535 and stays in block 0. Block 32 is bit 0 of word 1.
// Each case uses a new fixture, so marks don't carry over.
TEST(LowerMarking, MarkingTable) {
    struct Case {
        ULONGLONG offset;
        ULONG length;
        Blocks expected;
    } cases[] = {
        {63488, 4096, {0, 1}},
        {0, 65536, {0}},
        {512, 65536, {0, 1}},
        {65536 * 5 + 100, 1, {5}},
        {65536 * 31, 65536 * 2, {31, 32}},  // across a word boundary
        {4096, 0, {}},                      // length 0 without an MDL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        LowerFixture f;
        ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
        f.Write(c.offset, c.length);
        EXPECT_EQ(c.expected, f.LiveBlocks());
    }
}

// The IRP is built by hand with Length 0 but a 196,608-byte MDL at offset 65536. Bytes 65536 to
// 262143 give blocks 1 to 3, so the MDL's size stands in for the length.
TEST(LowerMarking, ZeroLengthWriteWithAnMdlMarksTheMdlBytes) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    PDEVICE_OBJECT top = IoGetAttachedDevice(f.volume);
    std::vector<UCHAR> data(3 * 65536);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    irp->UserEvent = &event;
    irp->UserIosb = &ioStatus;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = 0;
    next->Parameters.Write.ByteOffset.QuadPart = 65536;
    PMDL mdl = IoAllocateMdl(data.data(), static_cast<ULONG>(data.size()), FALSE, FALSE, irp);
    EXPECT_EQ(STATUS_SUCCESS, KvHostCallAndWait(top, irp, &event, &ioStatus));
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
    EXPECT_EQ((Blocks{1, 2, 3}), f.LiveBlocks());
}

TEST(LowerMarking, BlocksPastTheMapFoldIntoTheLastWord) {
    LowerFixture f(8 << 20);  // blocks 0-127, words 0-3
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    f.Write(200ull * 65536, 512);  // refused by the volume, but marked before
    // Block 200 is past the 128-block map, so its bit 200%32 = 8 lands in word 3, the last word.
    // It is set before the volume refuses the write.
    EXPECT_EQ(1u << (200 % 32), f.ext->LiveMap[3]);
}

// A length query answered with STATUS_NOT_SUPPORTED or STATUS_INVALID_DEVICE_REQUEST falls back to
// the partition query, whose status is returned. A data error returns at once with no fallback.
// The map exists only on success.
TEST(LowerSizing, LengthQueryFallbackAndFailures) {
    const NTSTATUS kDataError = STATUS_DEVICE_DATA_ERROR;
    struct Case {
        NTSTATUS lengthStatus;
        NTSTATUS partitionStatus;
        NTSTATUS expected;
        std::string line;
    } cases[] = {
        {STATUS_NOT_SUPPORTED, STATUS_SUCCESS, STATUS_SUCCESS,
         "QMFL_27: GetLength_2k: MemLen: 560, VolLen: 8388608, MapUlongCnt: 4, MapByteCnt: 16"},
        {STATUS_INVALID_DEVICE_REQUEST, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
         "QMFL_27: GetLength_2K: ERR: 0xC0000001"},
        {kDataError, STATUS_SUCCESS, kDataError, "QMFL_27: GetLength: ERR: 0xC000009C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LowerFixture f;
        KvFakeVolumeSetIoctlStatus(f.volume, IOCTL_DISK_GET_LENGTH_INFO, c.lengthStatus);
        KvFakeVolumeSetIoctlStatus(f.volume, IOCTL_DISK_GET_PARTITION_INFO, c.partitionStatus);
        kvnt::TakeDbgLines();
        EXPECT_EQ(c.expected, GetLength(f.ext));
        EXPECT_EQ(Lines{c.line}, kvnt::TakeDbgLines());
        EXPECT_EQ(NT_SUCCESS(c.expected), f.ext->LiveMap != nullptr);
    }
}

TEST(LowerSizing, ZeroLengthAndAllocationFailuresLeaveNoMapAndRetry) {
    {
        // A zero-length volume fails as STATUS_INSUFFICIENT_RESOURCES with ERR_LEN_ZERO.
        LowerFixture f(0);
        kvnt::TakeDbgLines();
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GetLength(f.ext));
        EXPECT_EQ(Lines{"QMFL_27: GetLength: ERR_LEN_ZERO: 0x0"}, kvnt::TakeDbgLines());
    }
    LowerFixture f;
    kvnt::TakeDbgLines();
    // The first allocation is failed, then the second. After the second failure the pool is empty
    // again, so the first allocation was freed. The next query, with the pool working, builds the
    // map, so each query retries while there is none.
    KvHostPoolFailAfter(KV_LOWER_POOL_TAG, 0, 1);
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery());  // the query itself goes on
    KvHostPoolFailAfter(KV_LOWER_POOL_TAG, 1, 1);
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery());
    EXPECT_EQ((Lines{"QMFL_27: GetLength: ERR_MALLOC1: MemLen: 560, VolLen: 8388608, MapSize: 4",
                     "QMFL_27: GetLength: ERR_MALLOC2"}),
              kvnt::TakeDbgLines());
    EXPECT_EQ(nullptr, f.ext->LiveMap);
    EXPECT_EQ(0u, KvHostPoolBytes(KV_LOWER_POOL_TAG));
    EXPECT_EQ(STATUS_SUCCESS, f.DiskQuery());
    EXPECT_NE(nullptr, f.ext->LiveMap);
}

TEST(LowerSizing, SizesAreComputedInSixtyFourBits) {
    {
        LowerFixture f(1 << 20);
        KvFakeVolumeSetReportedLength(f.volume, 2ull << 40);  // 2 TiB
        ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
        // 2 TiB / 65,536 = 33,554,432 blocks, and / 8 = 4,194,304 bytes. Subtracting 65,536 from
        // the pool total leaves 3 × 4,194,304 + 512.
        EXPECT_EQ(4194304u, f.ext->MapByteCnt);
        EXPECT_EQ(33554432ull, f.ext->BlockCount);
        EXPECT_EQ(12583424u, KvHostPoolBytes(KV_LOWER_POOL_TAG) - 65536);
    }
    LowerFixture f(1 << 20);
    KvFakeVolumeSetReportedLength(f.volume, 1ull << 60);  // a map that would wrap 32 bits
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, GetLength(f.ext));
    // Here the map would need 2^41 bytes. The log shows both sizes as 4,294,967,295, the largest
    // 32-bit value, rather than a small wrapped number, and the allocation fails.
    EXPECT_EQ((Lines{"QMFL_27: GetLength: ERR_MALLOC1: MemLen: 4294967295, VolLen: "
                     "1152921504606846976, MapSize: 4294967295"}),
              kvnt::TakeDbgLines());
    EXPECT_EQ(nullptr, f.ext->LiveMap);
}

// Writers on several threads while the map is split again and again: every
// written block ends up in the live map or in the snapshot map.
TEST(LowerMarking, NoWriteIsLostAcrossConcurrentSplits) {
    LowerFixture f(32 << 20);  // 512 blocks
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&f, t] {
            // Thread t writes blocks t, t+4, t+8 and so on, so each of the 512 blocks is written
            // exactly once across the four threads.
            for (ULONGLONG b = static_cast<ULONGLONG>(t); b < 512; b += 4)
                EXPECT_EQ(STATUS_SUCCESS, f.Write(b * 65536, 512));
        });
    // The splits run on the main thread while the writers are still going.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(STATUS_SUCCESS, SnapForward(f.ext));
    for (std::thread& writer : writers)
        writer.join();
    Blocks all = f.LiveBlocks();
    for (ULONGLONG b : f.SnapshotBlocks())
        all.insert(b);
    EXPECT_EQ(512u, all.size());
}

TEST(LowerFrame, PowerPlugAndPlayAndOtherRequestsPassDown) {
    LowerFixture f;
    EXPECT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(f.volume, IRP_MJ_POWER, IRP_MN_SET_POWER));
    // The STATUS_NOT_SUPPORTED from below is passed back unchanged, and the filter stays attached
    // after a surprise removal.
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              KvHostSendSimpleRequest(f.volume, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL));
    EXPECT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(f.volume, IRP_MJ_FLUSH_BUFFERS, 0));
    std::vector<UCHAR> data(4096);
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostReadWrite(f.volume, IRP_MJ_READ, data.data(), 4096, 0, nullptr));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(f.volume, IRP_MJ_POWER));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(f.volume, IRP_MJ_PNP));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(f.volume, IRP_MJ_FLUSH_BUFFERS));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(f.volume, IRP_MJ_READ));
    EXPECT_EQ(IoGetAttachedDevice(f.volume), f.ext->DeviceObject);  // still attached
}
