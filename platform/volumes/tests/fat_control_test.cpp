// The file-system control codes on FAT files: extents, cluster moves for the
// defragmenter, FSCTL_MARK_HANDLE (not a FAT call), and the way the map file
// is made and kept; checked with fsck.fat and mtools after every change.
#include "fat_image.h"
#include "handle_table.h"

#include <gtest/gtest.h>

#include <map>

namespace kv::volumes::test {
namespace {

// Made-up handle values. The HandleTable maps them to the volume and the file, and KvVolumeControl
// gets them back through handles.resolver.
const HANDLE kVolumeHandle = reinterpret_cast<HANDLE>(0x40);
const HANDLE kFileHandle = reinterpret_cast<HANDLE>(0x44);

// Issues FSCTL_MOVE_FILE for count clusters of the file registered as kFileHandle, starting at
// virtual cluster vcn and going to volume cluster lcn. The file argument is null, so the file is
// found only through its handle in MOVE_FILE_DATA.
DWORD Move(KvVolume* volume, HandleTable& handles, int64_t vcn, int64_t lcn, DWORD count) {
    MOVE_FILE_DATA move{};
    move.FileHandle = kFileHandle;
    move.StartingVcn.QuadPart = vcn;
    move.StartingLcn.QuadPart = lcn;
    move.ClusterCount = count;
    DWORD returned = 0;
    return KvVolumeControl(volume, nullptr, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0,
                           &returned, &handles.resolver);
}

// The parameter is the FAT width, 16 or 32.
class FatControl : public ::testing::TestWithParam<int> {};

TEST_P(FatControl, MoveFileRelinksTheChainAndRetrievalPointersFollow) {
    FatImage image(GetParam(), GetParam() == 32 ? 34 : 12);
    std::vector<unsigned char> content;
    {
        MountedVolume volume(image.disk());
        KvVolume* v = volume.get();
        HandleTable handles;
        handles.volumes[kVolumeHandle] = v;
        KvVolumeSpace space{};
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(v, &space));
        const uint32_t clusterBytes = space.bytesPerSector * space.sectorsPerCluster;
        // The total cluster count, used as the upper bound for move targets.
        const int64_t last = static_cast<int64_t>(space.totalClusters);

        // Ten clusters less 100 bytes needs exactly ten clusters, so the file is one run that ends
        // at vcn 10.
        content = Pattern(10 * clusterBytes - 100, 40);
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\Map File.cib", content));
        KvFile* file = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, Create(v, u"\\Map File.cib", &file, OPEN_EXISTING));
        handles.files[kFileHandle] = file;
        std::vector<ExtentRun> runs;
        ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(v, file, &runs));
        ASSERT_EQ(1u, runs.size());
        const int64_t start = runs[0].lcn;
        EXPECT_EQ(10, runs[0].nextVcn);

        // The middle to the volume's end, then the head behind it.
        ASSERT_EQ(ERROR_SUCCESS, Move(v, handles, 3, last - 4, 4));
        ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(v, file, &runs));
        ASSERT_EQ(3u, runs.size());
        EXPECT_EQ((std::vector<int64_t>{3, 7, 10}),
                  (std::vector<int64_t>{runs[0].nextVcn, runs[1].nextVcn, runs[2].nextVcn}));
        EXPECT_EQ((std::vector<int64_t>{start, last - 4, start + 7}),
                  (std::vector<int64_t>{runs[0].lcn, runs[1].lcn, runs[2].lcn}));
        // Vcns 0..2 then move to last - 20, and the run count stays at three.
        ASSERT_EQ(ERROR_SUCCESS, Move(v, handles, 0, last - 20, 3));
        ASSERT_EQ(ERROR_SUCCESS, RetrievalPointers(v, file, &runs));
        ASSERT_EQ(3u, runs.size());
        EXPECT_EQ(last - 20, runs[0].lcn);

        // Targets in use, ranges outside the file or the volume.
        EXPECT_EQ(ERROR_ACCESS_DENIED, Move(v, handles, 0, start + 7, 1));
        // Three clusters from vcn 8 would reach vcn 11, past the file's ten.
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Move(v, handles, 8, last - 40, 3));
        // Two clusters starting at last - 1 would end past the volume's last cluster.
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Move(v, handles, 0, last - 1, 2));
        // Windows' FAT driver has no FSCTL_MARK_HANDLE: a FAT file cannot be pinned.
        MARK_HANDLE_INFO mark{};
        mark.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
        mark.VolumeHandle = kVolumeHandle;
        DWORD returned = 0;
        EXPECT_EQ(ERROR_INVALID_FUNCTION,
                  KvVolumeControl(v, file, FSCTL_MARK_HANDLE, &mark, sizeof mark, nullptr, 0,
                                  &returned, &handles.resolver));

        // The handle reads the moved data and grows the moved chain.
        std::vector<unsigned char> back(content.size());
        DWORD read = 0;
        // Reading through the same handle after the moves must follow the relinked chain.
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileRead(file, back.data(), static_cast<DWORD>(back.size()), &read));
        EXPECT_TRUE(back == content);
        const auto tail = Pattern(2 * clusterBytes, 41);
        DWORD written = 0;
        // Two more clusters have to extend the moved chain, not the old one.
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileWrite(file, tail.data(), static_cast<DWORD>(tail.size()), &written));
        content.insert(content.end(), tail.begin(), tail.end());
        KvFileClose(file);
    }
    std::string report;
    // The volume was unmounted at the end of the scope above. fsck.fat and mtools then check the
    // image without this code.
    ASSERT_TRUE(image.fsckClean(&report)) << report;
    std::vector<unsigned char> back;
    ASSERT_TRUE(image.mtoolsRead(u"\\Map File.cib", &back));
    EXPECT_TRUE(back == content);
}

