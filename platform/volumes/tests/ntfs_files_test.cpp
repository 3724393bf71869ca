// Files written through the layer on a real NTFS image, checked with ntfs-3g's
// own tools reading the image independently.
#include "ntfs_setup.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>

namespace kv::volumes::test {
namespace {

// Each test gets its own image in a fresh folder and mounts the volume itself, so it controls when
// and how the volume is mounted.
class NtfsVolumeTest : public ::testing::Test {
protected:
    TempFolder folder;
    Partition disk = MakeNtfsDisk(folder, 32);
};

TEST_F(NtfsVolumeTest, FileWrittenThroughTheLayerIsReadByNtfsTools) {
    const auto bytes = Pattern(300 * 1000, 1);
    {
        MountedVolume volume(disk);
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        ASSERT_EQ(KvFileSystemNtfs, KvVolumeFileSystem(volume.get()));
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\Docs"));
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\Docs\\Report.bin", bytes));
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\small.txt", {'h', 'i'}));
    }
    const std::string part = ExtractPartition(folder, disk);
    std::string listing;
    // ntfsls -p lists /Docs; finding the name there shows the directory entry was written where
    // other readers look.
    ASSERT_EQ(0, RunCommand("ntfsls -p /Docs '" + part + "'", &listing));
    EXPECT_NE(std::string::npos, listing.find("Report.bin"));
    std::string content;
    ASSERT_EQ(0, RunCommand("ntfscat '" + part + "' /Docs/Report.bin", &content));
    // Sizes are compared first so memcmp never reads past the end of content.
    EXPECT_TRUE(content.size() == bytes.size() &&
                std::memcmp(content.data(), bytes.data(), bytes.size()) == 0);
    ASSERT_EQ(0, RunCommand("ntfscat '" + part + "' /small.txt", &content));
    EXPECT_EQ("hi", content);
}

TEST_F(NtfsVolumeTest, RetrievalPointersNameTheClustersHoldingTheBytes) {
    // Five clusters plus 100 bytes leaves the last cluster partial: six clusters hold 20580 bytes.
    const auto bytes = Pattern(5 * 4096 + 100, 2);
    MountedVolume volume(disk);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\data.bin", bytes));
    KvFile* file = nullptr;
    // The file was written as "\\data.bin"; opening it as "\\DATA.BIN" expects name lookup to
    // ignore case.
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\DATA.BIN", FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ, OPEN_EXISTING, 0, &file, nullptr));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &runs));
    KvFileClose(file);
    ASSERT_FALSE(runs.empty());
    std::vector<unsigned char> fromImage;
    // Joining each run's clusters in VCN order rebuilds the file from the raw image. The tail past
    // the file size is cluster slack, so only bytes.size() bytes are compared.
    for (const ExtentRun& run : runs) {
        ASSERT_GE(run.lcn, 0);
        auto part = ReadImage(disk.image, disk.offset + static_cast<uint64_t>(run.lcn) * 4096,
                              static_cast<size_t>(run.nextVcn - run.startVcn) * 4096);
        fromImage.insert(fromImage.end(), part.begin(), part.end());
    }
    ASSERT_GE(fromImage.size(), bytes.size());
    EXPECT_EQ(0, std::memcmp(fromImage.data(), bytes.data(), bytes.size()));
}

TEST_F(NtfsVolumeTest, RetrievalPointersOfSmallAndGrownFiles) {
    MountedVolume volume(disk);
    // Data inside the file record has no clusters: end of file at once.
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\tiny", {1, 2, 3}));
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\tiny", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0, &file, nullptr));
    STARTING_VCN_INPUT_BUFFER input{};
    RETRIEVAL_POINTERS_BUFFER output{};
    DWORD returned = 0;
    // A file held in its record has no runs, so even VCN 0 returns ERROR_HANDLE_EOF rather than an
    // empty list.
    EXPECT_EQ(ERROR_HANDLE_EOF,
              KvVolumeControl(volume.get(), file, FSCTL_GET_RETRIEVAL_POINTERS, &input,
                              sizeof input, &output, sizeof output, &returned, nullptr));
    KvFileClose(file);

    // Writing past the end of a file that is not sparse gives the gap clusters
    // (zeros), and so does growing it with SetEndOfFile, as on Windows.
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\gap", GENERIC_READ | GENERIC_WRITE, 0,
                                        CREATE_NEW, 0, &file, nullptr));
    const auto bytes = Pattern(8192, 3);
    DWORD done = 0;
    // 8192 bytes are written at 1 MiB, which is clusters 256..257, and the end is then set at 2
    // MiB.
    ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, 1 << 20, FILE_BEGIN, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, bytes.data(), 8192, &done));
    ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, 2 << 20, FILE_BEGIN, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, KvFileSetEnd(file));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &runs));
    ASSERT_FALSE(runs.empty());
    for (const ExtentRun& run : runs) {
        EXPECT_GE(run.lcn, 0);
    }
    // 2 MiB / 4096 = 512 clusters, so the last run ends at VCN 512 and every run has a real LCN.
    EXPECT_EQ(512, runs.back().nextVcn);
    // The buffer starts full of ones, so zeros after the read prove the read filled it.
    std::vector<unsigned char> gap(4096, 1);
    ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, 4096, FILE_BEGIN, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, KvFileRead(file, gap.data(), 4096, &done));
    EXPECT_EQ(std::vector<unsigned char>(4096, 0), gap);
    KvFileClose(file);
}

