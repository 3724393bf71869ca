// 64 KiB block reads: used clusters only, raw sectors, and bad sectors.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "block_reads.h"
#include "cluster_maps.h"
#include "volume_fixture.h"

namespace kvprobe::test {
namespace {

// Each test starts from the NTFS machine that SetUpMachine(16, false) builds, with a read handle
// on its C: volume device.
class BlockReadTest : public VolumeTest {
protected:
    void SetUp() override {
        SetUpMachine(16, false);
        volume_ = machine_->Open(u"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
        ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
    }
    // The handle is closed only while a machine exists.
    void TearDown() override {
        if (machine_ != nullptr) {
            machine_->Close(volume_);
        }
    }
    // Reads bytes from the NTFS image at a volume offset, shifted by kPartitionOffset to where the
    // volume lies inside the image.
    std::vector<unsigned char> Image(uint64_t volumeOffset, size_t length) {
        std::vector<unsigned char> bytes(length);
        ImageReader reader(ntfsImage());
        UINT32 done = 0;
        EXPECT_TRUE(reader.Seek(kPartitionOffset + volumeOffset));
        EXPECT_TRUE(reader.Read(bytes.data(), static_cast<UINT32>(length), &done));
        return bytes;
    }
    HANDLE volume_ = INVALID_HANDLE_VALUE;
};

// Reads every block of a volume with its bitmap and compares each cluster
// with the image: used clusters as they are there, unused ones zero.
void ExpectBlocksReproduceImage(ImageMachine& machine, const char16_t* device,
                                const std::string& image) {
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    // On FAT the data offset is nonzero and is passed on to ReadVolumeBitmap; on NTFS it is 0.
    ASSERT_EQ(machine.VolumeGeometry(device, &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    // The call allocates the bitmap, which must be returned through FreeBitmap at the end.
    ASSERT_EQ(ReadVolumeBitmap(machine, device, offset, clusterSize, &bitmap, &bits, &bytes),
              ZQPRB_SUCCESS);
    HANDLE volume = machine.Open(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    ImageReader reader(image);
    // With 4096-byte clusters a 64 KiB block holds 16 of them. The block count rounds up, so 40
    // clusters make 3 blocks, the last one short.
    const UINT32 perBlock = kBlockBytes / clusterSize;
    const UINT64 blocks = (UINT64{bits} + perBlock - 1) / perBlock;
    std::vector<BYTE> block(kBlockBytes);
    std::vector<BYTE> want(kBlockBytes);
    UINT32 totalUsed = 0;
    for (UINT64 b = 0; b < blocks; ++b) {
        UINT64 next = 0;
        UINT32 used = 0;
        UINT32 reads = 0;
        UINT32 bad = 0;
        // The 0xAA fill makes any byte the read leaves unwritten fail the compare, since unused
        // clusters must come back as zero.
        memset(block.data(), 0xAA, block.size());
        // With the UINT32 next pointer null, the call reads block b by its index and reports the
        // next block index through the UINT64 pointer, here always b + 1.
        ASSERT_EQ(ReadUsedBlock(machine, volume, bitmap, bits, clusterSize, 0, b, block.data(),
                                nullptr, &next, &used, &reads, &bad),
                  ZQPRB_SUCCESS);
        EXPECT_EQ(next, b + 1);
        EXPECT_EQ(bad, 0u);
        UINT32 done = 0;
        // Block b lies at b times 64 KiB from the volume start even on FAT, whose cluster count
        // includes the area in front of the data.
        ASSERT_TRUE(reader.Seek(kPartitionOffset + b * kBlockBytes));
        ASSERT_TRUE(reader.Read(want.data(), kBlockBytes, &done));
        for (UINT64 c = 0; c < perBlock; ++c) {
            // Clusters past the bitmap's last bit, which occur in a short last block, are expected
            // as zero as well.
            if (b * perBlock + c >= bits || !BitIsSet(bitmap, b * perBlock + c)) {
                memset(want.data() + c * clusterSize, 0, clusterSize);
            }
        }
        ASSERT_EQ(memcmp(block.data(), want.data(), kBlockBytes), 0) << "block " << b;
        totalUsed += used;
    }
    UINT32 set = 0;
    UINT32 runs = 0;
    // Room 0 with null arrays only counts. The used clusters of all blocks must add up to the set
    // bits.
    ASSERT_EQ(CountBitmapRuns(bitmap, bits, 0, &set, &runs, nullptr, nullptr), ZQPRB_SUCCESS);
    EXPECT_EQ(totalUsed, set);
    UINT64 past = 0;
    // Block index blocks is one past the last block and is refused.
    EXPECT_EQ(ReadUsedBlock(machine, volume, bitmap, bits, clusterSize, 0, blocks, block.data(),
                            nullptr, &past, nullptr, nullptr, nullptr),
              ZQPRB_ERR_READBLK_INVALID_ADD);
    machine.Close(volume);
    FreeBitmap(&bitmap);
}

// Files of 70000 to 115000 bytes give the bitmap used runs of different lengths. FlushAll writes
// them into the image file, which the check then reads directly.
TEST_F(BlockReadTest, UsedClusterBlocksReproduceTheNtfsVolumeWithZerosElsewhere) {
    for (unsigned i = 0; i < 6; ++i) {
        ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\file" + std::u16string(1, u'0' + i),
                                    PatternBytes(70000 + i * 9000, i)));
    }
    machine_->FlushAll();
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    ASSERT_EQ(machine_->VolumeGeometry(u"\\\\.\\C:", &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    ASSERT_NE(total % 16, 0u);  // the last block is a short one
    ExpectBlocksReproduceImage(*machine_, u"\\\\.\\C:", ntfsImage());
}

// Runs on the plain fixture so that it can set up the FAT machine itself instead of opening C:.
TEST_F(VolumeTest, UsedClusterBlocksReproduceTheFat32VolumeWithItsDataAreaInFront) {
    SetUpMachine(16, true);
    ExpectBlocksReproduceImage(*machine_, u"\\\\.\\F:", fatImage());
}

// Byte 0x55 marks clusters 0, 2, 4 and so on. In cluster mode the walk starts at cluster first and
// returns the next start through the UINT32 pointer, and the block index 99 plays no part. With 40
// clusters of 4096 bytes the walk goes 0→16, 16→32 and 32→40, which is three blocks.
TEST_F(BlockReadTest, ClusterModeWalksTheVolumeAndAlternatingClustersReadOneByOne) {
    // A caller's bitmap with every other cluster in use.
    std::vector<BYTE> bitmap(8, 0x55);
    std::vector<BYTE> block(kBlockBytes);
    UINT32 next = 0;
    UINT32 used = 0;
    UINT32 reads = 0;
    UINT32 bad = 0;
    UINT32 blocks = 0;
    for (UINT32 first = 0; first < 40; first = next, ++blocks) {
        ASSERT_EQ(ReadUsedBlock(*machine_, volume_, bitmap.data(), 40, 4096, first, 99,
                                block.data(), &next, nullptr, &used, &reads, &bad),
                  ZQPRB_SUCCESS);
        EXPECT_EQ(next, first + (first + 16 <= 40 ? 16 : 40 - first));
        EXPECT_EQ(reads, used);  // no two used clusters touch
    }
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(used, 4u);  // the last block: clusters 32 to 39
}

// A size of 0, and 131072, which is a cluster larger than the 64 KiB block, are both refused with
// INVALID_ADD.
TEST_F(BlockReadTest, RefusesClusterSizesItCannotPlaceInABlock) {
    std::vector<BYTE> bitmap(8, 0xFF);
    std::vector<BYTE> block(kBlockBytes);
    UINT64 next = 0;
    for (UINT32 size : {0u, 131072u}) {
        EXPECT_EQ(ReadUsedBlock(*machine_, volume_, bitmap.data(), 64, size, 0, 0, block.data(),
                                nullptr, &next, nullptr, nullptr, nullptr),
                  ZQPRB_ERR_READBLK_INVALID_ADD);
    }
}

TEST_F(BlockReadTest, BadSectorGivesZerosInItsClusterOnlyAndTheFlag) {
    // One block of content, which is 16 clusters of 4096 bytes, and the test expects it in a
    // single extent.
    std::vector<unsigned char> content = PatternBytes(kBlockBytes, 3);
    ASSERT_TRUE(WriteVolumeFile(machine_->Volume(u'C'), u"\\data.bin", content));
    machine_->FlushAll();
    std::vector<FileExtent> extents = ExtentsOf(*machine_, u"C:\\data.bin");
    ASSERT_EQ(extents.size(), 1u);
    const UINT64 lcn = static_cast<UINT64>(extents[0].lcn);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(ReadVolumeBitmap(*machine_, u"\\\\.\\C:", 0, 4096, &bitmap, &bits, &bytes),
              ZQPRB_SUCCESS);
    // One sector in the middle of the file's sixth cluster.
    machine_->AddBadRange(u'C', (lcn + 5) * 4096 + 1024, 512);
    std::vector<BYTE> block(kBlockBytes, 0xEE);
    UINT32 next = 0;
    UINT32 used = 0;
    UINT32 reads = 0;
    UINT32 bad = 0;
    // Used mode starts at the file's first cluster. The bad sector costs its whole cluster 5,
    // which comes back zero while the other 15 keep their content, and bad counts it once.
    ASSERT_EQ(ReadUsedBlock(*machine_, volume_, bitmap, bits, 4096, static_cast<UINT32>(lcn), 0,
                            block.data(), &next, nullptr, &used, &reads, &bad),
              ZQPRB_SUCCESS);
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(used, 16u);
    for (UINT32 c = 0; c < 16; ++c) {
        std::vector<unsigned char> want(4096, 0);
        if (c != 5) {
            memcpy(want.data(), content.data() + c * 4096, 4096);
        }
        EXPECT_EQ(memcmp(block.data() + c * 4096, want.data(), 4096), 0) << c;
    }

    // A raw read of the same block: only the bad sector is zero.
    std::vector<BYTE> raw(kBlockBytes, 0xEE);
    UINT32 rawBad = 0;
    // The range is 32768 sectors from sector 0 of the volume handle, and block lcn × 4096 / 65536
    // is the one holding the file. Unlike the used read, only the 512 bad bytes come back as zero.
    ASSERT_EQ(ReadRawBlock(*machine_, volume_, 16ull * 1024 * 2, 0, lcn * 4096 / kBlockBytes,
                           &rawBad, raw.data()),
              ZQPRB_SUCCESS);
    // The whole-block compare holds only if the file begins on a block boundary.
    ASSERT_EQ(lcn % 16, 0u) << "the file starts a block";
    EXPECT_EQ(rawBad, 1u);
    std::vector<unsigned char> want(content);
    memset(want.data() + 5 * 4096 + 1024, 0, 512);
    EXPECT_EQ(memcmp(raw.data(), want.data(), kBlockBytes), 0);
    FreeBitmap(&bitmap);
}

TEST_F(BlockReadTest, RawLastBlockOfARangeReadsOnlyItsTailAndClearsTheRest) {
    HANDLE disk = machine_->Open(u"\\\\.\\PhysicalDrive0", GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<BYTE> block(kBlockBytes, 0xAA);
    UINT32 bad = 7;
    // The range starts at disk sector 2048, which the compare places at kPartitionOffset, and is
    // 130 sectors long. Block 1 therefore holds only 130 − 128 = 2 sectors, which is 1024 bytes,
    // and the rest of the buffer is zeroed.
    ASSERT_EQ(ReadRawBlock(*machine_, disk, 130, 2048, 1, &bad, block.data()), ZQPRB_SUCCESS);
    EXPECT_EQ(bad, 0u);
    std::vector<unsigned char> image = Image(kBlockBytes, 1024);
    EXPECT_EQ(memcmp(block.data(), image.data(), 1024), 0);
    std::vector<BYTE> zeros(kBlockBytes - 1024, 0);
    EXPECT_EQ(memcmp(block.data() + 1024, zeros.data(), zeros.size()), 0);
    memset(block.data(), 0xAA, block.size());
    // Block 2 lies past the range and is refused, yet the buffer's first byte comes back 0 instead
    // of the 0xAA fill.
    EXPECT_EQ(ReadRawBlock(*machine_, disk, 130, 2048, 2, &bad, block.data()),
              ZQPRB_ERR_READBLK_INVALID_ADD);
    EXPECT_EQ(block[0], 0u);
    machine_->Close(disk);
}

}  // namespace
}  // namespace kvprobe::test
