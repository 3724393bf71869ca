// Copy-on-write snapshots: block reads as of the instant, on raw devices and
// with a file-system view of an NTFS volume written while the snapshot lives.
#include "test_images.h"

#include <kv/snapshots.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kv::volumes::test {
namespace {

// Reads `length` bytes through the device's read callback and returns an empty vector on any
// error, so a failed read shows up as a mismatch against the expected bytes.
std::vector<unsigned char> ReadDevice(const KvBlockDevice* device, uint64_t offset, size_t length) {
    std::vector<unsigned char> bytes(length);
    if (device->read(device->context, offset, bytes.data(), static_cast<uint32_t>(length)) !=
        ERROR_SUCCESS) {
        bytes.clear();
    }
    return bytes;
}

// Writes the whole vector in one call and passes back the device's error code.
DWORD WriteDevice(const KvBlockDevice* device, uint64_t offset,
                  const std::vector<unsigned char>& bytes) {
    return device->write(device->context, offset, bytes.data(),
                         static_cast<uint32_t>(bytes.size()));
}

// Each test gets a 100 GiB sparse image, opened as a device of kSize bytes, with a copy-on-write
// layer over it. `live` is the layer's device, and writes through it are what snapshots must not
// see. TearDown destroys the layer before the device under it.
class RawSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A sparse 100 GiB volume: nothing about a snapshot may depend on its size.
        image = folder.path("big.img");
        // truncate makes a sparse file, so unwritten areas read back as zeros, which the tests
        // rely on.
        ASSERT_EQ(0, RunCommand("truncate -s 100G '" + image + "'"));
        ASSERT_EQ(ERROR_SUCCESS, KvImageDeviceOpen(image.c_str(), 0, kSize, FALSE, &device));
        ASSERT_EQ(ERROR_SUCCESS,
                  KvCowCreate(KvImageDeviceBlockDevice(device), folder.path("").c_str(), &cow));
        live = KvCowBlockDevice(cow);
    }
    void TearDown() override {
        KvCowDestroy(cow);
        KvImageDeviceClose(device);
    }

    // Not a whole number of copy-on-write blocks: the last one is short.
    static constexpr uint64_t kSize = (100ull << 30) - 1536;
    TempFolder folder;
    std::string image;
    KvImageDevice* device = nullptr;
    KvCowVolume* cow = nullptr;
    const KvBlockDevice* live = nullptr;
};

TEST_F(RawSnapshotTest, ReadsStayAsOfTheInstantWhileTheVolumeChanges) {
    // Four blocks and 100 bytes before the end, so the same 200000 bytes land both near the start
    // and near the end of the device.
    const uint64_t far = kSize - 4 * KV_COW_BLOCK_SIZE - 100;
    const auto before = Pattern(200000, 21);
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, 4096, before));
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, far, before));

    KvSnapshot* first = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvCowCreateSnapshot(cow, &first));
    const KvBlockDevice* snap = KvSnapshotBlockDevice(first);
    EXPECT_EQ(kSize, snap->length);
    // The snapshot device has the live device's length and refuses writes with
    // ERROR_WRITE_PROTECT.
    EXPECT_EQ(ERROR_WRITE_PROTECT, WriteDevice(snap, 0, {1}));

    // Unaligned writes across block edges, twice over the same place.
    const auto after = Pattern(100000, 22);
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, 30000, after));
    // The second write overlaps the first, shifted by one byte, and the snapshot must still read
    // the bytes from before either write.
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, 30001, after));
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, far + 5, after));
    EXPECT_EQ(before, ReadDevice(snap, 4096, before.size()));
    EXPECT_EQ(before, ReadDevice(snap, far, before.size()));
    EXPECT_EQ(after, ReadDevice(live, 30001, after.size()));
    // Blocks 0-1 near the start and three near the end changed: five blocks kept.
    EXPECT_EQ(5u, KvSnapshotKeptBlocks(first));
    const auto tail = Pattern(1000, 23);
    // Writing the last 1000 bytes touches the short last block and keeps a sixth. The snapshot
    // reads zeros there because that part of the sparse image was never written.
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, kSize - 1000, tail));
    EXPECT_EQ(6u, KvSnapshotKeptBlocks(first));
    EXPECT_EQ(std::vector<unsigned char>(1000, 0), ReadDevice(snap, kSize - 1000, 1000));
    EXPECT_EQ(tail, ReadDevice(live, kSize - 1000, 1000));

    KvSnapshot* second = nullptr;
    // A second snapshot taken now sees the "after" bytes. Rewriting offset 30000 afterwards
    // changes neither snapshot's view, and releasing the first leaves the second intact.
    ASSERT_EQ(ERROR_SUCCESS, KvCowCreateSnapshot(cow, &second));
    ASSERT_EQ(ERROR_SUCCESS, WriteDevice(live, 30000, before));
    EXPECT_EQ(after, ReadDevice(KvSnapshotBlockDevice(second), 30001, after.size()));
    EXPECT_EQ(before, ReadDevice(snap, 4096, before.size()));
    KvSnapshotRelease(first);
    EXPECT_EQ(after, ReadDevice(KvSnapshotBlockDevice(second), 30001, after.size()));
    KvSnapshotRelease(second);
    // Once every snapshot is released, the live device still holds the latest data.
    EXPECT_EQ(before, ReadDevice(live, 30000, before.size()));
}

