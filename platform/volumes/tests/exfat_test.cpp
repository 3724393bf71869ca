// exFAT volumes are recognised read only: volume information, free space and
// the cluster bitmap, checked against what dump.exfat reports of images made
// with mkfs.exfat. A boot sector or root folder that does not fit the volume
// mounts as raw.
#include "file_system.h"
#include "test_images.h"
#include "text_search.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

namespace kv::volumes::test {
namespace {

// Makes a sparse image of the given size, formats it with mkfs.exfat, and returns a partition that
// covers the whole image from offset 0. For example, 64 MiB is 64 << 20 = 67108864 bytes. A failed
// command is only recorded by EXPECT_EQ, and the partition is still returned.
Partition MakeExfatPartition(const TempFolder& folder, uint64_t megabytes,
                             const std::string& clusterSize, const std::string& label) {
    Partition partition{folder.path("exfat.img"), 0, megabytes << 20};
    EXPECT_EQ(0, RunCommand("truncate -s " + std::to_string(partition.length) + " '" +
                            partition.image + "' && mkfs.exfat -c " + clusterSize + " -L '" +
                            label + "' '" + partition.image + "' >/dev/null"));
    return partition;
}

// The figures dump.exfat reports of an image.
struct DumpFigures {
    uint32_t serial = 0;
    uint64_t clusterBytes = 0;
    uint64_t totalClusters = 0;
    uint64_t freeClusters = 0;
    // Cluster numbers as exFAT counts them, so the first heap cluster is 2.
    uint32_t bitmapCluster = 0;
    uint32_t rootCluster = 0;
};

// Runs dump.exfat and pulls out each figure with a regex: the label, a colon, an optional "0x",
// then hex digits in group 2, parsed in the given base. The serial is read in base 16 and the rest
// in base 10. Returns false if the command fails or a label is missing; the && chain stops at the
// first missing label.
bool Dump(const std::string& image, DumpFigures* figures) {
    std::string text;
    if (RunCommand("dump.exfat '" + image + "'", &text) != 0) {
        return false;
    }
    auto number = [&](const char* label, int base, uint64_t* value) {
        const auto found =
            SearchText(text, std::string(label) + ":[[:space:]]*(0x)?([0-9a-fA-F]+)");
        if (!found) {
            return false;
        }
        *value = std::stoull((*found)[2], nullptr, base);
        return true;
    };
    uint64_t serial = 0;
    uint64_t bitmap = 0;
    uint64_t root = 0;
    const bool found = number("Volume Serial", 16, &serial) &&
                       number("Cluster size", 10, &figures->clusterBytes) &&
                       number("Total Clusters", 10, &figures->totalClusters) &&
                       number("Free Clusters", 10, &figures->freeClusters) &&
                       number("Bitmap start cluster", 10, &bitmap) &&
                       number(R"(Root Cluster \(cluster offset\))", 10, &root);
    // The narrow fields are filled even after a failed search, so callers check the return value
    // before they use them.
    figures->serial = static_cast<uint32_t>(serial);
    figures->bitmapCluster = static_cast<uint32_t>(bitmap);
    figures->rootCluster = static_cast<uint32_t>(root);
    return found;
}

// Bit i is bit i % 8 of byte i / 8, lowest bit first, so the first cluster is bit 0 of byte 0.
// Only the first count bits are counted.
uint64_t CountBits(const std::vector<uint8_t>& bits, uint64_t count) {
    uint64_t set = 0;
    for (uint64_t i = 0; i < count; ++i) {
        set += (bits[i / 8] >> (i % 8)) & 1;
    }
    return set;
}

bool BitOf(const std::vector<uint8_t>& bits, uint64_t lcn) {
    return ((bits[lcn / 8] >> (lcn % 8)) & 1) != 0;
}

void Patch(const std::string& image, uint64_t offset, const void* bytes, size_t length) {
    int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(length), pwrite(fd, bytes, length, static_cast<off_t>(offset)));
    close(fd);
}

// Copies four bytes in host byte order with memcpy, because the offset need not be aligned.
uint32_t BootU32(const std::vector<unsigned char>& boot, size_t offset) {
    uint32_t value;
    std::memcpy(&value, &boot[offset], 4);
    return value;
}

// Byte offset of a heap cluster in an exFAT image.
uint64_t ClusterOffset(const std::vector<unsigned char>& boot, uint32_t cluster) {
    // Under the exFAT boot sector layout, offset 88 holds the first sector of the heap, 108 the
    // bytes-per-sector shift and 109 the sectors-per-cluster shift. Example: a heap at sector 2048
    // with shifts 9 and 3 puts cluster 5 at 2048*512 + 3*4096 = 1060864.
    return (uint64_t{BootU32(boot, 88)} << boot[108]) +
           (uint64_t{cluster - 2} << (boot[108] + boot[109]));
}

TEST(ExfatVolumeTest, AnswersAsDumpExfatReportsTheImage) {
    struct Case {
        uint64_t megabytes;
        const char* clusterSize;
        const char* label;
        std::u16string expectedLabel;
    };
    // 512-byte clusters give a bitmap of many clusters; a label of non-ASCII
    // characters is kept in UTF-16.
    const Case cases[] = {
        {64, "4K", "BackupDisk", u"BackupDisk"},
        {48, "512", "Archiv\xc3\xa9", u"Archiv\u00e9"},
        {96, "32K", "X", u"X"},
    };
    for (const Case& c : cases) {
        // The cluster size tells apart the failures of the three cases.
        SCOPED_TRACE(c.clusterSize);
        TempFolder folder;
        Partition partition = MakeExfatPartition(folder, c.megabytes, c.clusterSize, c.label);
        DumpFigures dump;
        ASSERT_TRUE(Dump(partition.image, &dump));

        // Mounted read only, which is why FILE_READ_ONLY_VOLUME is part of the expected flags
        // below.
        MountedVolume volume(partition, KV_MOUNT_READ_ONLY);
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        EXPECT_EQ(kKvFileSystemExfat, KvVolumeFileSystem(volume.get()));
        KvVolumeInformation info{};
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetInformation(volume.get(), &info));
        EXPECT_EQ(std::u16string(u"exFAT"), info.fileSystemName);
        EXPECT_EQ(c.expectedLabel, info.label);
        EXPECT_EQ(dump.serial, info.serialNumber);
        EXPECT_EQ(255u, info.maxComponentLength);
        EXPECT_EQ(DWORD{FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_READ_ONLY_VOLUME},
                  info.fileSystemFlags);

        KvVolumeSpace space{};
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume.get(), &space));
        EXPECT_EQ(dump.clusterBytes, uint64_t{space.bytesPerSector} * space.sectorsPerCluster);
        EXPECT_EQ(dump.totalClusters, space.totalClusters);
        EXPECT_EQ(dump.freeClusters, space.freeClusters);

        // Asked in chunks of 100 bitmap bytes, as a caller with a small buffer does.
        std::vector<uint8_t> bits;
        uint64_t clusters = 0;
        int calls = 0;
        // 116 output bytes carry 100 bitmap bytes, which is 800 clusters a call. The call count is
        // therefore the cluster count divided by 800, rounded up: for example, 1000 clusters take
        // 2 calls.
        ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 116, &bits, &clusters, &calls));
        EXPECT_EQ(dump.totalClusters, clusters);
        EXPECT_EQ((clusters + 799) / 800, static_cast<uint64_t>(calls));
        // Every used cluster, and only those, has its bit set.
        EXPECT_EQ(dump.totalClusters - dump.freeClusters, CountBits(bits, clusters));
        // LCN 0 is cluster 2.
        EXPECT_TRUE(BitOf(bits, dump.bitmapCluster - 2));
        EXPECT_TRUE(BitOf(bits, dump.rootCluster - 2));
        // The last cluster of a freshly made image is expected to be free.
        EXPECT_FALSE(BitOf(bits, clusters - 1));
    }
}

