// FAT volumes whose data area starts off a cluster boundary (made by mkfs.fat
// without alignment, and the usual FAT16 layout of one reserved sector and a
// 32-sector root folder), clusters larger than a sector: every cluster then
// straddles two cluster-sized units of the volume. Their bitmaps, file runs,
// cleared page files and block reads, beside an aligned FAT32 volume whose
// numbers stay as they are.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "block_reads.h"
#include "cluster_maps.h"
#include "inventory.h"
#include "volume_fixture.h"

namespace kvprobe::test {
namespace {

constexpr char16_t kSnapshot[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

struct FatLayoutCase {
    const char* name;
    const char* mkfsOptions;  // besides -S 512
    uint64_t volumeBytes;
    UINT32 offBoundary;  // data-area offset modulo the cluster size
    bool fillToTheEnd;   // a file takes the volume's last cluster
};

std::ostream& operator<<(std::ostream& out, const FatLayoutCase& c) {
    return out << c.name;
}

const FatLayoutCase kLayouts[] = {
    {"Fat32Clusters1K", "-F 32 -s 2 -a -R 33", 72ull << 20, 512, false},
    {"Fat16Clusters2K", "-F 16 -s 4 -a -R 1 -r 512", 9ull << 20, 512, false},
    {"Fat16Clusters2KOff1536", "-F 16 -s 4 -a -R 3 -r 512", 9ull << 20, 1536, true},
    {"Fat16Clusters4K", "-F 16 -s 8 -a -R 1 -r 512", 20ull << 20, 512, false},
    // Its last unit reaches 1,024 bytes past the volume's end.
    {"Fat16EndingInsideItsLastUnit", "-F 16 -s 4 -a -R 1 -r 512", (9ull << 20) - 1024, 512, true},
    {"Fat32Aligned", "-F 32 -s 2 -a -R 32", 72ull << 20, 0, false},
};

// The volume's geometry as its boot sector states it.
struct BootGeometry {
    UINT32 clusterSize = 0;
    UINT64 dataOffset = 0;
};

BootGeometry ReadBootGeometry(const std::string& image) {
    unsigned char b[512] = {0};
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(b), 512);
    auto le16 = [&](int at) { return UINT32{b[at]} | UINT32{b[at + 1]} << 8; };
    auto le32 = [&](int at) { return le16(at) | le16(at + 2) << 16; };
    const UINT32 sector = le16(11);
    const UINT64 fatSectors = le16(22) != 0 ? le16(22) : le32(36);
    const UINT64 rootSectors = (UINT64{le16(17)} * 32 + sector - 1) / sector;
    BootGeometry g;
    g.clusterSize = sector * b[13];
    g.dataOffset = (le16(14) + UINT64{b[16]} * fatSectors + rootSectors) * sector;
    return g;
}

class UnalignedFat : public ::testing::TestWithParam<FatLayoutCase> {
protected:
    void SetUp() override {
        const FatLayoutCase& c = GetParam();
        ASSERT_TRUE(RunQuiet("truncate -s " + std::to_string(c.volumeBytes) + " " + image()));
        ASSERT_TRUE(
            RunQuiet(std::string("mkfs.fat -S 512 ") + c.mkfsOptions + " -n UNALIGNED " + image()));
        boot_ = ReadBootGeometry(image());
        ASSERT_GT(boot_.clusterSize, 512u);
        ASSERT_EQ(boot_.dataOffset % boot_.clusterSize, c.offBoundary);
        machine_ = std::make_unique<ImageMachine>();
        ASSERT_TRUE(machine_->AddVolume(u'F', image(), 0, c.volumeBytes));
        KvVolumeSpace space{};
        ASSERT_EQ(KvVolumeGetSpace(machine_->Volume(u'F'), &space), static_cast<DWORD>(0));
        fsClusters_ = space.totalClusters;
    }

    std::string image() const { return dir_.File("fat.img"); }
    UINT32 C() const { return boot_.clusterSize; }
    UINT64 D() const { return boot_.dataOffset; }
    // Units in front of the data area, and the first unit cluster j touches.
    UINT64 Leading() const { return (D() + C() - 1) / C(); }
    UINT64 Prefix() const { return D() / C(); }

