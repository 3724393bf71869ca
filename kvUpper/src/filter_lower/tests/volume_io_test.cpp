// Raw reads and writes of the volume below the filter.
#include "lower_fixture.h"

#include <cstring>

using Lines = std::vector<std::string>;

namespace {

// Places the offset in the first 8 bytes of the input. The output is prefilled with 0x33, so bytes
// the reply does not set remain visible; the data read comes back starting at output byte 8.
NTSTATUS DiskRead(LowerFixture& f, ULONGLONG offset, std::vector<UCHAR>& output) {
    std::vector<UCHAR> input = FilterBuffer();
    std::memcpy(input.data(), &offset, sizeof offset);
    output = FilterBuffer(0x33);
    return f.Control(ZQFLTR_IOCTL_DISKREAD, input, output);
}

}  // namespace

// DISKWRITE takes the 8-byte offset followed by 4,096 data bytes. The write goes below the filter,
// so no block is marked.
TEST(LowerVolumeIo, DiskWriteThenDiskReadBelowTheFilter) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    std::vector<UCHAR> input = FilterBuffer(), output = FilterBuffer();
    // 65,536 × 3 = 196,608, the offset shown in both debug lines.
    const ULONGLONG offset = 65536 * 3;
    std::memcpy(input.data(), &offset, sizeof offset);
    // The i*7 pattern wraps modulo 256, so a shifted or partial copy compares unequal.
    for (ULONG i = 0; i < 4096; ++i)
        input[8 + i] = static_cast<UCHAR>(i * 7);
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, f.Control(ZQFLTR_IOCTL_DISKWRITE, input, output));
    EXPECT_EQ(0, std::memcmp(KvFakeVolumeData(f.volume) + offset, input.data() + 8, 4096));
    EXPECT_EQ(std::set<ULONGLONG>{}, f.LiveBlocks());  // written below the filter
    EXPECT_EQ(STATUS_SUCCESS, DiskRead(f, offset, output));
    EXPECT_EQ(0, std::memcmp(output.data() + 8, input.data() + 8, 4096));
    EXPECT_EQ(
        (Lines{"QMFL_27: IOCTL_DISKWRITE: OFF: 196608", "QMFL_27: IOCTL_DISKREAD: OFF: 196608"}),
        kvnt::TakeDbgLines());
}

// On this 8,388,608-byte volume, a read at 8,388,096 is cut from 4,096 to 512 bytes and succeeds.
// A read at the end itself clips to 0 and fails with ERR_ADDR. Offset 100 fits in range but fails
// ERR_ALIGN. Offset 8,392,704 lies beyond the end and fails ERR_ADDR.
TEST(LowerVolumeIo, RangesAreClippedAndChecked) {
    LowerFixture f;  // 8 MiB
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    const ULONGLONG volLen = 8 << 20;
    std::memset(KvFakeVolumeData(f.volume) + volLen - 512, 0x44, 512);
    std::vector<UCHAR> output;
    kvnt::TakeDbgLines();
    EXPECT_EQ(STATUS_SUCCESS, DiskRead(f, volLen - 512, output));
    EXPECT_EQ(0x44, output[8]);
    EXPECT_EQ(0x44, output[8 + 511]);
    EXPECT_EQ(0, output[8 + 512]);  // the rest of the 4,096 bytes is zeroed
    EXPECT_EQ(STATUS_UNSUCCESSFUL, DiskRead(f, volLen, output));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, DiskRead(f, 100, output));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, DiskRead(f, volLen + 4096, output));
    EXPECT_EQ((Lines{"QMFL_27: IOCTL_DISKREAD: OFF: 8388096",
                     "QMFL_27: ReadDev: ERR_OVERFLOW_DET: Offset: 8388096, Len: 4096",
                     "QMFL_27: IOCTL_DISKREAD: OFF: 8388608",
                     "QMFL_27: ReadDev: ERR_OVERFLOW_DET: Offset: 8388608, Len: 4096",
                     "QMFL_27: ReadDev: ERR_ADDR: Offset: 8388608, Len: 0",
                     "QMFL_27: IOCTL_DISKREAD: OFF: 100",
                     "QMFL_27: ReadDev: ERR_ALIGN: Offset: 100, Len: 4096",
                     "QMFL_27: IOCTL_DISKREAD: OFF: 8392704",
                     "QMFL_27: ReadDev: ERR_OVERFLOW_DET: Offset: 8392704, Len: 4096",
                     "QMFL_27: ReadDev: ERR_ADDR: Offset: 8392704, Len: 0"}),
              kvnt::TakeDbgLines());
    // Writes: alignment and missing data are refused as a lack of resources.
    UCHAR data[512] = {};
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, WriteDev(f.ext, 100, data, 512));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, WriteDev(f.ext, 512, nullptr, 512));
    // An offset at the volume's end clips to zero bytes and fails with STATUS_UNSUCCESSFUL, like
    // the read.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, WriteDev(f.ext, volLen, data, 512));
}

// The first whole read fails because bytes 4,096–4,607 fail. The lenient retry then reads
// 4,096-byte pieces: the piece from 4,096 to 8,191 fails and reads as zeros, while the others keep
// 0x66. The 0x99 prefill shows every byte was overwritten.
TEST(LowerVolumeIo, LenientReadKeepsWhatCouldBeRead) {
    LowerFixture f;
    ASSERT_EQ(STATUS_SUCCESS, f.DiskQuery());
    std::memset(KvFakeVolumeData(f.volume), 0x66, 16384);
    KvFakeVolumeFailRange(f.volume, IRP_MJ_READ, 4096, 512, STATUS_DEVICE_DATA_ERROR);
    std::vector<UCHAR> buffer(16384, 0x99);
    EXPECT_EQ(STATUS_SUCCESS, ReadDev(f.ext, buffer.data(), 0, 16384, TRUE));
    EXPECT_EQ(0x66, buffer[4095]);
    EXPECT_EQ(0, buffer[4096]);  // the failed piece reads as zeros
    EXPECT_EQ(0, buffer[8191]);
    EXPECT_EQ(0x66, buffer[8192]);
    // Without leniency, the first failure is returned and no piece retry happens.
    EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, ReadDev(f.ext, buffer.data(), 0, 16384, FALSE));
    // Every piece failing gives the first status.
    KvFakeVolumeFailRange(f.volume, IRP_MJ_READ, 0, 16384, STATUS_DEVICE_DATA_ERROR);
    kvnt::TakeDbgLines();
    // 8,192 bytes make two pieces. Both fail, so the first status comes back and the line reports
    // ClsRd: 2.
    EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, ReadDev(f.ext, buffer.data(), 0, 8192, TRUE));
    EXPECT_EQ((Lines{"QMFL_27: ReadDev: ERR: 0xC000009C, Offset: 0, Len: 8192, ClsRd: 2"}),
              kvnt::TakeDbgLines());
}
