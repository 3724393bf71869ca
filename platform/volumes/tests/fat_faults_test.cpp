// FAT writes that cannot complete: a full volume, a full fixed root folder,
// names FAT cannot hold. Each fails with the error Windows gives and leaves
// the volume as fsck.fat wants it; names and attributes as mtools sees them.
#include "fat_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace kv::volumes::test {
namespace {

// Returns the free cluster count from KvVolumeGetSpace and, when clusterBytes is given, also
// stores bytes per sector times sectors per cluster there. A failing query is only recorded by
// EXPECT_EQ, so the zeroed space makes the result 0.
uint64_t FreeClusters(KvVolume* volume, uint32_t* clusterBytes = nullptr) {
    KvVolumeSpace space{};
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeGetSpace(volume, &space));
    if (clusterBytes != nullptr) {
        *clusterBytes = space.bytesPerSector * space.sectorsPerCluster;
    }
    return space.freeClusters;
}

// Parameterized by FAT bit width; the instantiation at the end runs each TEST_P for 16 and 32.
class FatFaults : public ::testing::TestWithParam<int> {};

TEST_P(FatFaults, AFullVolumeAnswersDiskFullAndStaysClean) {
    // FAT32 images are made 34 MiB and FAT16 images 12 MiB.
    FatImage image(GetParam(), GetParam() == 32 ? 34 : 12);
    std::vector<unsigned char> content;
    {
        MountedVolume volume(image.disk());
        ASSERT_EQ(ERROR_SUCCESS, volume.mountResult());
        KvVolume* v = volume.get();
        uint32_t clusterBytes = 0;
        // Called here only for the cluster size; the free count is read again once the folder has
        // been filled.
        FreeClusters(v, &clusterBytes);
        // A folder whose one cluster is full, for an entry that cannot find room.
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\full"));
        // A cluster holds clusterBytes / 32 entries and two of them go to "." and "..", so this
        // fills it exactly with one-slot 8.3 names. With 2048-byte clusters that is 64 slots and
        // 62 files; i = 0 names FAA and i = 27 names FBB.
        for (uint32_t i = 0; i + 2 < clusterBytes / 32; ++i) {
            ASSERT_EQ(ERROR_SUCCESS,
                      WriteWholeFile(v,
                                     u"\\full\\F" + std::u16string(1, u'A' + i / 26) +
                                         std::u16string(1, u'A' + i % 26),
                                     {}));
        }
        const uint64_t before = FreeClusters(v);

        // One cluster more than there is: nothing is taken.
        KvFile* file = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, Create(v, u"\\big.bin", &file));
        // before + 1 clusters cannot fit, so the write must fail without allocating any part of
        // it.
        const std::vector<unsigned char> tooMuch((before + 1) * clusterBytes, 0x5A);
        // Starts at 1 so the check below proves that the failed write set it back to 0.
        DWORD written = 1;
        EXPECT_EQ(ERROR_DISK_FULL,
                  KvFileWrite(file, tooMuch.data(), static_cast<DWORD>(tooMuch.size()), &written));
        EXPECT_EQ(0u, written);
        // Seeking past the end succeeds; only setting the end there asks for the clusters, and
        // that must fail.
        ASSERT_EQ(ERROR_SUCCESS,
                  KvFileSeek(file, static_cast<int64_t>(tooMuch.size()), FILE_BEGIN, nullptr));
        EXPECT_EQ(ERROR_DISK_FULL, KvFileSetEnd(file));
        uint64_t size = 1;
        ASSERT_EQ(ERROR_SUCCESS, KvFileGetSize(file, &size));
        EXPECT_EQ(0u, size);
        // Neither failure left the file longer or took a cluster.
        EXPECT_EQ(before, FreeClusters(v));

        // Fill it in pieces until the volume is full to the last cluster.
        ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, 0, FILE_BEGIN, nullptr));
        content.reserve(before * clusterBytes);
        // Each size is written until ERROR_DISK_FULL, then the next, smaller size takes what is
        // left; the last size, one cluster, leaves no free cluster behind. content mirrors only
        // the writes that succeeded.
        for (uint32_t piece : {1024u * 1024, 64u * 1024, clusterBytes}) {
            for (;;) {
                // Pattern gets the running length as its second argument, so successive pieces are
                // not given the same value.
                const auto bytes = Pattern(piece, static_cast<unsigned>(content.size()));
                const DWORD error =
                    KvFileWrite(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
                if (error == ERROR_DISK_FULL) {
                    // A refused write must not be partial, or content would no longer match the
                    // file.
                    EXPECT_EQ(0u, written);
                    break;
                }
                ASSERT_EQ(ERROR_SUCCESS, error);
                content.insert(content.end(), bytes.begin(), bytes.end());
            }
        }
        KvFileClose(file);
        EXPECT_EQ(0u, FreeClusters(v));

        // With no free cluster a new folder cannot get its first cluster, and the full folder
        // cannot grow to hold another entry.
        EXPECT_EQ(ERROR_DISK_FULL, KvVolumeCreateDirectory(v, u"\\no room"));
        EXPECT_EQ(ERROR_DISK_FULL, WriteWholeFile(v, u"\\full\\one more.txt", {}));
        DWORD attributes = 0;
        // The refused creations left no entry behind.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, KvVolumeGetAttributes(v, u"\\no room", &attributes));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  KvVolumeGetAttributes(v, u"\\full\\one more.txt", &attributes));
        // An empty file needs no cluster where its folder has room.
        EXPECT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\empty.txt", {}));
        // Freeing gives the clusters back.
        ASSERT_EQ(ERROR_SUCCESS, SetEnd(v, u"\\big.bin", content.size() - 3 * clusterBytes));
        // Mirror the trim so content still matches the file.
        content.resize(content.size() - 3 * clusterBytes);
        EXPECT_EQ(3u, FreeClusters(v));
    }
    // The closing brace ended the MountedVolume before fsck.fat and mtools look at the image.
    std::string report;
    ASSERT_TRUE(image.fsckClean(&report)) << report;
    std::vector<unsigned char> back;
    ASSERT_TRUE(image.mtoolsRead(u"\\big.bin", &back));
    // Prints the two sizes on a mismatch, since the vectors themselves are too long to show.
    EXPECT_TRUE(back == content) << back.size() << " of " << content.size();
}

