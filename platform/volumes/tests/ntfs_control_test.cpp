// Cluster moves, pins and the chunking of the volume bitmap on real NTFS images.
#include "test_images.h"
#include "handle_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace kv::volumes::test {
namespace {

// These values only need to be distinct and non-null: they reach the layer inside MOVE_FILE_DATA
// or MARK_HANDLE_INFO and are turned back into objects by the HandleTable lookups, which return
// null for any value not registered in the maps.
const HANDLE kVolumeHandle = reinterpret_cast<HANDLE>(0x40);
const HANDLE kFileHandle = reinterpret_cast<HANDLE>(0x44);
const HANDLE kPinHandle = reinterpret_cast<HANDLE>(0x48);

// Members are built in declaration order: folder, then disk inside it, then volume mounted on
// disk, then handles. The volume is torn down before disk and folder, so this order must stay.
class NtfsControlTest : public ::testing::Test {
protected:
    // SetUp stops the test if the mount failed, then registers the volume under kVolumeHandle so
    // that a pin request naming that handle resolves to this volume.
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        handles.volumes[kVolumeHandle] = volume.get();
    }

    // FSCTL_MOVE_FILE is sent on the volume with no file argument; the file is named only by the
    // handle inside MOVE_FILE_DATA and resolved through handles.resolver, so an unregistered
    // handle fails (ERROR_INVALID_HANDLE in the bad-range test). vcn is the file's first cluster
    // to move, lcn the first volume cluster to move it to, and count is in clusters.
    DWORD Move(HANDLE file, int64_t vcn, int64_t lcn, DWORD count) {
        MOVE_FILE_DATA move{};
        move.FileHandle = file;
        move.StartingVcn.QuadPart = vcn;
        move.StartingLcn.QuadPart = lcn;
        move.ClusterCount = count;
        DWORD returned = 0;
        return KvVolumeControl(volume.get(), nullptr, FSCTL_MOVE_FILE, &move, sizeof move, nullptr,
                               0, &returned, &handles.resolver);
    }

    // FSCTL_MARK_HANDLE goes to the file itself, with the volume named by handle; the tests expect
    // ERROR_INVALID_PARAMETER when that handle is unregistered or when file is null.
    DWORD Pin(KvFile* file, HANDLE volumeHandle) {
        MARK_HANDLE_INFO mark{};
        mark.UsnSourceInfo = MARK_HANDLE_PROTECT_CLUSTERS;
        mark.VolumeHandle = volumeHandle;
        mark.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
        DWORD returned = 0;
        return KvVolumeControl(volume.get(), file, FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr,
                               0, &returned, &handles.resolver);
    }

    // A file of two runs: its first part, another file behind it, then its rest.
    void MakeTwoRunFile(const std::u16string& path, std::vector<unsigned char>* bytes) {
        *bytes = Pattern(12 * 4096, 11);
        // The pattern holds all twelve clusters, but only the first four are written before
        // "\\between" is created; the remaining eight are written after it. Callers assert that
        // this order leaves the file in two runs.
        KvFile* file = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), path.c_str(), GENERIC_WRITE, 0,
                                            CREATE_NEW, 0, &file, nullptr));
        DWORD written = 0;
        // The file stays open across the write of "\\between"; CREATE_NEW with share mode 0 makes
        // the open fail if the path already exists.
        ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, bytes->data(), 4 * 4096, &written));
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\between", Pattern(4 * 4096, 12)));
        ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, bytes->data() + 4 * 4096, 8 * 4096, &written));
        KvFileClose(file);
    }

    // Bit c of the volume bitmap is bit c%8 of byte c/8, and a set bit means in use; cluster 6001,
    // for example, is bit 1 of byte 750. Returns true only if every cluster in [lcn, lcn+count) is
    // clear, and true for a count of 0. There is no bounds check, so bits must cover lcn+count.
    bool ClustersFree(const std::vector<uint8_t>& bits, int64_t lcn, int64_t count) {
        for (int64_t c = lcn; c < lcn + count; ++c) {
            if ((bits[static_cast<size_t>(c / 8)] >> (c % 8)) & 1) {
                return false;
            }
        }
        return true;
    }

    // 65552 bytes is the 16-byte VOLUME_BITMAP_BUFFER header plus 65536 bitmap bytes, room for
    // 524288 clusters, far more than this disk's 8191. EXPECT_EQ is used because ASSERT_* can only
    // appear in functions that return void.
    std::vector<uint8_t> Bitmap() {
        std::vector<uint8_t> bits;
        uint64_t clusters = 0;
        int calls = 0;
        EXPECT_EQ(ERROR_SUCCESS, VolumeBitmap(volume.get(), 65552, &bits, &clusters, &calls));
        return bits;
    }

    TempFolder folder;
    // VolumeBitmapIsTheBitmapNtfsToolsRead expects this disk to hold 8191 clusters of 4096 bytes,
    // which bounds every LCN used in these tests.
    Partition disk = MakeNtfsDisk(folder, 32);
    MountedVolume volume{disk};
    HandleTable handles;
};