TEST(NtfsSparseTest, RunsWithoutClustersAreMinusOne) {
    TempFolder folder;
    Partition partition = MakeNtfsPartition(folder, 16u << 20, 4096);
    ASSERT_TRUE(AddSparseFile(partition.image, "sparse", 1 << 20, 8192));
    MountedVolume volume(partition);
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\sparse", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0, &file, nullptr));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &runs));
    KvFileClose(file);
    // The 1 MiB hole is 256 clusters with LCN -1. The 8192 bytes then take VCNs 256..257, so the
    // data run ends at 258.
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(-1, runs[0].lcn);
    EXPECT_EQ(256, runs[0].nextVcn);
    EXPECT_GE(runs[1].lcn, 0);
    EXPECT_EQ(258, runs[1].nextVcn);
    DWORD attributes = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetAttributes(volume.get(), u"\\sparse", &attributes));
    EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_SPARSE_FILE);
}

TEST_F(NtfsVolumeTest, VolumeBitmapIsTheBitmapNtfsToolsRead) {
    {
        MountedVolume volume(disk);
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\a.bin", Pattern(70000, 4)));
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\b.bin", Pattern(9000, 5)));
    }
    MountedVolume volume(disk, KV_MOUNT_READ_ONLY);
    std::vector<uint8_t> bits;
    uint64_t clusters = 0;
    int calls = 0;
    // 2048 bytes is the 16-byte header plus 2032 bitmap bytes (16256 clusters), more than 8191, so
    // one call must suffice.
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 2048, &bits, &clusters, &calls));
    EXPECT_EQ(8191u, clusters);
    EXPECT_EQ(1, calls);
    // 8191 clusters round up to (8191+7)/8 = 1024 bytes.
    ASSERT_EQ((clusters + 7) / 8, bits.size());

    std::string reference;
    ASSERT_EQ(0,
              RunCommand("ntfscat '" + ExtractPartition(folder, disk) + "' '$Bitmap'", &reference));
    // $Bitmap as stored may be longer than the cluster count needs, so only the first clusters
    // bits are compared.
    ASSERT_GE(reference.size(), bits.size());
    uint64_t used = 0;
    for (uint64_t c = 0; c < clusters; ++c) {
        const bool mine = (bits[c / 8] >> (c % 8)) & 1;
        const bool theirs = (static_cast<uint8_t>(reference[c / 8]) >> (c % 8)) & 1;
        ASSERT_EQ(theirs, mine) << "cluster " << c;
        used += mine;
    }
    KvVolumeSpace space{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume.get(), &space));
    // Free space must equal the count of clear bits, and the total must equal the bitmap's cluster
    // count.
    EXPECT_EQ(clusters - used, space.freeClusters);
    EXPECT_EQ(clusters, space.totalClusters);
}

TEST_F(NtfsVolumeTest, VolumeInformationAndNtfsVolumeData) {
    MountedVolume volume(disk);
    KvVolumeInformation info{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetInformation(volume.get(), &info));
    EXPECT_EQ(std::u16string(u"TestVol"), info.label);
    EXPECT_EQ(std::u16string(u"NTFS"), info.fileSystemName);
    EXPECT_NE(0u, info.fileSystemFlags & FILE_SUPPORTS_REPARSE_POINTS);
    EXPECT_EQ(0u, info.fileSystemFlags & FILE_READ_ONLY_VOLUME);

    std::string text;
    // ntfsinfo reads the image independently; the checks below look for its lines carrying the
    // same LCNs.
    ASSERT_EQ(0, RunCommand("ntfsinfo -m '" + ExtractPartition(folder, disk) + "'", &text));
    NTFS_VOLUME_DATA_BUFFER data{};
    DWORD returned = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeControl(volume.get(), nullptr, FSCTL_GET_NTFS_VOLUME_DATA,
                                             nullptr, 0, &data, sizeof data, &returned, nullptr));
    EXPECT_EQ(sizeof data, returned);
    EXPECT_EQ(4096u, data.BytesPerCluster);
    EXPECT_EQ(512u, data.BytesPerSector);
    EXPECT_EQ(1024u, data.BytesPerFileRecordSegment);
    EXPECT_EQ(8191, data.TotalClusters.QuadPart);
    EXPECT_NE(std::string::npos, text.find("LCN of Data Attribute for FILE_MFT: " +
                                           std::to_string(data.MftStartLcn.QuadPart)));
    EXPECT_NE(std::string::npos, text.find("LCN of Data Attribute for File_MFTMirr: " +
                                           std::to_string(data.Mft2StartLcn.QuadPart)));
    EXPECT_NE(std::string::npos,
              text.find("MFT Zone End: " + std::to_string(data.MftZoneEnd.QuadPart)));
    EXPECT_GT(data.MftValidDataLength.QuadPart, 0);
    // The serial in the volume information is the low 32 bits of the 64-bit NTFS serial.
    EXPECT_EQ(static_cast<DWORD>(data.VolumeSerialNumber.QuadPart), info.serialNumber);

    // 40 bytes is less than NTFS_VOLUME_DATA_BUFFER, so the call fails instead of returning part
    // of it.
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data,
                              40, &returned, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeControl(volume.get(), nullptr, FSCTL_IS_VOLUME_MOUNTED,
                                             nullptr, 0, nullptr, 0, &returned, nullptr));
}