TEST_F(RawSnapshotTest, ASnapshotTakenDuringNumberedWritesHoldsAPrefixOfThem) {
    // A writer thread puts record i at offset i * 4096 with i in its first four bytes. It
    // publishes i in `completed` only after the write returns. Offset 0 is never written and stays
    // zero.
    constexpr uint32_t kRecords = 400;
    constexpr uint32_t kRecordSize = 4096;
    std::atomic<uint32_t> completed{0};
    std::thread writer([&] {
        std::vector<unsigned char> record(kRecordSize);
        for (uint32_t i = 1; i <= kRecords; ++i) {
            std::memcpy(record.data(), &i, sizeof i);
            if (WriteDevice(live, static_cast<uint64_t>(i) * kRecordSize, record) !=
                ERROR_SUCCESS) {
                return;
            }
            completed = i;
        }
    });
    // The snapshot is taken once at least 100 records are done, with the writer still running.
    while (completed < kRecords / 4) {
        std::this_thread::yield();
    }
    // Every record up to doneBefore finished before the snapshot, so all of them must be present.
    // When completed is read after the snapshot, the next record may be in flight but none later
    // has begun, so no record past startedAfter may be present.
    const uint32_t doneBefore = completed;
    KvSnapshot* snapshot = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvCowCreateSnapshot(cow, &snapshot));
    const uint32_t startedAfter = completed + 1;
    // Read the snapshot while the writer goes on.
    const KvBlockDevice* snap = KvSnapshotBlockDevice(snapshot);
    // (kRecords + 1) * kRecordSize covers offset 0 through the end of record 400. Reading it
    // during the writes and again after join must give the same bytes.
    auto seen = ReadDevice(snap, 0, (kRecords + 1) * kRecordSize);
    writer.join();
    auto again = ReadDevice(snap, 0, (kRecords + 1) * kRecordSize);
    EXPECT_EQ(seen, again);

    uint32_t present = 0;
    // A record counts as present when its first four bytes hold its number. The present ones must
    // run 1, 2, 3 and so on without a gap, and every other slot must still read zero.
    for (uint32_t i = 1; i <= kRecords; ++i) {
        uint32_t value = 0;
        std::memcpy(&value, seen.data() + i * kRecordSize, sizeof value);
        if (value == i) {
            EXPECT_EQ(present + 1, i) << "records must form a prefix";
            present = i;
        } else {
            EXPECT_EQ(0u, value);
        }
    }
    EXPECT_GE(present, doneBefore);
    EXPECT_LT(present, startedAfter + 1);
    KvSnapshotRelease(snapshot);
}

// A 32 MiB NTFS volume mounted over a copy-on-write layer on its image.
class NtfsSnapshotTest : public ::testing::Test {
protected:
    // The disk's partition region is opened as the device, the copy-on-write layer goes over it,
    // and the live volume is mounted through the layer.
    void SetUp() override {
        Partition disk = MakeNtfsDisk(folder, 32);
        ASSERT_EQ(ERROR_SUCCESS,
                  KvImageDeviceOpen(disk.image.c_str(), disk.offset, disk.length, FALSE, &device));
        ASSERT_EQ(ERROR_SUCCESS, KvCowCreate(KvImageDeviceBlockDevice(device), nullptr, &cow));
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeMount(KvCowBlockDevice(cow), 0, &live));
    }
    // Each pointer is checked because an assertion may stop SetUp early, and they are released in
    // the reverse order of creation.
    void TearDown() override {
        if (live != nullptr) {
            KvVolumeUnmount(live);
        }
        if (cow != nullptr) {
            KvCowDestroy(cow);
        }
        if (device != nullptr) {
            KvImageDeviceClose(device);
        }
    }

    TempFolder folder;
    KvImageDevice* device = nullptr;
    KvCowVolume* cow = nullptr;
    KvVolume* live = nullptr;
};