TEST_F(NtfsControlTest, MoveFileJoinsTwoRunsIntoOneFreeRun) {
    std::vector<unsigned char> bytes;
    MakeTwoRunFile(u"\\diskmap.cib", &bytes);
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\diskmap.cib", GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &file, nullptr));
    // Registering the open file makes kFileHandle resolvable for Move.
    handles.files[kFileHandle] = file;
    std::vector<ExtentRun> before;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &before));
    // Two runs confirm that MakeTwoRunFile really split the file, so the move below has something
    // to join.
    ASSERT_EQ(2u, before.size());

    // The target is checked free rather than assumed free, since the formatted layout decides
    // where files land.
    const int64_t target = 6000;
    auto bits = Bitmap();
    ASSERT_TRUE(ClustersFree(bits, target, 12));
    // One move from VCN 0 over all 12 clusters relocates both runs to a single contiguous target.
    ASSERT_EQ(ERROR_SUCCESS, Move(kFileHandle, 0, target, 12));

    std::vector<ExtentRun> after;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &after));
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(target, after[0].lcn);
    // A single run from VCN 0 with nextVcn 12 covers all twelve clusters.
    EXPECT_EQ(12, after[0].nextVcn);
    KvFileClose(file);

    bits = Bitmap();
    // Both ends of the target, clusters 6000 and 6011, must now be in use.
    EXPECT_FALSE(ClustersFree(bits, target, 1));
    EXPECT_FALSE(ClustersFree(bits, target + 11, 1));
    // The old clusters must be released; each run's length is nextVcn - startVcn.
    for (const ExtentRun& run : before) {
        EXPECT_TRUE(ClustersFree(bits, run.lcn, run.nextVcn - run.startVcn));
    }
    // Reading the raw image at partition offset + target*4096 shows the bytes were physically
    // copied, not only remapped.
    EXPECT_EQ(bytes, ReadImage(disk.image, disk.offset + target * 4096, bytes.size()));
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\diskmap.cib", &back));
    EXPECT_EQ(bytes, back);

    // The volume is unmounted first so everything is on the image before ntfs-3g reads the
    // extracted partition. ntfscat must follow the new mapping, and ntfsfix -n (check only) must
    // pass; its output is printed if it fails.
    volume.unmount();
    std::string content;
    ASSERT_EQ(
        0, RunCommand("ntfscat '" + ExtractPartition(folder, disk) + "' /diskmap.cib", &content));
    EXPECT_TRUE(content.size() == bytes.size() &&
                std::memcmp(content.data(), bytes.data(), bytes.size()) == 0);
    std::string check;
    EXPECT_EQ(0, RunCommand("ntfsfix -n '" + ExtractPartition(folder, disk) + "'", &check))
        << check;
}