    // first.bin ends 10 bytes before the end of a cluster followed by a free
    // one (gap.bin's, deleted); last.bin follows; with fillToTheEnd a file
    // takes every cluster left up to the volume's last.
    void WriteFiles() {
        KvVolume* volume = machine_->Volume(u'F');
        files_ = {
            {u"\\first.bin", PatternBytes(8 * C() - 10, 1)},
            {u"\\last.bin", PatternBytes(3 * C() + 5, 2)},
        };
        ASSERT_TRUE(WriteVolumeFile(volume, u"\\first.bin", files_[0].second));
        ASSERT_TRUE(WriteVolumeFile(volume, u"\\gap.bin", PatternBytes(C(), 3)));
        ASSERT_TRUE(WriteVolumeFile(volume, u"\\last.bin", files_[1].second));
        if (GetParam().fillToTheEnd) {
            KvVolumeSpace space{};
            ASSERT_EQ(KvVolumeGetSpace(volume, &space), static_cast<DWORD>(0));
            ASSERT_GT(space.freeClusters, 1u);
            files_.push_back(
                {u"\\filler.bin", PatternBytes(size_t{space.freeClusters} * C() - 7, 4)});
            ASSERT_TRUE(WriteVolumeFile(volume, u"\\filler.bin", files_.back().second));
            std::vector<FileExtent> extents = ExtentsOf(*machine_, u"F:\\filler.bin");
            ASSERT_FALSE(extents.empty());
            ASSERT_EQ(static_cast<UINT64>(extents.back().lcn) + extents.back().nextVcn -
                          extents.back().vcn,
                      fsClusters_);
        }
        ASSERT_EQ(KvVolumeDeleteFile(volume, u"\\gap.bin"), static_cast<DWORD>(0));
        ASSERT_EQ(machine_->AddSnapshot(u'F'), 1);
    }

    // The bitmap of the snapshot as the backup service asks for it.
    std::vector<BYTE> SnapshotBitmap(UINT32* bits) {
        BYTE* bitmap = nullptr;
        UINT32 bytes = 0;
        EXPECT_EQ(ReadVolumeBitmap(*machine_, kSnapshot, D(), C(), &bitmap, bits, &bytes),
                  ZQPRB_SUCCESS);
        std::vector<BYTE> copy;
        if (bitmap != nullptr) {
            copy.assign(bitmap, bitmap + bytes);
        }
        FreeBitmap(&bitmap);
        return copy;
    }

    // The file system's own bitmap of the snapshot: bit j for cluster j.
    std::vector<BYTE> ClusterBitmap() {
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        UINT32 bytes = 0;
        EXPECT_EQ(ReadVolumeBitmap(*machine_, kSnapshot, 0, C(), &bitmap, &bits, &bytes),
                  ZQPRB_SUCCESS);
        EXPECT_EQ(bits, fsClusters_);
        std::vector<BYTE> copy(bitmap, bitmap + bytes);
        FreeBitmap(&bitmap);
        return copy;
    }

    // Whether unit u holds a byte of the file system's area or of a used cluster.
    bool UnitInUse(const std::vector<BYTE>& clusters, UINT64 u) const {
        if (u < Leading()) {
            return true;
        }
        // Clusters overlapping [u C, (u + 1) C): those whose bytes
        // [D + j C, D + (j + 1) C) meet it; a few around (u C - D) / C.
        const UINT64 near = (u * C() - D()) / C();
        for (UINT64 j = near < 2 ? 0 : near - 2; j <= near + 2 && j < fsClusters_; ++j) {
            const UINT64 start = D() + j * C();
            if (start < (u + 1) * C() && start + C() > u * C() && BitIsSet(clusters.data(), j)) {
                return true;
            }
        }
        return false;
    }

