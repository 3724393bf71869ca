// Cluster bitmaps, block reads, pinned files and the defragmenter on a machine
// of the platform: the MBR fixture disk (NTFS C:, FAT32 E:) served by the
// machine host, its files prepared in the image before the machine boots, and
// every call going through the host's volume, disk and snapshot devices, with
// FSCTL_MOVE_FILE answered by the machine's file system.
#include <string.h>

#include <kv/winsim_snapshot_client.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kvDiskProbe.h>

#include "bitmap_bits.h"
#include "block_reads.h"
#include "disk_images.h"
#include "probe_machine.h"
#include "volume_fixture.h"
#include "volume_io.h"

namespace kvprobe::test {
namespace {

// C: starts at sector 2048 of the MBR image, so its byte start is 2048 × 512 = 1048576; it spans
// 65536 sectors (32 MiB), and E: starts at sector 69632, i.e. byte 35651584.
constexpr uint64_t kSectorsBeforeC = 2048;
constexpr uint64_t kCStart = kSectorsBeforeC * 512;
constexpr uint64_t kCLength = 65536ull * 512;
constexpr uint64_t kEStart = 69632ull * 512;
// NTFS clusters on C: are 4096 bytes, eight 512-byte sectors each, which the bad-sector arithmetic
// below relies on.
constexpr UINT32 kNtfsCluster = 4096;

// Holds the three outputs of ZQPRB_getvolinfo the tests use; dataOffset is the byte offset of the
// cluster area, expected nonzero for the FAT32 volume and zero for NTFS.
struct VolumeShape {
    UINT32 clusterSize = 0;
    UINT32 totalClusters = 0;
    UINT64 dataOffset = 0;
};

// Asks ZQPRB_getvolinfo only for cluster size, cluster count and data offset; the other outputs
// are passed as nullptr. EXPECT rather than ASSERT lets the function return, with zeros left in
// any field that was not filled.
VolumeShape ShapeOf(const char16_t* device) {
    VolumeShape shape;
    EXPECT_EQ(ZQPRB_getvolinfo(device, nullptr, nullptr, &shape.clusterSize, &shape.totalClusters,
                               nullptr, &shape.dataOffset, nullptr, nullptr),
              ZQPRB_SUCCESS);
    return shape;
}

// Read and write sharing lets the test open a file, volume or disk that the machine's system still
// holds open.
HANDLE OpenForReading(const char16_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// A file's whole content through the machine; empty when it cannot be read.
std::vector<unsigned char> MachineFile(const std::u16string& path) {
    // Reads 64 KiB at a time until ReadFile fails or returns zero bytes at end of file; a file
    // that cannot be opened yields an empty vector, which never equals non-empty expected content.
    std::vector<unsigned char> bytes;
    HANDLE file = OpenForReading(path.c_str());
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    unsigned char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    CloseHandle(file);
    return bytes;
}

// Reads the image file directly on the host, bypassing the machine, to give the reference bytes;
// the length is cast to UINT32, so a request must fit in 32 bits.
std::vector<unsigned char> ImageBytes(const std::string& image, uint64_t offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    ImageReader reader(image);
    UINT32 done = 0;
    EXPECT_TRUE(reader.Seek(offset));
    EXPECT_TRUE(reader.Read(bytes.data(), static_cast<UINT32>(length), &done));
    return bytes;
}

class MachineClusterTest : public ::testing::Test {
protected:
    // Each test gets a new machine and a freshly built MBR image, so files written by one test
    // never reach another.
    void SetUp() override {
        machine_ = std::make_unique<ProbeMachine>();
        image_ = machine_->DiskPath("mbr.img");
        ASSERT_TRUE(MakeMbrDisk(image_));
    }
    // Mounts C: of the image in this process to place files before the boot.
    std::unique_ptr<ImageMachine> PrepareC() {
        auto prepared = std::make_unique<ImageMachine>();
        EXPECT_TRUE(prepared->AddVolume(u'C', image_, kCStart, kCLength));
        return prepared;
    }
    // Partition 1 is served as C:, partition 2 as E:, and partition 3 without a letter; badSectors
    // names a disk sector number that reads fail on, and is empty for none.
    bool Boot(const std::string& badSectors = "") {
        return machine_->Boot({{"mbr.img", "sata", false, badSectors, {"1=C", "2=E", "3=none"}}});
    }

    std::unique_ptr<ProbeMachine> machine_;
    std::string image_;
};

TEST_F(MachineClusterTest, BitmapsCountTheTotalClustersOfNtfsAndFat32) {
    ASSERT_TRUE(Boot());
    std::unique_ptr<TocDataStruct> toc(new TocDataStruct);
    ASSERT_EQ(ZQPRB_GenerateTocDataStructure(toc.get(), 0), 0u);
    struct Case {
        const char16_t* device;
        UINT32 tocVolume;
        bool fat;
    } cases[] = {{u"\\\\.\\C:", 1, false}, {u"\\\\.\\E:", 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tocVolume);
        VolumeShape shape = ShapeOf(c.device);
        EXPECT_EQ(shape.totalClusters, toc->Disks[0].Volumes[c.tocVolume].TotalClusters);
        // Only the FAT32 volume has a data offset, so the comparison is true for E: and false for
        // C:.
        EXPECT_EQ(shape.dataOffset > 0, c.fat);
        BYTE* bitmap = nullptr;
        UINT32 bits = 0;
        UINT32 bytes = 0;
        ASSERT_EQ(
            ZQPRB_getbitmap(c.device, shape.dataOffset, shape.clusterSize, &bitmap, &bits, &bytes),
            ZQPRB_SUCCESS);
        EXPECT_EQ(bits, shape.totalClusters);
        EXPECT_GE(bytes * 8, bits);
        // Clusters that lie before the data area, such as FAT32's reserved sectors and FATs, must
        // all be marked used. With a data offset of 1048576 and 4096-byte clusters, that would be
        // bits 0..255. On NTFS the prefix is 0 and the loop does nothing.
        const UINT64 prefix = shape.dataOffset / shape.clusterSize;
        for (UINT64 i = 0; i < prefix; ++i) {
            ASSERT_TRUE(BitIsSet(bitmap, i)) << i;
        }
        EXPECT_TRUE(BitIsSet(bitmap, prefix));  // the boot sector, or the root folder
        ZQPRB_freebitmap(&bitmap);
        // ZQPRB_freebitmap takes the pointer's address and leaves it null.
        EXPECT_EQ(bitmap, nullptr);

        BYTE* empty = nullptr;
        // makebitmap gives a bitmap with the same bit count as the real one, but with every byte
        // zero.
        ASSERT_EQ(ZQPRB_makebitmap(c.device, &empty, &bits, &bytes), ZQPRB_SUCCESS);
        EXPECT_EQ(bits, shape.totalClusters);
        EXPECT_EQ(std::vector<BYTE>(empty, empty + bytes), std::vector<BYTE>(bytes, 0));
        ZQPRB_freebitmap(&empty);
    }
}

// Every used-cluster block of a volume against the disk image: used clusters
// as they are there, unused ones zero.
void ExpectBlocksReproduceImage(const char16_t* device, const std::string& image,
                                uint64_t volumeStart) {
    VolumeShape shape = ShapeOf(device);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    ASSERT_EQ(ZQPRB_getbitmap(device, shape.dataOffset, shape.clusterSize, &bitmap, &bits, &bytes),
              ZQPRB_SUCCESS);
    HANDLE volume = OpenForReading(device);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    // The number of blocks is rounded up, so a final partial block is read too. For example, with
    // 16 clusters per block, 8193 bits gives 513 blocks.
    const UINT32 perBlock = kBlockBytes / shape.clusterSize;
    const UINT64 blocks = (UINT64{bits} + perBlock - 1) / perBlock;
    std::vector<BYTE> block(kBlockBytes);
    UINT32 totalUsed = 0;
    for (UINT64 b = 0; b < blocks; ++b) {
        UINT64 next = 0;
        UINT32 used = 0;
        UINT32 reads = 0;
        UINT32 bad = 0;
        // The 0xAA fill makes any cluster the read leaves untouched show up as a mismatch instead
        // of passing as zeros.
        memset(block.data(), 0xAA, block.size());
        ASSERT_EQ(ZQPRB_readblock(volume, bitmap, bits, shape.clusterSize, 0, b, block.data(),
                                  nullptr, &next, &used, &reads, &bad),
                  ZQPRB_SUCCESS);
        ASSERT_EQ(bad, 0u);
        // Block b of the volume is the kBlockBytes starting at volumeStart + b × kBlockBytes in
        // the image.
        std::vector<BYTE> want = ImageBytes(image, volumeStart + b * kBlockBytes, kBlockBytes);
        for (UINT64 c = 0; c < perBlock; ++c) {
            // Expected zeros cover unused clusters, and also clusters past the last bitmap bit in
            // the final partial block.
            if (b * perBlock + c >= bits || !BitIsSet(bitmap, b * perBlock + c)) {
                memset(want.data() + c * shape.clusterSize, 0, shape.clusterSize);
            }
        }
        ASSERT_EQ(memcmp(block.data(), want.data(), kBlockBytes), 0) << "block " << b;
        // The per-block used counts must add up to the set-bit count from ZQPRB_getlcnmapcount, so
        // no cluster is counted twice or missed.
        totalUsed += used;
    }
    UINT32 set = 0;
    UINT32 runs = 0;
    ASSERT_EQ(ZQPRB_getlcnmapcount(bitmap, bits, 0, &set, &runs, nullptr, nullptr), ZQPRB_SUCCESS);
    EXPECT_EQ(totalUsed, set);
    UINT64 past = 0;
    // Block index `blocks` is one past the last block; readblock must refuse it with
    // ZQPRB_ERR_READBLK_INVALID_ADD.
    EXPECT_EQ(ZQPRB_readblock(volume, bitmap, bits, shape.clusterSize, 0, blocks, block.data(),
                              nullptr, &past, nullptr, nullptr, nullptr),
              ZQPRB_ERR_READBLK_INVALID_ADD);
    CloseHandle(volume);
    ZQPRB_freebitmap(&bitmap);
}

TEST_F(MachineClusterTest, UsedClusterBlocksReproduceTheImageWithZerosElsewhere) {
    {
        auto prepared = PrepareC();
        // The four files are 70000, 79000, 88000 and 97000 bytes, none a multiple of 4096, so each
        // one's last cluster is only partly filled.
        for (unsigned i = 0; i < 4; ++i) {
            ASSERT_TRUE(WriteVolumeFile(prepared->Volume(u'C'),
                                        u"\\file" + std::u16string(1, u'0' + i),
                                        PatternBytes(70000 + i * 9000, i)));
        }
    }
    ASSERT_TRUE(Boot());
    ExpectBlocksReproduceImage(u"\\\\.\\C:", image_, kCStart);
    ExpectBlocksReproduceImage(u"\\\\.\\E:", image_, kEStart);
}

// A sector inside a file's cluster is bad on the disk: the block read falls
// back to single clusters, reports the bad read, and leaves zeros in that
// cluster only; the sector reads of the volume and of the disk do the same per
// sector.
TEST_F(MachineClusterTest, BadSectorGivesZerosInItsUnitAndIntactNeighbours) {
    const std::vector<unsigned char> content = PatternBytes(16 * kNtfsCluster, 5);
    INT64 lcn = -1;
    {
        auto prepared = PrepareC();
        ASSERT_TRUE(WriteVolumeFile(prepared->Volume(u'C'), u"\\bad.bin", content));
        std::vector<FileExtent> extents = ExtentsOf(*prepared, u"C:\\bad.bin");
        ASSERT_FALSE(extents.empty());
        // The first extent needs at least four clusters so that clusters lcn+1, lcn+2 and lcn+3
        // are contiguous file data, which the neighbour checks read.
        ASSERT_GE(extents[0].nextVcn - extents[0].vcn, 4u);
        lcn = extents[0].lcn;
    }
    const UINT64 badCluster = static_cast<UINT64>(lcn) + 2;  // file bytes 8192..12287
    // The disk sector is 2048 + cluster × 8 + 3, the fourth sector of the cluster. For example,
    // lcn 100 gives badCluster 102 and sector 2048 + 816 + 3 = 2867.
    const UINT64 badSector = kSectorsBeforeC + badCluster * (kNtfsCluster / 512) + 3;
    ASSERT_TRUE(Boot(std::to_string(badSector)));

    VolumeShape shape = ShapeOf(u"\\\\.\\C:");
    ASSERT_EQ(shape.clusterSize, kNtfsCluster);
    BYTE* bitmap = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    // The data offset is 0 because the NTFS volume's clusters start at its first byte.
    ASSERT_EQ(ZQPRB_getbitmap(u"\\\\.\\C:", 0, kNtfsCluster, &bitmap, &bits, &bytes),
              ZQPRB_SUCCESS);
    HANDLE volume = OpenForReading(u"\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    const UINT32 perBlock = kBlockBytes / kNtfsCluster;
    // With 16 clusters per block, cluster 102 falls in block 6 at position 6.
    const UINT64 blockNo = badCluster / perBlock;
    std::vector<BYTE> block(kBlockBytes, 0xAA);
    UINT64 next = 0;
    UINT32 used = 0;
    UINT32 reads = 0;
    UINT32 bad = 0;
    EXPECT_EQ(ZQPRB_readblock(volume, bitmap, bits, kNtfsCluster, 0, blockNo, block.data(), nullptr,
                              &next, &used, &reads, &bad),
              ZQPRB_SUCCESS);
    EXPECT_EQ(bad, 1u);
    std::vector<BYTE> want = ImageBytes(image_, kCStart + blockNo * kBlockBytes, kBlockBytes);
    for (UINT64 c = 0; c < perBlock; ++c) {
        // Zeros are expected only in unused clusters and in the one cluster holding the bad
        // sector; the other clusters read back intact after the single-cluster retry.
        if (!BitIsSet(bitmap, blockNo * perBlock + c) || blockNo * perBlock + c == badCluster) {
            memset(want.data() + c * kNtfsCluster, 0, kNtfsCluster);
        }
    }
    EXPECT_EQ(memcmp(block.data(), want.data(), kBlockBytes), 0);
    // The file's bytes around the bad cluster are intact.
    const size_t inBlock = (badCluster % perBlock) * kNtfsCluster;
    EXPECT_EQ(
        memcmp(block.data() + inBlock - kNtfsCluster, content.data() + kNtfsCluster, kNtfsCluster),
        0);
    EXPECT_EQ(memcmp(block.data() + inBlock + kNtfsCluster, content.data() + 3 * kNtfsCluster,
                     kNtfsCluster),
              0);

    // Sector units: only the bad sector is zero.
    std::vector<BYTE> cluster(kNtfsCluster, 0xAA);
    bad = 0;
    // Reads the bad cluster's 4096 bytes from the volume in 512-byte units, so only one unit
    // fails.
    EXPECT_EQ(ZQPRB_lowread(volume, static_cast<INT64>(badCluster * kNtfsCluster), kNtfsCluster,
                            512, &bad, cluster.data()),
              ZQPRB_SUCCESS);
    EXPECT_EQ(bad, 1u);
    std::vector<BYTE> expected(content.begin() + 2 * kNtfsCluster,
                               content.begin() + 3 * kNtfsCluster);
    // Unit 3 is zero because badSector was placed 3 sectors into the cluster.
    memset(expected.data() + 3 * 512, 0, 512);
    EXPECT_EQ(cluster, expected);
    CloseHandle(volume);

    HANDLE disk = OpenForReading(u"\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<BYTE> raw(kBlockBytes, 0xAA);
    bad = 0;
    // Raw blocks are counted from the volume's first disk sector, which is passed as 2048 together
    // with the volume's 65536-sector length; the sector offset inside the volume is divided by the
    // sectors per block.
    const UINT64 rawBlock = (badSector - kSectorsBeforeC) / (kBlockBytes / 512);
    EXPECT_EQ(ZQPRB_readrawblock(disk, kCLength / 512, kSectorsBeforeC, rawBlock, &bad, raw.data()),
              ZQPRB_SUCCESS);
    EXPECT_EQ(bad, 1u);
    std::vector<BYTE> rawWant = ImageBytes(image_, kCStart + rawBlock * kBlockBytes, kBlockBytes);
    // The remainder gives the bad sector's position inside that raw block; that one 512-byte
    // sector is zeroed in the expectation.
    memset(rawWant.data() + ((badSector - kSectorsBeforeC) % (kBlockBytes / 512)) * 512, 0, 512);
    EXPECT_EQ(raw, rawWant);
    CloseHandle(disk);
    ZQPRB_freebitmap(&bitmap);
}

TEST_F(MachineClusterTest, AFileInTwoRunsBecomesOneRunWithTheSameBytes) {
    std::vector<unsigned char> content;
    {
        auto prepared = PrepareC();
        content = MakeTwoRunFile(*prepared, u"C:\\diskmap.cib", 24, kNtfsCluster, 50, 2);
        ASSERT_FALSE(content.empty());
    }
    ASSERT_TRUE(Boot());
    // This confirms the file really starts in two runs, so the single run afterwards shows the
    // defragmenter's work.
    ASSERT_EQ(DiskRunsOf(PlatformIo(), u"C:\\diskmap.cib"), 2u);
    UINT32 runs = 0;
    EXPECT_EQ(ZQPRB_defragfile(u"C:\\diskmap.cib", 1, &runs), ZQPRB_SUCCESS);
    // runs reports the file's run count after the call, and it is checked against the platform's
    // own count below.
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(DiskRunsOf(PlatformIo(), u"C:\\diskmap.cib"), 1u);
    EXPECT_EQ(MachineFile(u"C:\\diskmap.cib"), content);
}

// Free space cut into runs of at most 16 clusters around files that are
// pinned through the machine: a file of 40 clusters cannot be made one run.
TEST_F(MachineClusterTest, FragmentedFreeSpaceLeavesTheFileInRunsAndSays16051) {
    std::vector<std::u16string> fillers;
    std::vector<std::u16string> plugs;
    const std::vector<unsigned char> content = PatternBytes(40 * kNtfsCluster, 77);
    {
        auto prepared = PrepareC();
        KvVolume* c = prepared->Volume(u'C');
        // Files made empty first, while the file table can still grow; then
        // 16-cluster fillers and smaller plugs take every free cluster.
        std::vector<std::u16string> names;
        // Every file is created empty first, while the file table can still grow; later writes
        // only fill in content, once free space is gone.
        for (int i = 0; i < 700; ++i) {
            names.push_back(u"\\f" + std::u16string(1, u'a' + i / 26 % 26) +
                            std::u16string(1, u'a' + i % 26));
            ASSERT_TRUE(WriteVolumeFile(c, names.back(), {}));
        }
        size_t next = 0;
        // Writes 16-cluster files until one write fails. That name is reset to empty, and the
        // break keeps next on it, so the 4-cluster and then the 1-cluster stage resume from the
        // same name.
        for (UINT32 clusters : {16u, 4u, 1u}) {
            for (; next < names.size(); ++next) {
                if (!WriteVolumeFile(c, names[next], PatternBytes(clusters * kNtfsCluster, 1))) {
                    ASSERT_TRUE(WriteVolumeFile(c, names[next], {}));
                    break;
                }
                (clusters == 16 ? fillers : plugs).push_back(names[next]);
            }
        }
        // A name left over shows the 1-cluster stage stopped on a full volume and not on a lack of
        // names.
        ASSERT_LT(next, names.size());
        // Sorting fillers by their first LCN and deleting every other one frees 16-cluster holes
        // separated by kept fillers, which are pinned after boot.
        std::map<INT64, std::u16string> byPlace;
        for (const std::u16string& name : fillers) {
            byPlace[ExtentsOf(*prepared, u"C:" + name)[0].lcn] = name;
        }
        fillers.clear();
        size_t index = 0;
        for (const auto& [lcn, name] : byPlace) {
            if (index++ % 2 == 0) {
                ASSERT_EQ(KvVolumeDeleteFile(c, name.c_str()), ERROR_SUCCESS);
            } else {
                fillers.push_back(name);
            }
        }
        // 40 clusters cannot fit into any hole of at most 16 clusters, so the file is written in
        // several runs.
        ASSERT_TRUE(WriteVolumeFile(c, u"\\diskmap.cib", content));
    }
    ASSERT_TRUE(Boot());
    std::vector<HANDLE> pins;
    // Pinned fillers and plugs cannot be moved, so the defragmenter cannot merge holes into a
    // 40-cluster run.
    for (const std::vector<std::u16string>* group : {&fillers, &plugs}) {
        for (const std::u16string& name : *group) {
            HANDLE pin = INVALID_HANDLE_VALUE;
            ASSERT_EQ(ZQPRB_OpenProtFileHandle((u"C:" + name).c_str(), &pin), ZQPRB_SUCCESS);
            pins.push_back(pin);
        }
    }
    ASSERT_GE(DiskRunsOf(PlatformIo(), u"C:\\diskmap.cib"), 2u);
    UINT32 runs = 0;
    EXPECT_EQ(ZQPRB_defragfile(u"C:\\diskmap.cib", 1, &runs), ZQPRB_ERR_DEFRAG_EXCEED_MAXLCN);
    EXPECT_GE(runs, 2u);
    // On failure runs still reports the file's actual run count, and the file's content survives
    // unchanged.
    EXPECT_EQ(runs, DiskRunsOf(PlatformIo(), u"C:\\diskmap.cib"));
    EXPECT_EQ(MachineFile(u"C:\\diskmap.cib"), content);
    // The handle is passed by address, so closing resets it in the vector.
    for (HANDLE& pin : pins) {
        EXPECT_EQ(ZQPRB_CloseProtFileHandle(&pin), ZQPRB_SUCCESS);
    }
}

TEST_F(MachineClusterTest, APinnedFileCannotBeMovedWhileItsHandleIsOpen) {
    const std::vector<unsigned char> content = PatternBytes(8 * kNtfsCluster, 9);
    {
        auto prepared = PrepareC();
        ASSERT_TRUE(WriteVolumeFile(prepared->Volume(u'C'), u"\\pinned.bin", content));
    }
    ASSERT_TRUE(Boot());
    std::vector<FileExtent> before = ExtentsOf(PlatformIo(), u"C:\\pinned.bin");
    ASSERT_FALSE(before.empty());
    // The helper must find a free 8-cluster run; 0 or a negative value means none was found, and
    // the test stops there.
    INT64 target = FreeRunAt(PlatformIo(), u'C', 2000, 8);
    ASSERT_GT(target, 0);

    HANDLE pinned = INVALID_HANDLE_VALUE;
    ASSERT_EQ(ZQPRB_OpenProtFileHandle(u"C:\\pinned.bin", &pinned), ZQPRB_SUCCESS);
    // While the protected handle is open, moving the file's first 8 clusters must fail and leave
    // its extents where they were.
    EXPECT_NE(MoveClusters(PlatformIo(), u"C:\\pinned.bin", 0, static_cast<UINT64>(target), 8),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<FileExtent> during = ExtentsOf(PlatformIo(), u"C:\\pinned.bin");
    ASSERT_EQ(during.size(), before.size());
    EXPECT_EQ(during[0].lcn, before[0].lcn);
    EXPECT_EQ(ZQPRB_CloseProtFileHandle(&pinned), ZQPRB_SUCCESS);

    // After the handle is closed, the same move succeeds, and the content reads back unchanged
    // from the new place.
    EXPECT_EQ(MoveClusters(PlatformIo(), u"C:\\pinned.bin", 0, static_cast<UINT64>(target), 8),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ExtentsOf(PlatformIo(), u"C:\\pinned.bin")[0].lcn, target);
    EXPECT_EQ(MachineFile(u"C:\\pinned.bin"), content);
}

TEST_F(MachineClusterTest, WholeVolumeRunKeepsContentsWithFewerFragments) {
    const std::vector<std::u16string> fragmented = {u"C:\\a.bin", u"C:\\docs\\b.bin",
                                                    u"C:\\docs\\c.bin"};
    const std::vector<std::u16string> kept = {u"C:\\pinned.bin", u"C:\\Boot\\safeboot.fs"};
    std::map<std::u16string, std::vector<unsigned char>> contents;
    {
        auto prepared = PrepareC();
        KvVolume* c = prepared->Volume(u'C');
        // The folders are created before the files placed in them.
        ASSERT_EQ(KvVolumeCreateDirectory(c, u"\\docs"), ERROR_SUCCESS);
        ASSERT_EQ(KvVolumeCreateDirectory(c, u"\\Boot"), ERROR_SUCCESS);
        unsigned seed = 10;
        for (const std::u16string& path : fragmented) {
            // The cluster counts work out from the seeds: seed 10 gives 13 clusters, 11 gives 14,
            // and 12 gives 15.
            contents[path] =
                MakeTwoRunFile(*prepared, path, 10 + seed % 7, kNtfsCluster, 30 + seed, seed);
            ASSERT_FALSE(contents[path].empty());
            ++seed;
        }
        // The kept files are also in two runs, so their unchanged extents show they were skipped
        // rather than left because there was nothing to do.
        contents[kept[0]] = MakeTwoRunFile(*prepared, kept[0], 8, kNtfsCluster, 20, 40);
        contents[kept[1]] = MakeTwoRunFile(*prepared, kept[1], 8, kNtfsCluster, 25, 41);
        contents[u"C:\\note.txt"] = PatternBytes(300, 42);
        ASSERT_TRUE(WriteVolumeFile(c, u"\\note.txt", contents[u"C:\\note.txt"]));
    }
    ASSERT_TRUE(Boot());
    std::map<std::u16string, std::vector<FileExtent>> extentsBefore;
    size_t fragmentsBefore = 0;
    for (const auto& [path, bytes] : contents) {
        ASSERT_EQ(MachineFile(path), bytes);
        extentsBefore[path] = ExtentsOf(PlatformIo(), path);
        fragmentsBefore += DiskRunsOf(PlatformIo(), path);
    }
    // Only kept[0] is held open; the test expects kept[1], under \Boot, to stay in place with no
    // handle on it.
    HANDLE pinned = INVALID_HANDLE_VALUE;
    ASSERT_EQ(ZQPRB_OpenProtFileHandle(kept[0].c_str(), &pinned), ZQPRB_SUCCESS);

    // The return value is not checked; the result is judged by the files' contents, run counts and
    // extents.
    ZQPRB_defrag(u"C:\\", 3, 100);

    size_t fragmentsAfter = 0;
    for (const auto& [path, bytes] : contents) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        EXPECT_EQ(MachineFile(path), bytes);
        fragmentsAfter += DiskRunsOf(PlatformIo(), path);
    }
    EXPECT_LT(fragmentsAfter, fragmentsBefore);
    for (const std::u16string& path : fragmented) {
        EXPECT_EQ(DiskRunsOf(PlatformIo(), path), 1u);
    }
    for (const std::u16string& path : kept) {
        std::vector<FileExtent> after = ExtentsOf(PlatformIo(), path);
        ASSERT_EQ(after.size(), extentsBefore[path].size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].lcn, extentsBefore[path][i].lcn);
        }
    }
    EXPECT_EQ(ZQPRB_CloseProtFileHandle(&pinned), ZQPRB_SUCCESS);
}

// The bitmap of a shadow-copy device is the volume's at the snapshot: a file
// written afterwards is in the live bitmap only.
TEST_F(MachineClusterTest, SnapshotBitmapIsTheVolumeAtTheSnapshot) {
    ASSERT_TRUE(Boot());
    kv::wire::SnapshotConnection snapshots;
    ASSERT_TRUE(snapshots.Connect(machine_->Root()));
    uint32_t set = 0;
    std::vector<kv::wire::SnapshotVolume> taken;
    // Commit returns 0 on success, fills the set id needed for Release, and gives one shadow-copy
    // volume with its device path.
    ASSERT_EQ(snapshots.Commit({u"C:"}, &set, &taken), 0u);
    ASSERT_EQ(taken.size(), 1u);
    const std::u16string device = taken[0].devicePath;

    BYTE* before = nullptr;
    UINT32 bits = 0;
    UINT32 bytes = 0;
    // Taken after the snapshot but before any write, this live bitmap stands for the volume's
    // state at the snapshot.
    ASSERT_EQ(ZQPRB_getbitmap(u"\\\\.\\C:", 0, kNtfsCluster, &before, &bits, &bytes),
              ZQPRB_SUCCESS);
    const std::vector<BYTE> atSnapshot(before, before + bytes);
    ZQPRB_freebitmap(&before);

    HANDLE file = CreateFileW(u"C:\\later.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Writing 64 clusters (256 KiB) makes the live bitmap differ for certain.
    const std::vector<unsigned char> later = PatternBytes(64 * kNtfsCluster, 3);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, later.data(), static_cast<DWORD>(later.size()), &written, nullptr));
    CloseHandle(file);

    BYTE* live = nullptr;
    ASSERT_EQ(ZQPRB_getbitmap(u"\\\\.\\C:", 0, kNtfsCluster, &live, &bits, &bytes), ZQPRB_SUCCESS);
    EXPECT_NE(std::vector<BYTE>(live, live + bytes), atSnapshot);
    ZQPRB_freebitmap(&live);

    BYTE* snapshot = nullptr;
    UINT32 snapshotBits = 0;
    ASSERT_EQ(ZQPRB_getbitmap(device.c_str(), 0, kNtfsCluster, &snapshot, &snapshotBits, &bytes),
              ZQPRB_SUCCESS);
    // The bit count is equal because the snapshot is of the same volume and its size did not
    // change.
    EXPECT_EQ(snapshotBits, bits);
    EXPECT_EQ(std::vector<BYTE>(snapshot, snapshot + bytes), atSnapshot);
    ZQPRB_freebitmap(&snapshot);
    // Releasing the set ends the snapshot taken for this test.
    EXPECT_EQ(snapshots.Release(set), 0u);
}

}  // namespace
}  // namespace kvprobe::test