// A single 8-cluster run is used. Moving VCNs 2..4 to LCN 7000 must split it into [0,2) in place,
// [2,5) at 7000 and [5,8) at the original LCN + 5. If the original run were at 1000, the runs
// would be 1000, 7000 and 1005.
TEST_F(NtfsControlTest, MovePartOfAFileKeepsTheRestInPlace) {
    const auto bytes = Pattern(8 * 4096, 13);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\part.bin", bytes));
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\part.bin", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0, &file, nullptr));
    handles.files[kFileHandle] = file;
    std::vector<ExtentRun> before;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &before));
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(ERROR_SUCCESS, Move(kFileHandle, 2, 7000, 3));
    std::vector<ExtentRun> after;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &after));
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(before[0].lcn, after[0].lcn);
    EXPECT_EQ(2, after[0].nextVcn);
    EXPECT_EQ(7000, after[1].lcn);
    EXPECT_EQ(5, after[1].nextVcn);
    EXPECT_EQ(before[0].lcn + 5, after[2].lcn);
    KvFileClose(file);
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\part.bin", &back));
    EXPECT_EQ(bytes, back);
}

TEST_F(NtfsControlTest, MoveIsRefusedWhilePinnedAndAllowedAfterTheUnpin) {
    std::vector<unsigned char> bytes;
    MakeTwoRunFile(u"\\pinned.bin", &bytes);
    KvFile* pin = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\pinned.bin", GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &pin, nullptr));
    // 0x99 is not in handles.volumes, so the pin is refused before anything is pinned.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Pin(pin, reinterpret_cast<HANDLE>(0x99)));
    ASSERT_EQ(ERROR_SUCCESS, Pin(pin, kVolumeHandle));
    // The pinning handle is registered too, so the test can show that even the pin's own handle
    // cannot move the clusters.
    handles.files[kPinHandle] = pin;

    KvFile* file = nullptr;
    // Both opens share read and write, so this second open of the same file succeeds while the pin
    // is held.
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\pinned.bin", FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &file, nullptr));
    handles.files[kFileHandle] = file;
    std::vector<ExtentRun> before;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &before));
    // While the file is pinned, moves through either handle return ERROR_ACCESS_DENIED. The
    // mapping must stay as it was, which is checked by run count and first LCN.
    EXPECT_EQ(ERROR_ACCESS_DENIED, Move(kFileHandle, 0, 6500, 12));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Move(kPinHandle, 0, 6500, 12));
    std::vector<ExtentRun> still;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &still));
    EXPECT_EQ(before.size(), still.size());
    EXPECT_EQ(before[0].lcn, still[0].lcn);

    // Closing the pinning file releases the pin. Erasing its handle keeps the table from pointing
    // at a closed KvFile.
    KvFileClose(pin);
    handles.files.erase(kPinHandle);
    EXPECT_EQ(ERROR_SUCCESS, Move(kFileHandle, 0, 6500, 12));
    KvFileClose(file);
}