TEST_F(NtfsSnapshotTest, FileSystemViewIsTheVolumeAtTheInstant) {
    const auto pagefile = Pattern(40 * 4096, 31);
    const auto oldDoc = Pattern(20000, 32);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(live, u"\\pagefile.sys", pagefile));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(live, u"\\doc.txt", oldDoc));
    KvFile* held = nullptr;  // a file open across the commit
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(live, u"\\log.txt", GENERIC_WRITE, FILE_SHARE_READ,
                                        CREATE_ALWAYS, 0, &held, nullptr));
    DWORD written = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(held, "first line\n", 11, &written));

    // The commit: flush, snapshot (writes are held by the caller meanwhile).
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeFlush(live));
    // The live cluster bitmap at the commit, kept to compare with the bitmap the snapshot view
    // reports; clusters and calls are not checked.
    std::vector<uint8_t> bitmapAtCommit;
    uint64_t clusters = 0;
    int calls = 0;
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(live, 65552, &bitmapAtCommit, &clusters, &calls));
    KvSnapshot* snapshot = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvCowCreateSnapshot(cow, &snapshot));

    // The live volume moves on.
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(held, "second line\n", 12, &written));
    KvFileClose(held);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(live, u"\\doc.txt", Pattern(30000, 33)));
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(live, u"\\pagefile.sys"));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(live, u"\\new.bin", Pattern(300000, 34)));

    KvVolume* view = nullptr;
    // The snapshot device is mounted read-only as a separate volume.
    ASSERT_EQ(ERROR_SUCCESS,
              KvVolumeMount(KvSnapshotBlockDevice(snapshot), KV_MOUNT_READ_ONLY, &view));
    ASSERT_EQ(KvFileSystemNtfs, KvVolumeFileSystem(view));
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(view, u"\\doc.txt", &back));
    EXPECT_EQ(oldDoc, back);
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(view, u"\\log.txt", &back));
    EXPECT_EQ(std::string("first line\n"), std::string(back.begin(), back.end()));
    DWORD attributes = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, KvVolumeGetAttributes(view, u"\\new.bin", &attributes));
    // Any change through the view fails with ERROR_WRITE_PROTECT. OPEN_ALWAYS on an existing file,
    // opened for reading, succeeds because it creates nothing.
    EXPECT_EQ(ERROR_WRITE_PROTECT, WriteWholeFile(view, u"\\x", {1}));
    KvFile* existing = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, KvFileOpen(view, u"\\doc.txt", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_ALWAYS, 0, &existing, nullptr));
    KvFileClose(existing);
    EXPECT_EQ(ERROR_WRITE_PROTECT, KvFileOpen(view, u"\\doc.txt", GENERIC_READ, FILE_SHARE_READ,
                                              CREATE_ALWAYS, 0, &existing, nullptr));
    EXPECT_EQ(ERROR_WRITE_PROTECT, KvVolumeDeleteFile(view, u"\\doc.txt"));
    KvVolumeInformation info{};
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetInformation(view, &info));
    EXPECT_NE(0u, info.fileSystemFlags & FILE_READ_ONLY_VOLUME);

    std::vector<uint8_t> snapshotBitmap;
    ASSERT_EQ(ERROR_SUCCESS, VolumeBitmap(view, 65552, &snapshotBitmap, &clusters, &calls));
    // The view's allocation matches the live bitmap at the commit, although the live volume has
    // since freed pagefile.sys and allocated new.bin.
    EXPECT_EQ(bitmapAtCommit, snapshotBitmap);

    // pagefile.sys, deleted on the live volume, is still in the view; attribute access is enough
    // to ask for its cluster runs.
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(view, u"\\pagefile.sys", FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &file, nullptr));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(view, file, &runs));
    KvFileClose(file);
    std::vector<unsigned char> fromClusters;
    // Each run is read straight from the snapshot device at lcn * 4096 for (nextVcn - startVcn) *
    // 4096 bytes, and the result is cut to the file's size. This shows the clusters as of the
    // commit still hold the old contents, whatever the live volume did with them afterwards.
    for (const ExtentRun& run : runs) {
        auto part =
            ReadDevice(KvSnapshotBlockDevice(snapshot), static_cast<uint64_t>(run.lcn) * 4096,
                       static_cast<size_t>(run.nextVcn - run.startVcn) * 4096);
        fromClusters.insert(fromClusters.end(), part.begin(), part.end());
    }
    fromClusters.resize(pagefile.size());
    EXPECT_EQ(pagefile, fromClusters);

    KvVolumeUnmount(view);
    KvSnapshotRelease(snapshot);
}

