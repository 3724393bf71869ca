// The filter control codes: buffer layouts, refusals, sender and length checks.
#include "lower_fixture.h"

#include <cstring>

using Lines = std::vector<std::string>;

TEST(LowerControl, MapQueryWithoutAMapAndWithOne) {
    LowerFixture f;
    std::vector<UCHAR> input = FilterBuffer(0xAB), output = FilterBuffer(0x00);
    // Drains earlier log lines so the next comparison sees only this request's line.
    kvnt::TakeDbgLines();
    ULONG returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_MAPQUERY, input, output, &returned));
    EXPECT_EQ(ZQFLTR_IO_BUFFER_SIZE, returned);
    EXPECT_STREQ("4.2.9.0", reinterpret_cast<char*>(output.data()));
    MapQueryBlock block;
    std::memcpy(&block, output.data(), sizeof block);
    // With no disk query and no MAPSET, the number is still 27 and every length is zero.
    EXPECT_EQ(27u, block.VolumeNumber);
    EXPECT_EQ(0u, block.VolLen);
    EXPECT_EQ(0u, block.MapByteCnt);
    // What the driver does not write comes back as the caller sent it.
    EXPECT_EQ(0xAB, output[8]);
    EXPECT_EQ(0xAB, output[524]);
    EXPECT_EQ(0xAB, output[564]);
    EXPECT_EQ(0xAB, output[65535]);
    EXPECT_EQ((Lines{"QMFL_27: IOCTL_MAPQUERY: 4.2.9.0 0 0 0 0 0 0 0 0"}), kvnt::TakeDbgLines());

    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    ASSERT_EQ(STATUS_SUCCESS, f.MapSet(3, 1 << 20));
    kvnt::TakeDbgLines();
    block = f.MapQuery();
    EXPECT_EQ(3u, block.VolumeNumber);
    // The volume length 8,388,608 gives 128 blocks of 65,536 bytes, 4 words of 32 bits and 16 map
    // bytes.
    EXPECT_EQ(8388608u, block.VolLen);
    EXPECT_EQ(128u, block.BlockCount);
    EXPECT_EQ(4u, block.MapUlongCnt);
    EXPECT_EQ(16u, block.MapByteCnt);
    EXPECT_EQ(1u << 20, block.MapFileOffset);
    EXPECT_EQ((Lines{"QMFL_3: IOCTL_MAPQUERY: 4.2.9.0 0 0 8388608 128 4 16 1048576 0"}),
              kvnt::TakeDbgLines());
}

// MAPSET is refused for a number above 26 and for offset 0; a refused call logs under the current
// number 27 and changes nothing.
TEST(LowerControl, MapSetAcceptsOnlyAPlaceAndANumberUpTo26) {
    struct Case {
        ULONG number;
        ULONGLONG offset;
        NTSTATUS expected;
        std::string line;
    } cases[] = {
        {27, 1, STATUS_UNSUCCESSFUL, "QMFL_27: IOCTL_MAPSET: Invalid_Param: 27 1 4.2.9.0"},
        {0, 0, STATUS_UNSUCCESSFUL, "QMFL_27: IOCTL_MAPSET: Invalid_Param: 0 0 4.2.9.0"},
        {26, 1, STATUS_SUCCESS, "QMFL_26: IOCTL_MAPSET: 1 4.2.9.0"},
    };
    for (const Case& c : cases) {
        LowerFixture f;
        kvnt::TakeDbgLines();
        EXPECT_EQ(c.expected, f.MapSet(c.number, c.offset));
        EXPECT_EQ(Lines{c.line}, kvnt::TakeDbgLines());
        EXPECT_EQ(NT_SUCCESS(c.expected) ? c.number : 27u, f.ext->VolumeNumber);
        EXPECT_EQ(NT_SUCCESS(c.expected) ? c.offset : 0u, f.ext->MapFileOffset);
    }
}