TEST_F(NtfsControlTest, MoveRefusesBusyTargetsMetadataAndBadRanges) {
    const auto bytes = Pattern(4 * 4096, 14);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\one.bin", bytes));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\two.bin", bytes));
    KvFile* one = nullptr;
    KvFile* two = nullptr;
    KvFile* mft = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\one.bin", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0, &one, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\two.bin", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0, &two, nullptr));
    // $Mft needs FILE_FLAG_BACKUP_SEMANTICS and asks only for FILE_READ_ATTRIBUTES; it is
    // registered under kPinHandle only as a spare key.
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\$Mft", FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, &mft, nullptr));
    handles.files[kFileHandle] = one;
    handles.files[kPinHandle] = mft;
    std::vector<ExtentRun> runsOfTwo;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), two, &runsOfTwo));

    struct Case {
        const char* what;
        HANDLE file;
        int64_t vcn;
        int64_t lcn;
        DWORD count;
        DWORD expected;
    };
    // Case by case: the target is two.bin's first LCN, which is in use; $Mft is refused even with
    // a target of 6000; VCN 2 + 4 clusters runs past one.bin's 4 clusters; LCN 8190 + 4 = 8194
    // runs past 8191 clusters; and 0x77 is not registered.
    const Case cases[] = {
        {"target in use by another file", kFileHandle, 0, runsOfTwo[0].lcn, 4, ERROR_ACCESS_DENIED},
        {"system metadata", kPinHandle, 0, 6000, 1, ERROR_ACCESS_DENIED},
        {"clusters past the file's end", kFileHandle, 2, 6000, 4, ERROR_INVALID_PARAMETER},
        {"target past the volume's end", kFileHandle, 0, 8190, 4, ERROR_INVALID_PARAMETER},
        {"unknown handle", reinterpret_cast<HANDLE>(0x77), 0, 6000, 4, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Streaming c.what names the failing case in the test output.
        EXPECT_EQ(c.expected, Move(c.file, c.vcn, c.lcn, c.count)) << c.what;
    }
    KvFileClose(one);
    KvFileClose(two);
    KvFileClose(mft);
    std::vector<unsigned char> back;
    // After every refused move, one.bin must still read back intact.
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\one.bin", &back));
    EXPECT_EQ(bytes, back);
}

TEST_F(NtfsControlTest, FolderOpenedWithBackupSemanticsHasExtentsThatMove) {
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\big"));
    // Each name ends with letter i%26 then letter i/26 (i=27 gives "Bb"), so all 60 names differ.
    // The long names fill the index, and the test asserts the directory then has one run of
    // clusters.
    for (int i = 0; i < 60; ++i) {
        std::u16string name = u"\\big\\a-rather-long-file-name-to-fill-the-index-" +
                              std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), name, {1}));
    }
    KvFile* dir = nullptr;
    // Without FILE_FLAG_BACKUP_SEMANTICS, opening a directory is expected to return
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvFileOpen(volume.get(), u"\\big", GENERIC_READ, FILE_SHARE_READ,
                                              OPEN_EXISTING, 0, &dir, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\big", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &dir, nullptr));
    handles.files[kFileHandle] = dir;
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), dir, &runs));
    ASSERT_EQ(1u, runs.size());
    // The whole single run is moved, so the count is its nextVcn.
    ASSERT_EQ(ERROR_SUCCESS, Move(kFileHandle, 0, 5000, static_cast<DWORD>(runs[0].nextVcn)));
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), dir, &runs));
    EXPECT_EQ(5000, runs[0].lcn);
    KvFileClose(dir);
    WIN32_FIND_DATAW data{};
    KvFind* find = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\big\\*", &data, &find));
    // count starts at 1 for the entry KvFindFirst already returned. 60 files plus "." and ".."
    // give 62, which shows the moved index still reads.
    int count = 1;
    while (KvFindNext(find, &data) == ERROR_SUCCESS) {
        ++count;
    }
    KvFindClose(find);
    EXPECT_EQ(62, count);  // with "." and ".."
}