TEST_P(FatFaults, NamesFatCannotHoldAnswerInvalidName) {
    FatImage image(GetParam(), GetParam() == 32 ? 34 : 12);
    // 255 units, the longest name FAT holds; it must still be accepted after the refusals.
    const std::u16string longest(255, u'n');
    {
        MountedVolume volume(image.disk());
        KvVolume* v = volume.get();
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\source.txt", Pattern(10, 1)));
        // A trailing dot, a trailing blank and a control character must each be refused on create,
        // on making a folder and as a rename target.
        for (const std::u16string& name :
             {std::u16string(u"ends with a dot."), std::u16string(u"ends with a blank "),
              std::u16string(u"bell\u0007")}) {
            SCOPED_TRACE(Narrow(name));
            const std::u16string path = u"\\" + name;
            KvFile* file = nullptr;
            EXPECT_EQ(ERROR_INVALID_NAME, Create(v, path, &file, CREATE_NEW));
            EXPECT_EQ(ERROR_INVALID_NAME, KvVolumeCreateDirectory(v, path.c_str()));
            // The refused rename leaves source.txt under its old name with its content, which is
            // checked after unmount.
            EXPECT_EQ(ERROR_INVALID_NAME, KvVolumeRename(v, u"\\source.txt", path.c_str(), 0));
        }
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\" + longest, Pattern(20, 2)));
    }
    std::string report;
    ASSERT_TRUE(image.fsckClean(&report)) << report;
    std::vector<unsigned char> back;
    ASSERT_TRUE(image.mtoolsRead(u"\\source.txt", &back));
    EXPECT_TRUE(back == Pattern(10, 1));
    ASSERT_TRUE(image.mtoolsRead(u"\\" + longest, &back));
    EXPECT_TRUE(back == Pattern(20, 2));
    // Nothing else came into the root.
    const std::string listing = image.mtools("mdir -b");
    // Two lines, one for source.txt and one for the 255-unit name; an entry left behind by a
    // refused call would add a line.
    EXPECT_EQ(2, std::count(listing.begin(), listing.end(), '\n')) << listing;
}