TEST(ExfatVolumeTest, ClustersMarkedLaterShowInFreeSpaceAndBitmap) {
    TempFolder folder;
    Partition partition = MakeExfatPartition(folder, 32, "4K", "Data");
    DumpFigures before;
    ASSERT_TRUE(Dump(partition.image, &before));
    // Mounted before the patch, so the answers below must reflect the bitmap as it is on disk when
    // they are asked.
    MountedVolume volume(partition);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());

    // Mark clusters 100..115 used in the allocation bitmap, as a writer would.
    const auto boot = ReadImage(partition.image, 0, 512);
    const uint8_t used[2] = {0xFF, 0xFF};
    // Byte (100 - 2) / 8 = 12 and byte 13 hold bits 96..111, which are clusters 98..113.
    // dump.exfat must then report 16 fewer free clusters, which shows all 16 were free before.
    Patch(partition.image, ClusterOffset(boot, before.bitmapCluster) + (100 - 2) / 8, used, 2);
    DumpFigures after;
    ASSERT_TRUE(Dump(partition.image, &after));
    ASSERT_EQ(before.freeClusters - 16, after.freeClusters);

    KvVolumeSpace space{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume.get(), &space));
    EXPECT_EQ(after.freeClusters, space.freeClusters);
    std::vector<uint8_t> bits;
    uint64_t clusters = 0;
    int calls = 0;
    // A buffer this large holds the whole bitmap, so one call is enough.
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 65552, &bits, &clusters, &calls));
    EXPECT_EQ(1, calls);
    // Bit 95 lies just before the patched bytes, and bit 112 lies just after them.
    EXPECT_FALSE(BitOf(bits, 95));
    EXPECT_TRUE(BitOf(bits, 96));  // cluster 98: the first bit of the patched bytes
    EXPECT_TRUE(BitOf(bits, 98));  // cluster 100
    EXPECT_FALSE(BitOf(bits, 112));
}