TEST_F(NtfsControlTest, RetrievalPointersComeInChunksFromTheExtentHoldingTheVcn) {
    // Two files growing by turns get interleaved runs.
    KvFile* a = nullptr;
    KvFile* b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\a", GENERIC_WRITE | GENERIC_READ, 0,
                                        CREATE_NEW, 0, &a, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\b", GENERIC_WRITE, 0, CREATE_NEW, 0, &b, nullptr));
    const auto cluster = Pattern(4096, 15);
    DWORD written = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(a, cluster.data(), 4096, &written));
        ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(b, cluster.data(), 4096, &written));
    }
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), a, &runs));
    // The exact split depends on allocation, so only at least four runs is required, enough that
    // three extents fall short.
    ASSERT_GE(runs.size(), 4u);

    // Room for three extents per call, as a caller with a small buffer asks.
    std::vector<uint8_t> output(16 + 3 * 16);
    // Zeroed input starts at VCN 0. The 64-byte buffer is a 16-byte header (ExtentCount, padding,
    // StartingVcn) plus 16 bytes per extent (NextVcn, Lcn).
    STARTING_VCN_INPUT_BUFFER input{};
    DWORD returned = 0;
    ASSERT_EQ(
        ERROR_MORE_DATA,
        KvVolumeControl(volume.get(), a, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                        output.data(), static_cast<DWORD>(output.size()), &returned, nullptr));
    // ERROR_MORE_DATA still fills the buffer: all 64 bytes come back.
    EXPECT_EQ(output.size(), returned);
    RETRIEVAL_POINTERS_BUFFER head;
    // 32 bytes is the header plus one extent, which is the size of the declared
    // RETRIEVAL_POINTERS_BUFFER. memcpy avoids reading through a cast of the byte vector.
    std::memcpy(&head, output.data(), 32);
    EXPECT_EQ(3u, head.ExtentCount);
    EXPECT_EQ(0, head.StartingVcn.QuadPart);
    // A VCN inside the second extent answers from that extent's start.
    input.StartingVcn.QuadPart = runs[1].startVcn + (runs[1].nextVcn - runs[1].startVcn) / 2;
    ASSERT_EQ(ERROR_MORE_DATA,
              KvVolumeControl(volume.get(), a, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                              output.data(), 32, &returned, nullptr));
    std::memcpy(&head, output.data(), 32);
    EXPECT_EQ(runs[1].startVcn, head.StartingVcn.QuadPart);
    EXPECT_EQ(runs[1].lcn, head.Extents[0].Lcn.QuadPart);
    // VCN 8 is the end of a, since eight clusters were written, so asking from there gives
    // ERROR_HANDLE_EOF.
    input.StartingVcn.QuadPart = 8;
    EXPECT_EQ(ERROR_HANDLE_EOF,
              KvVolumeControl(volume.get(), a, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                              output.data(), 32, &returned, nullptr));
    // The size check comes before the end check: with the same VCN 8, a 24-byte buffer (less than
    // header plus one extent) gives ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER,
              KvVolumeControl(volume.get(), a, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input,
                              output.data(), 24, &returned, nullptr));
    KvFileClose(a);
    KvFileClose(b);
}

TEST_F(NtfsControlTest, MetadataFilesOpenWithBackupSemanticsAndShowTheirExtents) {
    NTFS_VOLUME_DATA_BUFFER data{};
    DWORD returned = 0;
    // The volume data supplies MftStartLcn, which must match the first run of $Mft.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeControl(volume.get(), nullptr, FSCTL_GET_NTFS_VOLUME_DATA,
                                             nullptr, 0, &data, sizeof data, &returned, nullptr));
    KvFile* mft = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\$Mft", FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &mft, nullptr));
    std::vector<ExtentRun> runs;
    ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), mft, &runs));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(data.MftStartLcn.QuadPart, runs[0].lcn);
    KvFileClose(mft);
    // Each of these system files opens the same way and must report at least one run.
    for (const char16_t* name : {u"\\$Bitmap", u"\\$LogFile", u"\\$MftMirr"}) {
        KvFile* file = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), name, FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, &file, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, RetrievalPointers(volume.get(), file, &runs));
        EXPECT_FALSE(runs.empty());
        KvFileClose(file);
    }
    // The volume still unmounts cleanly after its metadata files were opened.
    volume.unmount();
    // ntfsfix -n checks the image without changing it, and its output is printed on failure.
    std::string check;
    EXPECT_EQ(0, RunCommand("ntfsfix -n '" + ExtractPartition(folder, disk) + "'", &check))
        << check;
}

