// The table of contents and the exports on a machine of the platform for FAT
// volumes whose data area starts off a cluster boundary, beside one whose data
// area is aligned: the units counted reach the data area's end, the volume's
// bitmap has as many, and a file's run is the byte offset of its first cluster.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>
#include <win32/ioctl.h>
#include <win32/windows.h>

#include "disk_images.h"
#include "probe_machine.h"

namespace kvprobe::test {
namespace {

// One partition of the test disk. Its start sector is written into the partition's own boot sector
// (mkfs.fat -h) and into the partition table, so both must agree.
struct FatPartition {
    const char* letter;
    UINT64 startSector;
    UINT64 sectors;
    const char* mkfsOptions;
    UINT32 offBoundary;  // the data area's offset modulo the cluster size
};

// One MBR disk of four FAT partitions: FAT32 with 1 KiB clusters, FAT16 with
// 2 KiB clusters in the usual layout (its last unit reaching past the end),
// FAT16 with 4 KiB clusters, and an aligned FAT32 with 1 KiB clusters.
const FatPartition kPartitions[] = {
    {"E", 2048, 147456, "-F 32 -s 2 -a -R 33", 512},
    {"F", 2048 + 147456, 18430, "-F 16 -s 4 -a -R 1 -r 512", 512},
    {"G", 2048 + 147456 + 18430, 40960, "-F 16 -s 8 -a -R 1 -r 512", 512},
    {"H", 2048 + 147456 + 18430 + 40960, 147456, "-F 32 -s 2 -a -R 32", 0},
};

// Reads a little-endian integer of `bytes` bytes. It starts from the highest byte so each lower
// byte is shifted in beneath it; the bytes {0x00, 0x02} give 0x0200 = 512.
UINT64 Le(const unsigned char* at, int bytes) {
    UINT64 value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

class UnalignedFatToc : public ::testing::Test {
protected:
    // Each partition is built as its own image file, formatted, and given a 9-byte NOTE.TXT with
    // mcopy. Its table line is queued; the table is written onto the disk image once that image
    // has its final size. Then the geometry is read back from each boot sector before the
    // partition's bytes are copied into the disk at its start sector.
    void SetUp() override {
        machine_ = std::make_unique<ProbeMachine>();
        const std::string image = machine_->DiskPath("fat.img");
        UINT64 end = 0;
        std::string table = "label: dos\\nunit: sectors\\n\\n";
        for (const FatPartition& p : kPartitions) {
            const std::string part = image + "." + p.letter;
            ASSERT_TRUE(
                RunQuiet("truncate -s " + std::to_string(p.sectors * 512) + " '" + part + "'"));
            ASSERT_TRUE(RunQuiet(std::string("mkfs.fat -S 512 ") + p.mkfsOptions + " -h " +
                                 std::to_string(p.startSector) + " '" + part + "'"));
            ASSERT_TRUE(RunQuiet("printf 'unaligned' > '" + part +
                                 ".txt' && MTOOLS_SKIP_CHECK=1 mcopy -i '" + part + "' '" + part +
                                 ".txt' ::/NOTE.TXT"));
            // Type "c" is chosen only when the options begin with "-F 32"; every other partition
            // is typed "6".
            table +=
                "start=" + std::to_string(p.startSector) + ", size=" + std::to_string(p.sectors) +
                ", type=" + (std::string(p.mkfsOptions).find("-F 32") == 0 ? "c" : "6") + "\\n";
            // The partitions are listed in disk order, so after the loop `end` is the last
            // partition's end: 356350 sectors for the table above.
            end = p.startSector + p.sectors;
        }
        // 2048 spare sectors are left after the last partition, so the disk holds 358398 sectors.
        ASSERT_TRUE(
            RunQuiet("truncate -s " + std::to_string((end + 2048) * 512) + " '" + image + "'"));
        ASSERT_TRUE(RunQuiet("printf '" + table + "' | sfdisk -q '" + image + "'"));
        for (const FatPartition& p : kPartitions) {
            const std::string part = image + "." + p.letter;
            unsigned char boot[512] = {0};
            std::ifstream(part, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
            // These are the FAT boot-sector fields: bytes per sector at 11, sectors per cluster at
            // 13, reserved sectors at 14, FAT count at 16, root entries at 17, and 16-bit total
            // sectors and FAT size at 19 and 22. The 32-bit fallbacks are at 32 and 36, used when
            // the 16-bit field is zero.
            const UINT64 sector = Le(boot + 11, 2);
            const UINT64 fatSectors = Le(boot + 22, 2) != 0 ? Le(boot + 22, 2) : Le(boot + 36, 4);
            Geometry g;
            g.clusterSize = static_cast<UINT32>(sector * boot[13]);
            // The data area follows the reserved sectors, the FATs and the root directory, rounded
            // up to whole sectors. FAT32 has no root entries, so only the first term counts. With
            // two FATs, E's 33 reserved sectors give an odd sector count, so its offset is 512
            // past a 1 KiB boundary, while H's 32 give 0.
            g.dataOffset = (Le(boot + 14, 2) + boot[16] * fatSectors) * sector +
                           (Le(boot + 17, 2) * 32 + sector - 1) / sector * sector;
            const UINT64 totalSectors = Le(boot + 19, 2) != 0 ? Le(boot + 19, 2) : Le(boot + 32, 4);
            // Only whole clusters after the data area are counted; trailing bytes that don't fill
            // a cluster are dropped.
            g.clusters = (totalSectors * sector - g.dataOffset) / g.clusterSize;
            geometry_.push_back(g);
            // This stops the test early if mkfs.fat laid a volume out differently from what
            // kOffBoundary expects.
            ASSERT_EQ(g.dataOffset % g.clusterSize, p.offBoundary) << p.letter;
            ASSERT_TRUE(CopyInto(part, image, p.startSector * 512));
            ASSERT_TRUE(RunQuiet("rm -f '" + part + "' '" + part + ".txt'"));
        }
        MachineDisk disk{"fat.img", "sata", false, "", {"1=E", "2=F", "3=G", "4=H"}};
        ASSERT_TRUE(machine_->Boot({disk}));
    }

    struct Geometry {
        UINT32 clusterSize = 0;
        UINT64 dataOffset = 0;
        UINT64 clusters = 0;
    };

    std::unique_ptr<ProbeMachine> machine_;
    std::vector<Geometry> geometry_;
};

TEST_F(UnalignedFatToc, UnitsReachTheDataAreasEndAndRunsStartAtTheirClusters) {
    auto toc = std::make_unique<TocDataStruct>();
    // The partitions are checked at volume indexes 1 to 4; index 0 of the five volumes is not
    // examined here.
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    ASSERT_EQ(toc->DiskCount, 1u);
    ASSERT_EQ(toc->Disks[0].VolumeCount, 5u);
    for (size_t i = 0; i < std::size(kPartitions); ++i) {
        const FatPartition& p = kPartitions[i];
        const Geometry& g = geometry_[i];
        SCOPED_TRACE(p.letter);
        const TocVolume& v = toc->Disks[0].Volumes[i + 1];
        ASSERT_EQ(v.DriveLetter, static_cast<WCHAR>(p.letter[0]));
        EXPECT_EQ(v.ClusterSize, g.clusterSize);
        EXPECT_EQ(v.VolByteOffset, g.dataOffset);
        // Units of cluster size are counted from the volume's first byte to the data area's end,
        // rounded up, so a partial unit at an unaligned start counts too. Example: E, with offset
        // 512 and 1 KiB clusters, gives clusters + 1.
        const UINT64 units =
            (g.dataOffset + g.clusters * g.clusterSize + g.clusterSize - 1) / g.clusterSize;
        EXPECT_EQ(v.TotalClusters, units);
        const UINT64 volumeBytes = p.sectors * 512;
        const UINT64 unitBytes = units * g.clusterSize;
        // The covered bytes are capped at the volume's size before rounding up to 64 KiB. This
        // matters for F, whose last unit reaches past the partition's end.
        EXPECT_EQ(v.Blocks64K,
                  ((unitBytes < volumeBytes ? unitBytes : volumeBytes) + 65535) / 65536);

        const WCHAR device[] = {u'\\', u'\\', u'.', u'\\', v.DriveLetter, u':', 0};
        UINT32 total = 0;
        UINT64 offset = 0;
        UINT32 clusterSize = 0;
        ASSERT_EQ(ZQPRB_getvolinfo(device, nullptr, nullptr, &clusterSize, &total, nullptr, &offset,
                                   nullptr, nullptr),
                  0u);
        EXPECT_EQ(total, v.TotalClusters);
        EXPECT_EQ(offset, g.dataOffset);
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        UINT32 bytes = 0;
        ASSERT_EQ(ZQPRB_getbitmap(device, v.VolByteOffset, v.ClusterSize, &bitmap, &bits, &bytes),
                  0u);
        EXPECT_EQ(bits, v.TotalClusters);
        ZQPRB_freebitmap(&bitmap);

        const WCHAR note[] = {v.DriveLetter, u':', u'\\', u'N', u'O', u'T',
                              u'E',          u'.', u'T',  u'X', u'T', 0};
        // The platform's own extent list serves as the reference. NOTE.TXT holds 9 bytes, so the
        // one extent in this buffer covers the whole file.
        HANDLE file = CreateFileW(note, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        STARTING_VCN_INPUT_BUFFER from{};
        RETRIEVAL_POINTERS_BUFFER extents{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &from, sizeof from,
                                    &extents, sizeof extents, &returned, nullptr));
        CloseHandle(file);
        UINT64 start = 0;
        UINT64 end = 0;
        UINT32 used = 0;
        UINT32 runs = 0;
        ASSERT_EQ(ZQPRB_getlcnfile_dep(note, nullptr, nullptr, 1, &start, &end, &used, &runs), 0u);
        EXPECT_EQ(runs, 1u);
        EXPECT_EQ(used, 1u);
        // The platform numbers clusters from the data area, while the probe reports byte offsets
        // from the volume's start, so the data offset is added.
        EXPECT_EQ(start, g.dataOffset +
                             static_cast<UINT64>(extents.Extents[0].Lcn.QuadPart) * g.clusterSize);
        EXPECT_EQ(end - start, g.clusterSize);
    }
}

}  // namespace
}  // namespace kvprobe::test