TEST_F(NtfsSnapshotTest, FrozenCommitHoldsExactlyTheRecordsWrittenBeforeIt) {
    KvFile* log = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(live, u"\\records.bin", GENERIC_WRITE, FILE_SHARE_READ,
                                        CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, &log, nullptr));
    constexpr uint32_t kRecordSize = 512;
    // Record n is 512 bytes of n's low byte with n itself in the first four bytes, so each record
    // can be told apart and checked byte by byte.
    auto record = [](uint32_t number) {
        std::vector<unsigned char> bytes(kRecordSize, static_cast<unsigned char>(number));
        std::memcpy(bytes.data(), &number, sizeof number);
        return bytes;
    };
    std::atomic<uint32_t> completed{0};
    std::atomic<bool> stop{false};
    // The writer appends records 1 to 3000 and publishes each number only after its write returns.
    // It stops early when `stop` is set or a write fails.
    std::thread writer([&] {
        for (uint32_t i = 1; i <= 3000 && !stop; ++i) {
            DWORD written = 0;
            const auto bytes = record(i);
            if (KvFileWrite(log, bytes.data(), kRecordSize, &written) != ERROR_SUCCESS) {
                return;
            }
            completed = i;
        }
    });
    while (completed < 40) {
        std::this_thread::yield();
    }
    // The commit: freeze (in-flight writes finish, the file system is flushed),
    // snapshot, thaw.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeFreeze(live));
    // Read after the freeze returns, when in-flight writes have finished. A write that finished
    // just before the freeze may not have been published yet, so the file can hold one more record
    // than this.
    const uint32_t doneAtFreeze = completed;
    KvSnapshot* snapshot = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvCowCreateSnapshot(cow, &snapshot));
    const uint32_t doneAtSnapshot = completed;
    KvVolumeThaw(live);
    // After the thaw the writer must make at least 20 more records, unless it reached 3000, which
    // shows writes resume.
    while (completed < doneAtSnapshot + 20 && completed < 3000) {
        std::this_thread::yield();
    }
    stop = true;
    writer.join();
    KvFileClose(log);
    // Freezing held the writer, so at most that one unpublished record was counted between the
    // freeze and the snapshot.
    EXPECT_LE(doneAtSnapshot, doneAtFreeze + 1);

    KvVolume* view = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              KvVolumeMount(KvSnapshotBlockDevice(snapshot), KV_MOUNT_READ_ONLY, &view));
    std::vector<unsigned char> seen;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(view, u"\\records.bin", &seen));
    // Only whole records may appear, and their count must be doneAtFreeze or one more.
    ASSERT_EQ(0u, seen.size() % kRecordSize);
    const uint32_t records = static_cast<uint32_t>(seen.size() / kRecordSize);
    EXPECT_GE(records, doneAtFreeze);
    EXPECT_LE(records, doneAtFreeze + 1);
    for (uint32_t i = 1; i <= records; ++i) {
        ASSERT_TRUE(std::equal(seen.begin() + (i - 1) * kRecordSize, seen.begin() + i * kRecordSize,
                               record(i).begin()))
            << "record " << i;
    }
    KvVolumeUnmount(view);

    // ntfs-3g's own tools find the same file in a copy of the snapshot device.
    const std::string copy = folder.path("snapshot.img");
    {
        const KvBlockDevice* snap = KvSnapshotBlockDevice(snapshot);
        std::vector<unsigned char> chunk(1 << 20);
        FILE* out = std::fopen(copy.c_str(), "wb");
        ASSERT_NE(nullptr, out);
        for (uint64_t at = 0; at < snap->length; at += chunk.size()) {
            ASSERT_EQ(ERROR_SUCCESS, snap->read(snap->context, at, chunk.data(),
                                                static_cast<uint32_t>(chunk.size())));
            ASSERT_EQ(chunk.size(), std::fwrite(chunk.data(), 1, chunk.size(), out));
        }
        std::fclose(out);
    }
    std::string content;
    // ntfscat must return the same bytes the layer read from the view.
    ASSERT_EQ(0, RunCommand("ntfscat -f '" + copy + "' /records.bin", &content));
    EXPECT_TRUE(content.size() == seen.size() &&
                std::memcmp(content.data(), seen.data(), seen.size()) == 0);

    KvSnapshotRelease(snapshot);
}

}  // namespace
}  // namespace kv::volumes::test