TEST_P(FatControl, AMapFileIsMadeKeptAndHandlesFollowRenames) {
    FatImage image(GetParam(), GetParam() == 32 ? 34 : 12);
    // 300000 zeros, written the way the service fills a new map file.
    const std::vector<unsigned char> zeros(300000, 0);
    std::vector<unsigned char> content = zeros;
    {
        MountedVolume volume(image.disk());
        KvVolume* v = volume.get();
        // As the service makes it: open always, zeros, size, then its attributes.
        KvFile* file = nullptr;
        BOOL existed = TRUE;
        // OPEN_ALWAYS on a missing file creates it and reports existed as FALSE.
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileOpen(v, u"\\diskmap.cib", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                             FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN, &file, &existed));
        EXPECT_FALSE(existed);
        DWORD written = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileWrite(file, zeros.data(), static_cast<DWORD>(zeros.size()), &written));
        ASSERT_EQ(ERROR_SUCCESS, KvFileFlush(file));
        uint64_t size = 0;
        ASSERT_EQ(ERROR_SUCCESS, KvFileGetSize(file, &size));
        EXPECT_EQ(zeros.size(), size);
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_EQ(ERROR_SUCCESS, KvFileGetInformation(file, &info));
        // FAT has no hard links, so each file has one link.
        EXPECT_EQ(1u, info.nNumberOfLinks);
        KvFileClose(file);
        // Set by path after the handle is closed.
        ASSERT_EQ(ERROR_SUCCESS,
                  KvVolumeSetAttributes(v, u"\\diskmap.cib",
                                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

        // Two handles on one file see each other's writes; a rename keeps both.
        KvFile* first = nullptr;
        KvFile* second = nullptr;
        // Both handles share delete, so the rename below can go ahead while they are open.
        ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(v, u"\\diskmap.cib", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            OPEN_EXISTING, 0, &first, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(v, u"\\diskmap.cib", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            OPEN_EXISTING, 0, &second, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\kept"));
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeRename(v, u"\\diskmap.cib", u"\\kept\\Disk Map.cib", 0));
        const auto block = Pattern(5000, 42);
        // Seeking to 400000, past the 300000-byte end, and writing there grows the file. The gap
        // is expected to read back as zeros, as content.resize shows.
        ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(first, 400000, FILE_BEGIN, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileWrite(first, block.data(), static_cast<DWORD>(block.size()), &written));
        content.resize(400000, 0);
        content.insert(content.end(), block.begin(), block.end());
        // The second handle sees the size of 405000 written through the first handle after the
        // rename.
        ASSERT_EQ(ERROR_SUCCESS, KvFileGetSize(second, &size));
        EXPECT_EQ(content.size(), size);
        std::vector<unsigned char> back(content.size());
        DWORD read = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileRead(second, back.data(), static_cast<DWORD>(back.size()), &read));
        EXPECT_TRUE(back == content);
        KvFileClose(second);
        KvFileClose(first);
    }
    std::string report;
    ASSERT_TRUE(image.fsckClean(&report)) << report;
    std::vector<unsigned char> back;
    ASSERT_TRUE(image.mtoolsRead(u"\\kept\\Disk Map.cib", &back));
    EXPECT_TRUE(back == content);
    const std::string attributes = image.mtoolsOn("mattrib", u"\\kept\\Disk Map.cib");
    // The listing that mattrib prints must show H and S among its letters.
    EXPECT_NE(std::string::npos, attributes.find('H')) << attributes;
    EXPECT_NE(std::string::npos, attributes.find('S')) << attributes;
}

// The names of the generated tests end in Fat16 or Fat32.
INSTANTIATE_TEST_SUITE_P(Fat16And32, FatControl, ::testing::Values(16, 32),
                         [](const auto& param) { return "Fat" + std::to_string(param.param); });

}  // namespace
}  // namespace kv::volumes::test