TEST(LowerControl, MapGetServesChunksOfTheSnapshotMap) {
    LowerFixture f(1 << 20);
    std::vector<UCHAR> input = FilterBuffer(), output = FilterBuffer(0x55);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, f.Control(ZQFLTR_IOCTL_MAPGET, input, output));  // no map yet
    // 40,000 map bytes: 320,000 blocks.
    KvFakeVolumeSetReportedLength(f.volume, 320000ull * 65536);
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    // 320,000 blocks at 32 bits per word make 10,000 words, so 40,000 bytes.
    ASSERT_EQ(40000u, f.ext->MapByteCnt);
    f.ext->SnapshotMap[0] = 0x01020304;
    f.ext->SnapshotMap[8192] = 0xA0B0C0D0;  // byte 32,768
    f.ext->SnapshotMap[9999] = 0xFFFFFFFF;  // the last word
    kvnt::TakeDbgLines();
    // Each chunk holds at most 32,768 bytes: offset 32,768 gets 40,000 − 32,768 = 7,232; 39,996
    // gets the last word's 4 bytes; an offset equal to MapByteCnt succeeds with length 0, and one
    // beyond it fails. The first bytes 0x04 and 0xD0 are the low bytes of the stored words.
    struct Case {
        ULONG offset;
        NTSTATUS expected;
        ULONG length;
        UCHAR firstByte;
    } cases[] = {
        {0, STATUS_SUCCESS, 32768, 0x04},      {32768, STATUS_SUCCESS, 7232, 0xD0},
        {39996, STATUS_SUCCESS, 4, 0xFF},      {40000, STATUS_SUCCESS, 0, 0x00},
        {40001, STATUS_UNSUCCESSFUL, 0, 0x55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        input = FilterBuffer();
        std::memcpy(input.data(), &c.offset, 4);
        output = FilterBuffer(0x55);
        EXPECT_EQ(c.expected, f.Control(ZQFLTR_IOCTL_MAPGET, input, output));
        if (!NT_SUCCESS(c.expected)) {
            // A refused request leaves the caller's output as it was.
            EXPECT_EQ(0x55, output[0]);
            continue;
        }
        MapChunkHeader header;
        // The chunk header fills the first 8 bytes; map bytes start at output[8].
        std::memcpy(&header, output.data(), sizeof header);
        EXPECT_EQ(c.offset, header.Offset);
        EXPECT_EQ(c.length, header.Length);
        EXPECT_EQ(c.firstByte, output[8]);
        // Every byte after the copied ones, up to a full 32,768-byte chunk, comes back zero.
        for (ULONG i = 8 + c.length; i < 8 + 32768; ++i)
            ASSERT_EQ(0, output[i]) << i;
    }
    EXPECT_EQ((Lines{"QMFL_27: IOCTL_MAPGET: OFF: 0 LEN: 32768",
                     "QMFL_27: IOCTL_MAPGET: OFF: 32768 LEN: 7232",
                     "QMFL_27: IOCTL_MAPGET: OFF: 39996 LEN: 4",
                     "QMFL_27: IOCTL_MAPGET: OFF: 40000 LEN: 0"}),
              kvnt::TakeDbgLines());
}

// Each copy-on-write code is refused with one log line and never reaches the volume below; codes
// the filter does not list go down once each and return the volume's result.
TEST(LowerControl, CopyOnWriteCodesAreRefusedAndUnlistedCodesPassDown) {
    LowerFixture f;
    const ULONG cowCodes[] = {ZQFLTR_IOCTL_MAPQUERY_COW, ZQFLTR_IOCTL_MAPSET_COW,
                              ZQFLTR_IOCTL_MAPRESET_COW, ZQFLTR_IOCTL_SNAPSHOT_COW,
                              ZQFLTR_IOCTL_SNAPINT_COW,  ZQFLTR_IOCTL_STOPTHREADS_COW};
    kvnt::TakeDbgLines();
    for (ULONG code : cowCodes) {
        EXPECT_EQ(STATUS_UNSUCCESSFUL, f.Control(code));
        EXPECT_EQ(0u, KvFakeVolumeIoctlCount(f.volume, code));
    }
    Lines lines = kvnt::TakeDbgLines();
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("QMFL_27: IOCTL_COW_INVALID: 2237504", lines[0]);
    const ULONG unlisted[] = {0x222468, 0x22246C, 0x22249C, 0x22243C};
    for (ULONG code : unlisted) {
        EXPECT_EQ(STATUS_SUCCESS, f.Control(code));
        EXPECT_EQ(1u, KvFakeVolumeIoctlCount(f.volume, code));
    }
}

// A disk query first, so a map exists for the split and rollback requests.
TEST(LowerControl, ResultLinesOfTheSimpleCodes) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSWATCH));
    EXPECT_EQ(1u, f.ext->Watch);
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSCANCEL));
    EXPECT_EQ(0u, f.ext->Watch);
    // With Watch already 0, rollback merges the snapshot back rather than only disarming.
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPFORWARD));
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_SNAPROLLBACK));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, f.Control(ZQFLTR_IOCTL_MAPSAVE));  // no place set
    EXPECT_EQ((Lines{"QMFL_27: IOCTL_VSSWATCH: OK", "QMFL_27: IOCTL_VSSCANCEL: OK",
                     "QMFL_27: IOCTL_SNAPFORWARD: OK", "QMFL_27: IOCTL_SNAPROLLBACK: OK",
                     "QMFL_27: SaveMap: ERR_DEST"}),
              kvnt::TakeDbgLines());
}