    TempDir dir_;
    std::unique_ptr<ImageMachine> machine_;
    BootGeometry boot_;
    UINT64 fsClusters_ = 0;
    std::vector<std::pair<std::u16string, std::vector<unsigned char>>> files_;
};

TEST_P(UnalignedFat, TheBitmapCoversTheDataAreaAndEveryUnitAUsedClusterOverlaps) {
    ASSERT_NO_FATAL_FAILURE(WriteFiles());
    UINT32 clusterSize = 0;
    UINT32 total = 0;
    UINT64 offset = 0;
    ASSERT_EQ(machine_->VolumeGeometry(kSnapshot, &clusterSize, &total, &offset), ZQPRB_SUCCESS);
    EXPECT_EQ(offset, D());
    EXPECT_EQ(clusterSize, C());
    // Units up to the data area's end.
    EXPECT_EQ(total, (D() + fsClusters_ * C() + C() - 1) / C());

    UINT32 bits = 0;
    std::vector<BYTE> units = SnapshotBitmap(&bits);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(bits, total);
    ASSERT_GE(units.size(), BytesForBits(bits));
    const std::vector<BYTE> clusters = ClusterBitmap();
    UINT64 wrong = 0;
    UINT64 firstWrong = 0;
    for (UINT64 u = 0; u < bits; ++u) {
        if (BitIsSet(units.data(), u) != UnitInUse(clusters, u) && wrong++ == 0) {
            firstWrong = u;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at unit " << firstWrong << " of " << bits;
}

TEST_P(UnalignedFat, AFilesRunStartsAtTheByteOfItsFirstCluster) {
    ASSERT_NO_FATAL_FAILURE(WriteFiles());
    for (const auto& [name, content] : files_) {
        const std::u16string path = u"F:" + name;
        std::vector<FileExtent> extents = ExtentsOf(*machine_, path);
        ASSERT_EQ(extents.size(), 1u);
        const UINT64 clusters = (content.size() + C() - 1) / C();
        UINT64 starts[1] = {0};
        UINT64 ends[1] = {0};
        UINT32 used = 0;
        UINT32 runs = 0;
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        ASSERT_EQ(LocateFileClusters(*machine_, path.c_str(), &bitmap, &bits, 1, starts, ends,
                                     &used, &runs),
                  ZQPRB_SUCCESS);
        EXPECT_EQ(runs, 1u);
        EXPECT_EQ(used, clusters);
        EXPECT_EQ(starts[0], D() + static_cast<UINT64>(extents[0].lcn) * C());
        EXPECT_EQ(ends[0] - starts[0], clusters * C());
        // The handed-out bitmap marks every unit the file overlaps.
        ASSERT_NE(bitmap, nullptr);
        UINT64 set = 0;
        for (UINT64 u = 0; u < bits; ++u) {
            set += BitIsSet(bitmap, u) ? 1 : 0;
        }
        EXPECT_EQ(set, clusters + (D() % C() != 0 ? 1 : 0));
        EXPECT_TRUE(BitIsSet(bitmap, starts[0] / C()));
        EXPECT_TRUE(BitIsSet(bitmap, (ends[0] - 1) / C()));
        FreeBitmap(&bitmap);

        // The bytes at that offset of the volume are the file's.
        HANDLE device = machine_->Open(u"\\\\.\\F:", GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        std::vector<unsigned char> read(clusters * C());
        DWORD done = 0;
        ASSERT_TRUE(machine_->Seek(device, static_cast<INT64>(starts[0])));
        ASSERT_TRUE(machine_->Read(device, read.data(), static_cast<DWORD>(read.size()), &done));
        machine_->Close(device);
        read.resize(content.size());
        EXPECT_TRUE(read == content) << "the run of a file lies elsewhere";
    }
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_P(UnalignedFat, AFullReadOfTheUsedBlocksHoldsEveryFileByteForByte) {
    ASSERT_NO_FATAL_FAILURE(WriteFiles());
    UINT32 bits = 0;
    std::vector<BYTE> units = SnapshotBitmap(&bits);
    ASSERT_FALSE(units.empty());
    // The blocks of the volume as the table of contents counts them.
    const UINT64 volumeBytes = GetParam().volumeBytes;
    const UINT64 unitBytes = UINT64{bits} * C();
    const UINT64 blocks = Blocks64KOf(unitBytes < volumeBytes ? unitBytes : volumeBytes);
    std::string copy(blocks * kBlockBytes, '\0');
    HANDLE device = machine_->Open(kSnapshot, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    UINT32 bad = 0;
    for (UINT64 b = 0; b < blocks; ++b) {
        UINT64 next = 0;
        UINT32 used = 0;
        UINT32 reads = 0;
        ASSERT_EQ(ReadUsedBlock(*machine_, device, units.data(), bits, C(), 0, b,
                                reinterpret_cast<BYTE*>(copy.data() + b * kBlockBytes), nullptr,
                                &next, &used, &reads, &bad),
                  ZQPRB_SUCCESS)
            << "block " << b;
    }
    machine_->Close(device);
    EXPECT_EQ(bad, 0u) << "a read past the volume's end was taken for a bad sector";
    copy.resize(volumeBytes);
    const std::string copyPath = dir_.File("copy.img");
    std::ofstream(copyPath, std::ios::binary) << copy;

    EXPECT_TRUE(RunQuiet("fsck.fat -n " + copyPath));
    ASSERT_TRUE(machine_->AddVolume(u'G', copyPath, 0, volumeBytes, false, true));
    for (const auto& [name, content] : files_) {
        const std::vector<unsigned char> read = ReadVolumeFile(machine_->Volume(u'G'), name);
        ASSERT_EQ(read.size(), content.size()) << std::string(name.begin(), name.end());
        size_t firstDifference = 0;
        while (firstDifference < read.size() && read[firstDifference] == content[firstDifference]) {
            ++firstDifference;
        }
        EXPECT_EQ(firstDifference, content.size())
            << std::string(name.begin(), name.end()) << " differs";
    }
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

TEST_P(UnalignedFat, ClearingAPageFileKeepsTheUnitsItSharesAndSettingMarksEveryUnit) {
    KvVolume* volume = machine_->Volume(u'F');
    const std::vector<unsigned char> before = PatternBytes(2 * C() + 1, 5);
    ASSERT_TRUE(WriteVolumeFile(volume, u"\\before.bin", before));
    ASSERT_TRUE(WriteVolumeFile(volume, u"\\pagefile.sys", PatternBytes(4 * C(), 6)));
    ASSERT_TRUE(WriteVolumeFile(volume, u"\\after.bin", PatternBytes(3 * C(), 7)));
    ASSERT_EQ(machine_->AddSnapshot(u'F'), 1);
    const std::u16string snapshot(kSnapshot);
    std::vector<FileExtent> page = ExtentsOf(*machine_, snapshot + u"\\pagefile.sys");
    std::vector<FileExtent> front = ExtentsOf(*machine_, snapshot + u"\\before.bin");
    std::vector<FileExtent> back = ExtentsOf(*machine_, snapshot + u"\\after.bin");
    ASSERT_EQ(page.size(), 1u);
    ASSERT_EQ(front.size(), 1u);
    ASSERT_EQ(back.size(), 1u);
    // The three lie one behind the other.
    const UINT64 pageLcn = static_cast<UINT64>(page[0].lcn);
    ASSERT_EQ(static_cast<UINT64>(front[0].lcn) + 3, pageLcn);
    ASSERT_EQ(pageLcn + 4, static_cast<UINT64>(back[0].lcn));

    UINT32 bits = 0;
    std::vector<BYTE> bitmap = SnapshotBitmap(&bits);
    ASSERT_FALSE(bitmap.empty());
    const std::vector<BYTE> whole = bitmap;
    HANDLE pageFile = machine_->Open((snapshot + u"\\pagefile.sys").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    UINT32 count = 0;
    ASSERT_EQ(MarkFileClusters(*machine_, pageFile, D(), C(), 0, bitmap.data(), bits, &count),
              ZQPRB_SUCCESS);
    EXPECT_EQ(count, 4u);
    // The units of before.bin and after.bin are all kept, those the page file
    // alone covers are cleared.
    for (UINT64 u = 0; u < bits; ++u) {
        const UINT64 startByte = u * C();
        const UINT64 endByte = startByte + C();
        const UINT64 pageStart = D() + pageLcn * C();
        const UINT64 pageEnd = pageStart + 4 * C();
        const bool onlyPage = startByte >= pageStart && endByte <= pageEnd;
        EXPECT_EQ(BitIsSet(bitmap.data(), u), onlyPage ? false : BitIsSet(whole.data(), u))
            << "unit " << u;
    }
    const UINT64 frontLastByte = D() + (pageLcn * C()) - 1;
    const UINT64 backFirstByte = D() + (pageLcn + 4) * C();
    EXPECT_TRUE(BitIsSet(bitmap.data(), frontLastByte / C()));
    EXPECT_TRUE(BitIsSet(bitmap.data(), backFirstByte / C()));

    ASSERT_EQ(MarkFileClusters(*machine_, pageFile, D(), C(), 1, bitmap.data(), bits, &count),
              ZQPRB_SUCCESS);
    machine_->Close(pageFile);
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(bitmap == whole) << "setting the page file's clusters back";
    EXPECT_EQ(machine_->OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnalignedFat, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<FatLayoutCase>& layout) {
                             return std::string(layout.param.name);
                         });

}  // namespace
}  // namespace kvprobe::test