TEST_F(NtfsControlTest, CompressionNoneIsAcceptedAndPinNeedsAFileHandle) {
    KvFile* file = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\c.bin", GENERIC_READ | GENERIC_WRITE, 0,
                                        CREATE_NEW, 0, &file, nullptr));
    USHORT format = COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    // COMPRESSION_FORMAT_NONE is accepted on a new, uncompressed file.
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeControl(volume.get(), file, FSCTL_SET_COMPRESSION, &format,
                                             sizeof format, nullptr, 0, &returned, nullptr));
    // A pin with no file is refused, even with a registered volume handle.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Pin(nullptr, kVolumeHandle));
    // A control code the layer does not handle must return ERROR_INVALID_FUNCTION.
    EXPECT_EQ(ERROR_INVALID_FUNCTION, KvVolumeControl(volume.get(), nullptr, 0x00090000u, nullptr,
                                                      0, nullptr, 0, &returned, nullptr));
    KvFileClose(file);
}

TEST(NtfsBitmapChunks, AMillionClustersComeInTwoChunks) {
    TempFolder folder;
    // 1,000,001 sectors of 512 bytes: NTFS keeps the last for the backup boot
    // sector, leaving 1,000,000 clusters of one sector.
    Partition partition = MakeNtfsPartition(folder, 1000001ull * 512, 512);
    // A read-only mount is enough, since only the bitmap is read.
    MountedVolume volume(partition, KV_MOUNT_READ_ONLY);
    ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());

    // 65552 = 16-byte header + 65536 bitmap bytes, which covers 524288 clusters per call, so
    // 1,000,000 clusters need two calls.
    std::vector<uint8_t> output(65552);
    STARTING_LCN_INPUT_BUFFER input{};
    DWORD returned = 0;
    // The first call returns ERROR_MORE_DATA with the buffer full. BitmapSize counts the clusters
    // from StartingLcn to the volume's end, not the bits returned.
    ASSERT_EQ(ERROR_MORE_DATA,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 65552, &returned, nullptr));
    VOLUME_BITMAP_BUFFER head;
    std::memcpy(&head, output.data(), 16);
    EXPECT_EQ(0, head.StartingLcn.QuadPart);
    EXPECT_EQ(1000000, head.BitmapSize.QuadPart);
    EXPECT_EQ(65552u, returned);

    // The second call resumes at 524288 = 65536*8. That leaves 1,000,000 - 524288 = 475712
    // clusters, whose bits take 475712/8 = 59464 bytes, so returned is 16 + 59464 and the call
    // succeeds.
    input.StartingLcn.QuadPart = 524288;
    ASSERT_EQ(ERROR_SUCCESS,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 65552, &returned, nullptr));
    std::memcpy(&head, output.data(), 16);
    EXPECT_EQ(524288, head.StartingLcn.QuadPart);
    EXPECT_EQ(475712, head.BitmapSize.QuadPart);
    EXPECT_EQ(16u + 59464u, returned);

    // Past the end, a 24-byte probe of the size, and a start inside a byte.
    input.StartingLcn.QuadPart = 1000000;
    // 1,000,000 is one past the last cluster, so it is an invalid start.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 65552, &returned, nullptr));
    // A 24-byte buffer is the header plus 8 bitmap bytes (64 clusters), so it returns
    // ERROR_MORE_DATA with all 24 bytes.
    input.StartingLcn.QuadPart = 0;
    EXPECT_EQ(ERROR_MORE_DATA,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 24, &returned, nullptr));
    EXPECT_EQ(24u, returned);
    // Start 13 lies in the byte for clusters 8..15, and the reply starts at 8: StartingLcn is
    // rounded down to a multiple of 8 so the bits stay byte-aligned.
    input.StartingLcn.QuadPart = 13;
    EXPECT_EQ(ERROR_MORE_DATA,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 24, &returned, nullptr));
    std::memcpy(&head, output.data(), 16);
    EXPECT_EQ(8, head.StartingLcn.QuadPart);
    // 15 bytes is less than the 16-byte header, so nothing fits.
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER,
              KvVolumeControl(volume.get(), nullptr, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input,
                              output.data(), 15, &returned, nullptr));
}

}  // namespace
}  // namespace kv::volumes::test