TEST_F(NtfsVolumeTest, CallsFromManyThreadsAreSerialisedPerVolume) {
    MountedVolume volume(disk);
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\t"));
    std::vector<std::thread> threads;
    // Failures are counted in an atomic and checked after the joins, instead of asserting inside
    // the threads.
    std::atomic<int> failures{0};
    // Names are "f" plus the thread letter plus the index letter (thread 2, file 3 gives "fcd"),
    // so no two threads share a file. Sizes and seeds differ per file, so a mixed-up read is
    // caught.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::u16string name =
                    u"\\t\\f" + std::u16string(1, u'a' + t) + std::u16string(1, u'a' + i);
                const auto bytes = Pattern(5000 + t * 1000 + i, static_cast<unsigned>(t * 16 + i));
                std::vector<unsigned char> back;
                if (WriteWholeFile(volume.get(), name, bytes) != ERROR_SUCCESS ||
                    ReadWholeFile(volume.get(), name, &back) != ERROR_SUCCESS || back != bytes) {
                    ++failures;
                }
            }
        });
    }
    // A fifth thread reads the whole bitmap twenty times while the writers allocate.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> bits;
            uint64_t clusters = 0;
            int calls = 0;
            if (VolumeBitmap(volume.get(), 4096, &bits, &clusters, &calls) != ERROR_SUCCESS) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    WIN32_FIND_DATAW data{};
    KvFind* find = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\t\\f*", &data, &find));
    // count starts at 1 for the entry from KvFindFirst; 4 threads × 10 files = 40.
    int count = 1;
    while (KvFindNext(find, &data) == ERROR_SUCCESS) {
        ++count;
    }
    KvFindClose(find);
    EXPECT_EQ(40, count);
}

TEST(NtfsDirtyVolumeTest, AVolumeMarkedDirtyMountsAndWorks) {
    TempFolder folder;
    Partition partition = MakeNtfsPartition(folder, 16u << 20, 4096);
    // The image is marked dirty before mounting, and the mount must still succeed and accept
    // writes.
    ASSERT_TRUE(MarkVolumeDirty(partition.image));
    ASSERT_TRUE(VolumeIsDirty(partition.image));
    {
        MountedVolume volume(partition);
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        ASSERT_EQ(KvFileSystemNtfs, KvVolumeFileSystem(volume.get()));
        EXPECT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\after.bin", Pattern(100, 8)));
    }
    std::string content;
    // ntfscat -f is used to read the file from the raw image, and it must find all 100 bytes.
    ASSERT_EQ(0, RunCommand("ntfscat -f '" + partition.image + "' /after.bin", &content));
    EXPECT_EQ(100u, content.size());
}

TEST_F(NtfsVolumeTest, MountsAgainAfterAPowerCut) {
    const auto bytes = Pattern(50000, 6);
    // The child exits with _exit, skipping destructors and any unmount, so the image stays exactly
    // as it was left mid-session.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Write, then vanish without unmounting, as a machine losing power.
        KvImageDevice* device = nullptr;
        KvVolume* volume = nullptr;
        // Any failure in the child exits with 1, which the parent's check of exit status 0
        // catches.
        if (KvImageDeviceOpen(disk.image.c_str(), disk.offset, disk.length, FALSE, &device) != 0 ||
            KvVolumeMount(KvImageDeviceBlockDevice(device), 0, &volume) != 0 ||
            WriteWholeFile(volume, u"\\before-crash.bin", bytes) != 0) {
            _exit(1);
        }
        KvFile* open = nullptr;
        // A file is left open at exit; the result of the open is ignored.
        KvFileOpen(volume, u"\\open-at-crash", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &open, nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's remount must succeed, data written before the exit must read back, and the
    // volume must still accept new writes.
    MountedVolume volume(disk);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\before-crash.bin", &back));
    EXPECT_EQ(bytes, back);
    EXPECT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\after.bin", Pattern(10, 7)));
}

}  // namespace
}  // namespace kv::volumes::test
