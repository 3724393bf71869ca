// A snapshot as the backup service reads it: its bitmap, the page file's
// clusters cleared from it, and its used blocks as they were when it was taken.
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

// Uses VolumeTest unchanged under a name of its own.
class SnapshotReadTest : public VolumeTest {};

constexpr char16_t kSnapshot[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

// Opens the existing file with OPEN_EXISTING and writes from its start, so the file is not
// recreated. Returns true only when every byte was written; the handle is closed whatever the
// result.
bool OverwriteInPlace(KvVolume* volume, const std::u16string& path,
                      const std::vector<unsigned char>& bytes) {
    KvFile* file = nullptr;
    if (KvFileOpen(volume, path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, &file,
                   nullptr) != ERROR_SUCCESS) {
        return false;
    }
    DWORD written = 0;
    DWORD error = KvFileWrite(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    KvFileClose(file);
    return error == ERROR_SUCCESS && written == bytes.size();
}

TEST_F(SnapshotReadTest, ReadsTheSnapshotWithoutThePageFile) {
    SetUpMachine(16, false);
    KvVolume* live = machine_->Volume(u'C');
    // data.bin (10 clusters of pattern 1) and an 8-cluster page file are written before the
    // snapshot. data.bin is overwritten and later.bin is added after it, so the snapshot must
    // still give pattern 1 and must not show later.bin.
    const std::vector<unsigned char> old = PatternBytes(10 * 4096, 1);
    ASSERT_TRUE(WriteVolumeFile(live, u"\\data.bin", old));
    ASSERT_TRUE(WriteVolumeFile(live, u"\\pagefile.sys", PatternBytes(8 * 4096, 2)));
    ASSERT_EQ(machine_->AddSnapshot(u'C'), 1);
    ASSERT_TRUE(OverwriteInPlace(live, u"\\data.bin", PatternBytes(10 * 4096, 3)));
    ASSERT_TRUE(WriteVolumeFile(live, u"\\later.bin", PatternBytes(6 * 4096, 4)));

    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    ASSERT_EQ(machine_->VolumeGeometry(kSnapshot, &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(ReadVolumeBitmap(*machine_, kSnapshot, offset, clusterSize, &bitmap, &bits, &bytes),
              ZQPRB_SUCCESS);
    // The bitmap holds one bit per cluster of the snapshot volume.
    EXPECT_EQ(bits, total);

    const std::u16string snapshot(kSnapshot);
    std::vector<FileExtent> page = ExtentsOf(*machine_, snapshot + u"\\pagefile.sys");
    ASSERT_EQ(page.size(), 1u);
    HANDLE pageFile = machine_->Open((snapshot + u"\\pagefile.sys").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    UINT32 cleared = 0;
    // Clears the bits of the page file's clusters: 8 × 4096 bytes in 4096-byte clusters gives 8
    // cleared bits, and the first cluster of its single extent must now be clear.
    ASSERT_EQ(MarkFileClusters(*machine_, pageFile, offset, clusterSize, 0, bitmap, bits, &cleared),
              ZQPRB_SUCCESS);
    machine_->Close(pageFile);
    EXPECT_EQ(cleared, 8u);
    EXPECT_FALSE(BitIsSet(bitmap, static_cast<UINT64>(page[0].lcn)));

    // later.bin is located through the live volume; its first cluster was free when the snapshot
    // was taken, so that bit is clear.
    std::vector<FileExtent> later = ExtentsOf(*machine_, u"C:\\later.bin");
    ASSERT_FALSE(later.empty());
    EXPECT_FALSE(BitIsSet(bitmap, static_cast<UINT64>(later[0].lcn)));  // free in the snapshot

    std::vector<FileExtent> data = ExtentsOf(*machine_, snapshot + u"\\data.bin");
    ASSERT_EQ(data.size(), 1u);
    HANDLE device = machine_->Open(kSnapshot, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    std::vector<unsigned char> read;
    // Reads from the first cluster of data.bin one block at a time. ReadUsedBlock reports the next
    // cluster to read, and the loop stops once at least as many bytes as the old data have been
    // collected.
    UINT32 cluster = static_cast<UINT32>(data[0].lcn);
    while (read.size() < old.size()) {
        std::vector<BYTE> block(kBlockBytes);
        UINT32 next = 0;
        UINT32 used = 0;
        UINT32 reads = 0;
        UINT32 bad = 0;
        ASSERT_EQ(ReadUsedBlock(*machine_, device, bitmap, bits, clusterSize, cluster, 0,
                                block.data(), &next, nullptr, &used, &reads, &bad),
                  ZQPRB_SUCCESS);
        read.insert(read.end(), block.begin(), block.end());
        cluster = next;
    }
    machine_->Close(device);
    // The last block can go past the file, so the result is cut to the file's length before it is
    // compared.
    read.resize(old.size());
    EXPECT_EQ(read, old);
    FreeBitmap(&bitmap);
    // Every handle the test opened has been closed.
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace kvprobe::test