TEST(ExfatVolumeTest, BitsPastTheLastClusterAreNotAnswered) {
    TempFolder folder;
    Partition partition = MakeExfatPartition(folder, 32, "4K", "Data");
    DumpFigures dump;
    ASSERT_TRUE(Dump(partition.image, &dump));
    // With a total that is a multiple of 8, count = total - 3 leaves the last bitmap byte with
    // five clusters inside the volume and three past its end. Example: total 8128 gives count
    // 8125, byte 1015, and clusters 8120..8124 in range.
    ASSERT_EQ(0u, dump.totalClusters % 8);
    // Three clusters fewer, and the last bitmap byte all set (its top three
    // bits past the last cluster).
    const auto boot = ReadImage(partition.image, 0, 512);
    const uint32_t count = static_cast<uint32_t>(dump.totalClusters) - 3;
    // Offset 92 of the boot sector is the exFAT cluster count.
    Patch(partition.image, 92, &count, 4);
    const uint8_t all = 0xFF;
    Patch(partition.image, ClusterOffset(boot, dump.bitmapCluster) + count / 8, &all, 1);
    // Five more clusters are used: the in-range bits of the byte set to 0xFF, which were free
    // before.
    const uint64_t used = dump.totalClusters - dump.freeClusters + 5;

    MountedVolume volume(partition);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
    KvVolumeSpace space{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume.get(), &space));
    EXPECT_EQ(count, space.totalClusters);
    EXPECT_EQ(count - used, space.freeClusters);
    std::vector<uint8_t> bits;
    uint64_t clusters = 0;
    int calls = 0;
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 65552, &bits, &clusters, &calls));
    EXPECT_EQ(count, clusters);
    ASSERT_EQ((count + 7) / 8, bits.size());
    // Only the low five bits come back; the three bits past the last cluster are cleared.
    EXPECT_EQ(0x1F, bits.back());
}