// Only LocalSystem and administrators may change anything; anyone may query.
TEST(LowerControl, UnprivilegedCallersAreRefused) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    ASSERT_EQ(STATUS_SUCCESS, f.MapSet(1, 1 << 20));
    // Marks block 0, which must still be the only live block after the refused requests.
    f.Write(0, 512);
    const ULONG codes[] = {
        ZQFLTR_IOCTL_MAPSAVE,     ZQFLTR_IOCTL_MAPREAD,      ZQFLTR_IOCTL_DISKREAD,
        ZQFLTR_IOCTL_DISKWRITE,   ZQFLTR_IOCTL_MAPSET,       ZQFLTR_IOCTL_MAPGET,
        ZQFLTR_IOCTL_SNAPFORWARD, ZQFLTR_IOCTL_SNAPROLLBACK, ZQFLTR_IOCTL_VSSWATCH,
        ZQFLTR_IOCTL_VSSCANCEL,   ZQFLTR_IOCTL_MAPQUERY_COW, ZQFLTR_IOCTL_STOPTHREADS_COW};
    // Byte 4,096 is kept to show that a refused DISKWRITE at the offset placed in the input
    // changed nothing.
    const UCHAR before = KvFakeVolumeData(f.volume)[4096];
    // From here on the caller is an ordinary user account.
    KvHostSetThreadAccount(KvRequestorUser, 1000);
    for (ULONG code : codes) {
        SCOPED_TRACE(code);
        std::vector<UCHAR> input = FilterBuffer(0x99), output = FilterBuffer(0x11);
        ULONGLONG offset = 4096;
        std::memcpy(input.data(), &offset, sizeof offset);
        // returned starts at 7 so the check below shows that a refusal sets it to 0; output keeps
        // its 0x11 fill.
        ULONG returned = 7;
        EXPECT_EQ(STATUS_ACCESS_DENIED, f.Control(code, input, output, &returned));
        EXPECT_EQ(0u, returned);
        EXPECT_EQ(0x11, output[0]);
    }
    EXPECT_EQ(before, KvFakeVolumeData(f.volume)[4096]);
    EXPECT_EQ(1u, f.ext->VolumeNumber);
    EXPECT_EQ(0u, f.ext->Watch);
    EXPECT_EQ(std::set<ULONGLONG>{0}, f.LiveBlocks());
    // Still as the user: a map query is allowed and reports the number MAPSET gave.
    EXPECT_EQ(1u, f.MapQuery().VolumeNumber);
    // With the administrator account restored the watch request succeeds, so the refusals came
    // from the caller's account.
    KvHostSetThreadAccount(KvRequestorAdministrator, 0);
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_VSSWATCH));
}

// Buffers shorter than 65,536 bytes are refused before anything is read or written.
TEST(LowerControl, ShortBuffersAreRefused) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    struct Case {
        ULONG in, out;
    } cases[] = {{65535, 65536}, {65536, 65535}, {0, 0}, {8, 4104}};
    // MAPQUERY is among them, so even a query needs full-size buffers.
    const ULONG codes[] = {ZQFLTR_IOCTL_MAPQUERY,  ZQFLTR_IOCTL_MAPGET, ZQFLTR_IOCTL_DISKREAD,
                           ZQFLTR_IOCTL_DISKWRITE, ZQFLTR_IOCTL_MAPSET, ZQFLTR_IOCTL_VSSWATCH};
    for (ULONG code : codes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << code << " " << c.in << "/" << c.out);
            // Each buffer is one byte longer than the length passed, so output[c.out] shows
            // whether anything was written past the declared end.
            std::vector<UCHAR> input(c.in + 1, 0), output(c.out + 1, 0x22);
            ULONG returned = 7;
            EXPECT_EQ(STATUS_INVALID_PARAMETER,
                      KvHostDeviceIoControl(f.volume, code, input.data(), c.in, output.data(),
                                            c.out, &returned));
            EXPECT_EQ(0u, returned);
            EXPECT_EQ(0x22, output[c.out]);
        }
    }
    // VSSWATCH was refused every time, so Watch never became 1.
    EXPECT_EQ(0u, f.ext->Watch);
}