TEST_P(FatFaults, ShortNamesAndAttributesAsMtoolsSeesThem) {
    FatImage image(GetParam(), GetParam() == 32 ? 34 : 12);
    {
        MountedVolume volume(image.disk());
        KvVolume* v = volume.get();
        // Two long names sharing a start, to force different numeric tails; all-lower, all-upper
        // and mixed case; and a '+', which a short name cannot hold.
        for (const char16_t* name : {u"\\Long Name One.txt", u"\\Long Name Two.txt", u"\\lower.txt",
                                     u"\\UPPER.TXT", u"\\MiXed.txt", u"\\a+b.txt"}) {
            ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, name, Pattern(3, 3))) << Narrow(name);
        }
        ASSERT_EQ(ERROR_SUCCESS,
                  KvVolumeSetAttributes(v, u"\\lower.txt",
                                        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        DWORD attributes = 0;
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeGetAttributes(v, u"\\lower.txt", &attributes));
        // Archive is masked out on both sides, so this checks that read-only and hidden are set
        // and nothing else is.
        EXPECT_EQ(DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE} &
                      ~DWORD{FILE_ATTRIBUTE_ARCHIVE},
                  attributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE});
        KvFile* file = nullptr;
        // Opening for write and deleting are both refused on a read-only file.
        EXPECT_EQ(ERROR_ACCESS_DENIED, Create(v, u"\\lower.txt", &file, OPEN_EXISTING));
        EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeDeleteFile(v, u"\\lower.txt"));
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeSetAttributes(v, u"\\UPPER.TXT", FILE_ATTRIBUTE_SYSTEM));

        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_EQ(ERROR_SUCCESS, Create(v, u"\\a+b.txt", &file, OPEN_EXISTING));
        ASSERT_EQ(ERROR_SUCCESS, KvFileGetInformation(file, &info));
        KvFileClose(file);
        // FAT keeps local dates from 1980 on; a fresh file's is within a day of now.
        const uint64_t written = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                 info.ftLastWriteTime.dwLowDateTime;
        const uint64_t now =
            (static_cast<uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull;
        const uint64_t day = 86400ull * 10000000ull;
        EXPECT_LT(written, now + day);
        EXPECT_GT(written, now - day);
    }
    std::string report;
    ASSERT_TRUE(image.fsckClean(&report)) << report;
    const std::string listing = image.mtools("mdir");
    // Expected short names: numbered tails for the two clashing long names, MiXed.txt upper-cased
    // to MIXED with no tail, and '+' replaced by '_' with a tail.
    for (const char* line : {"LONGNA~1 TXT", "LONGNA~2 TXT", "MIXED    TXT", "A_B~1    TXT"}) {
        EXPECT_NE(std::string::npos, listing.find(line)) << line << " in\n" << listing;
    }
    // Long names are kept as they were written.
    EXPECT_NE(std::string::npos, listing.find("Long Name One.txt")) << listing;
    EXPECT_NE(std::string::npos, listing.find("MiXed.txt")) << listing;
    // mattrib shows the attribute letters before the name.
    const std::string lower = image.mtoolsOn("mattrib", u"\\lower.txt").substr(0, 10);
    EXPECT_NE(std::string::npos, lower.find('R')) << lower;
    EXPECT_NE(std::string::npos, lower.find('H')) << lower;
    const std::string upper = image.mtoolsOn("mattrib", u"\\UPPER.TXT").substr(0, 10);
    EXPECT_NE(std::string::npos, upper.find('S')) << upper;
    // UPPER.TXT was given system only, so R must not show.
    EXPECT_EQ(std::string::npos, upper.find('R')) << upper;
}

// Not parameterized: the root folder has a fixed number of slots only on FAT12 and FAT16, and
// FAT16 is the width tested.
TEST(FatFaults, AFullFixedRootFolderAnswersCannotMake) {
    // mkfs.fat gives a FAT16 root 512 slots; the volume label takes one.
    FatImage image(16, 12);
    int created = 0;
    {
        MountedVolume volume(image.disk());
        KvVolume* v = volume.get();
        DWORD error = ERROR_SUCCESS;
        // Names F0, F1 and on are short 8.3 names taking one slot each; the bound of 1000 ends the
        // loop if creation never fails.
        for (; created < 1000; ++created) {
            std::u16string name = u"\\F";
            for (char c : std::to_string(created)) {
                name.push_back(static_cast<char16_t>(c));
            }
            if (error = WriteWholeFile(v, name, {}); error != ERROR_SUCCESS) {
                break;
            }
        }
        EXPECT_EQ(ERROR_CANNOT_MAKE, error);
        // 512 slots less the one for the label.
        EXPECT_EQ(511, created);
        // A long name needs more slots than a freed short one gives.
        ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(v, u"\\F7"));
        // This 22-unit name needs two long-name entries plus the short one, three slots, while
        // deleting F7 freed only one.
        EXPECT_EQ(ERROR_CANNOT_MAKE, WriteWholeFile(v, u"\\A much longer name.txt", {}));
        // An 8.3 name needs a single slot and takes the one F7 left.
        EXPECT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\SHORT.TXT", {}));
    }
    std::string report;
    ASSERT_TRUE(image.fsckClean(&report)) << report;
}

// Test names become Fat16 and Fat32.
INSTANTIATE_TEST_SUITE_P(Fat16And32, FatFaults, ::testing::Values(16, 32),
                         [](const auto& param) { return "Fat" + std::to_string(param.param); });

}  // namespace
}  // namespace kv::volumes::test