// exFAT is mounted for volume questions only. Opening, writing and searching give
// ERROR_NOT_SUPPORTED, and the NTFS volume data call gives ERROR_INVALID_FUNCTION.
TEST(ExfatVolumeTest, FilesAreNotOffered) {
    TempFolder folder;
    Partition partition = MakeExfatPartition(folder, 32, "4K", "Data");
    MountedVolume volume(partition);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
    KvFile* file = nullptr;
    EXPECT_EQ(ERROR_NOT_SUPPORTED,
              KvFileOpen(volume.get(), u"\\", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, &file, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, WriteWholeFile(volume.get(), u"\\new.txt", {1}));
    WIN32_FIND_DATAW found{};
    KvFind* find = nullptr;
    EXPECT_EQ(ERROR_NOT_SUPPORTED, KvFindFirst(volume.get(), u"\\*", &found, &find));
    STARTING_LCN_INPUT_BUFFER input{};
    std::vector<uint8_t> output(64);
    DWORD returned = 0;
    EXPECT_EQ(ERROR_INVALID_FUNCTION,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_NTFS_VOLUME_DATA, &input,
                              sizeof input, output.data(), 64, &returned, nullptr));
}

TEST(ExfatVolumeTest, AVolumeThatDoesNotAddUpIsRaw) {
    TempFolder folder;
    Partition partition = MakeExfatPartition(folder, 32, "4K", "Data");
    DumpFigures dump;
    ASSERT_TRUE(Dump(partition.image, &dump));
    const auto boot = ReadImage(partition.image, 0, 512);
    // The bitmap entry of the root folder (mkfs.exfat writes it second).
    const uint64_t root = ClusterOffset(boot, dump.rootCluster);
    const auto rootEntries = ReadImage(partition.image, root, 64);
    // 0x81 is the exFAT allocation bitmap entry type. At offset 20 of that entry is its first
    // cluster, and at offset 24 its 8-byte data length.
    ASSERT_EQ(0x81, rootEntries[32]);
    const uint64_t bitmapEntry = root + 32;
    // A copy of the image from its start through the bitmap entry. It is written back before each
    // case so that patches do not pile up.
    const auto original = ReadImage(partition.image, 0, static_cast<size_t>(root + 64));

    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t value;
        int size;
        uint64_t deviceLength;  // 0: the whole image
    };
    const uint32_t count = static_cast<uint32_t>(dump.totalClusters);
    // The boot sector offsets used are 108 and 109 (the two shifts), 92 (cluster count), 96 (root
    // cluster), 84 (FAT length), 11 (a range that exFAT keeps zero where an older FAT boot sector
    // has its bytes per sector) and 510 (the boot signature).
    const Case cases[] = {
        {"a sector shift past 4 KiB", 108, 13, 1, 0},
        {"a sector shift below 512 bytes", 108, 8, 1, 0},
        {"clusters above 32 MiB", 109, 17, 1, 0},
        {"a heap past the volume", 92, count * 4ull, 4, 0},
        {"a heap past the device", 0, 0, 0, partition.length / 2},
        {"a root folder outside the heap", 96, count + 2ull, 4, 0},
        {"a FAT too small for its clusters", 84, 1, 4, 0},
        {"bytes of an older FAT boot sector", 11, 0x200, 2, 0},
        {"no boot signature", 510, 0, 2, 0},
        {"a bitmap outside the heap", bitmapEntry + 20, count + 2ull, 4, 0},
        {"a bitmap shorter than the clusters", bitmapEntry + 24, 1, 8, 0},
        {"no bitmap entry", bitmapEntry, 0x01, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch(partition.image, 0, original.data(), original.size());
        // A size of 0 means the case changes only the device length, leaving the heap running past
        // the end of the device.
        if (c.size != 0) {
            Patch(partition.image, c.offset, &c.value, static_cast<size_t>(c.size));
        }
        Partition device = partition;
        if (c.deviceLength != 0) {
            device.length = c.deviceLength;
        }
        MountedVolume volume(device);
        // Mounting still succeeds; only the kind falls back to raw.
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        EXPECT_EQ(KvFileSystemRaw, KvVolumeFileSystem(volume.get()));
        KvVolumeInformation info{};
        // A raw volume refuses information questions, as RawFileSystem does.
        EXPECT_EQ(ERROR_UNRECOGNIZED_VOLUME, KvVolumeGetInformation(volume.get(), &info));
    }
}

}  // namespace
}  // namespace kv::volumes::test
