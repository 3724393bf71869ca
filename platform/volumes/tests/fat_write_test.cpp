// Writing FAT12, FAT16 and FAT32 volumes made with mkfs.fat. After every case the
// image must check clean with `fsck.fat -n`, and mtools (an independent
// reader) must read every file back byte for byte and miss the deleted ones.
#include "fat_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kv::volumes::test {
namespace {

using Files = std::map<std::u16string, std::vector<unsigned char>>;

// One scenario: a name for SCOPED_TRACE and a function run on a freshly made, mounted volume.
struct WriteCase {
    const char* name;
    // Changes the volume and says what must be there afterwards and what not.
    std::function<void(KvVolume*, Files*, std::vector<std::u16string>*)> run;
};

// a is taken by value, so the caller's vector is left as it was.
std::vector<unsigned char> Joined(std::vector<unsigned char> a,
                                  const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built once on the first call and shared by every bit width.
const std::vector<WriteCase>& WriteCases() {
    static const std::vector<WriteCase> cases = {
        {"create and write in the root",
         [](KvVolume* v, Files* files, std::vector<std::u16string>*) {
             (*files)[u"\\a.txt"] = Pattern(1000, 1);
             (*files)[u"\\EMPTY.DAT"] = {};
             (*files)[u"\\big.bin"] = Pattern(300000, 2);
             // std::map orders paths by code unit, so EMPTY.DAT is written before a.txt and
             // big.bin; the 300000-byte file spans many clusters.
             for (const auto& [path, bytes] : *files) {
                 ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, path, bytes)) << Narrow(path);
             }
         }},
        {"folders and long names",
         [](KvVolume* v, Files* files, std::vector<std::u16string>*) {
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\Docs"));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\Docs\\Sub folder"));
             // Names are compared without case, so docs clashes with Docs.
             EXPECT_EQ(ERROR_ALREADY_EXISTS, KvVolumeCreateDirectory(v, u"\\docs"));
             (*files)[u"\\Docs\\Sub folder\\A long file name with spaces.data"] = Pattern(70000, 3);
             (*files)[u"\\Docs\\readme.TXT"] = Pattern(10, 4);
             (*files)[u"\\Docs\\Sub folder\\.hidden start"] = Pattern(5, 5);
             (*files)[u"\\Docs\\a+b,c;d=e[f].txt"] = Pattern(77, 6);
             // A leading dot, spaces and the characters + , ; = [ ] cannot go into a short name,
             // so these files need long-name entries; the brackets are also why mtools paths
             // escape them.
             for (const auto& [path, bytes] : *files) {
                 ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, path, bytes)) << Narrow(path);
             }
         }},
        {"extend, write past the end and truncate",
         [](KvVolume* v, Files* files, std::vector<std::u16string>*) {
             const auto head = Pattern(5000, 7);
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\grow.bin", head));
             // Writing at 20000 past a 5000-byte end must leave zeros in the gap, 20100 bytes in
             // all.
             ASSERT_EQ(ERROR_SUCCESS, WriteAt(v, u"\\grow.bin", 20000, Pattern(100, 8)));
             auto grown = head;
             grown.resize(20000, 0);
             grown = Joined(grown, Pattern(100, 8));
             (*files)[u"\\grow.bin"] = grown;
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\cut.bin", Pattern(90000, 9)));
             // Shrinking 90000 to 3000 frees clusters, to 0 frees them all, and growing 10 to
             // 50000 must read zeros past the old end.
             ASSERT_EQ(ERROR_SUCCESS, SetEnd(v, u"\\cut.bin", 3000));
             (*files)[u"\\cut.bin"] = Pattern(3000, 9);
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\zero.bin", Pattern(10, 10)));
             ASSERT_EQ(ERROR_SUCCESS, SetEnd(v, u"\\zero.bin", 0));
             (*files)[u"\\zero.bin"] = {};
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\long.bin", Pattern(10, 11)));
             ASSERT_EQ(ERROR_SUCCESS, SetEnd(v, u"\\long.bin", 50000));
             auto longer = Pattern(10, 11);
             longer.resize(50000, 0);
             (*files)[u"\\long.bin"] = longer;
         }},
        {"overwrite and open always",
         [](KvVolume* v, Files* files, std::vector<std::u16string>*) {
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\over.bin", Pattern(80000, 12)));
             // The second WriteWholeFile replaces the content; only the 700 new bytes remain.
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\over.bin", Pattern(700, 13)));
             (*files)[u"\\over.bin"] = Pattern(700, 13);
             // WriteAt makes the missing file through OPEN_ALWAYS; the second call overwrites 10
             // bytes at 1000 in place without cutting the file.
             ASSERT_EQ(ERROR_SUCCESS, WriteAt(v, u"\\middle.bin", 0, Pattern(4000, 14)));
             ASSERT_EQ(ERROR_SUCCESS, WriteAt(v, u"\\middle.bin", 1000, Pattern(10, 15)));
             auto middle = Pattern(4000, 14);
             const auto patch = Pattern(10, 15);
             std::copy(patch.begin(), patch.end(), middle.begin() + 1000);
             (*files)[u"\\middle.bin"] = middle;
         }},
        {"delete files and folders",
         [](KvVolume* v, Files* files, std::vector<std::u16string>* gone) {
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\Old folder"));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\Old folder\\x.bin", Pattern(9000, 16)));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\first.bin", Pattern(3000, 17)));
             ASSERT_EQ(ERROR_SUCCESS,
                       WriteWholeFile(v, u"\\Second long one.bin", Pattern(3000, 18)));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\third.bin", Pattern(3000, 19)));
             // A folder still holding a file cannot be removed; deleting the file first lets it
             // go.
             EXPECT_EQ(ERROR_DIR_NOT_EMPTY, KvVolumeRemoveDirectory(v, u"\\Old folder"));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(v, u"\\Old folder\\x.bin"));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeRemoveDirectory(v, u"\\Old folder"));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(v, u"\\Second long one.bin"));
             // A second delete of the same name finds nothing.
             EXPECT_EQ(ERROR_FILE_NOT_FOUND, KvVolumeDeleteFile(v, u"\\Second long one.bin"));
             (*files)[u"\\first.bin"] = Pattern(3000, 17);
             (*files)[u"\\third.bin"] = Pattern(3000, 19);
             *gone = {u"\\Second long one.bin", u"\\Old folder\\x.bin"};
             // The freed slots take a new entry again.
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\reused.bin", Pattern(10, 20)));
             (*files)[u"\\reused.bin"] = Pattern(10, 20);
         }},
        {"rename and move",
         [](KvVolume* v, Files* files, std::vector<std::u16string>* gone) {
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\from"));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\from\\inner"));
             ASSERT_EQ(ERROR_SUCCESS,
                       WriteWholeFile(v, u"\\from\\inner\\f.bin", Pattern(6000, 21)));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\from\\one.bin", Pattern(5000, 22)));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\to"));
             // The file moves to another folder under a new long name.
             ASSERT_EQ(ERROR_SUCCESS,
                       KvVolumeRename(v, u"\\from\\one.bin", u"\\to\\Renamed File.bin", 0));
             // A folder moves with what it holds; its ".." follows it.
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeRename(v, u"\\from\\inner", u"\\to\\Inner Moved", 0));
             // A rename that changes only case must succeed instead of clashing with the file
             // itself.
             ASSERT_EQ(ERROR_SUCCESS,
                       KvVolumeRename(v, u"\\to\\Renamed File.bin", u"\\to\\RENAMED file.bin", 0));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\keep.bin", Pattern(100, 23)));
             ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, u"\\replaced.bin", Pattern(100, 24)));
             // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; with it,
             // keep.bin's content takes the name.
             EXPECT_EQ(ERROR_ALREADY_EXISTS,
                       KvVolumeRename(v, u"\\keep.bin", u"\\replaced.bin", 0));
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeRename(v, u"\\keep.bin", u"\\replaced.bin",
                                                     MOVEFILE_REPLACE_EXISTING));
             // A folder cannot move into its own subtree.
             EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeRename(v, u"\\to", u"\\to\\Inner Moved\\x", 0));
             (*files)[u"\\to\\RENAMED file.bin"] = Pattern(5000, 22);
             (*files)[u"\\to\\Inner Moved\\f.bin"] = Pattern(6000, 21);
             (*files)[u"\\replaced.bin"] = Pattern(100, 23);
             *gone = {u"\\from\\one.bin", u"\\from\\inner\\f.bin", u"\\keep.bin"};
         }},
        {"a folder grows past its first cluster",
         [](KvVolume* v, Files* files, std::vector<std::u16string>* gone) {
             ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(v, u"\\many"));
             // Names like "file number aa.txt" have 18 units, two long-name entries plus a short
             // one, so 120 of them outgrow the folder's first cluster; i = 27 gives "bb". Deleting
             // every even one leaves freed slots between live entries.
             for (int i = 0; i < 120; ++i) {
                 const std::u16string name =
                     u"\\many\\file number " +
                     std::u16string(1, static_cast<char16_t>(u'a' + i / 26)) +
                     std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".txt";
                 ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(v, name, Pattern(100 + i, 30 + i)));
                 if (i % 2 == 0) {
                     ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(v, name.c_str()));
                     gone->push_back(name);
                 } else {
                     (*files)[name] = Pattern(100 + i, 30 + i);
                 }
             }
         }},
    };
    return cases;
}

class FatWrite : public ::testing::TestWithParam<int> {};

TEST_P(FatWrite, FileOperationsCheckCleanAndReadBackWithMtools) {
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(c.name);
        // A fresh image for each case: 40 MiB for FAT32, 24 for FAT16, 8 for FAT12.
        FatImage image(GetParam(), GetParam() == 32 ? 40 : GetParam() == 16 ? 24 : 8);
        Files files;
        std::vector<std::u16string> gone;
        {
            MountedVolume volume(image.disk());
            // The mounted volume must be detected as the width it was made with.
            ASSERT_EQ(GetParam() == 32   ? KvFileSystemFat32
                      : GetParam() == 16 ? KvFileSystemFat16
                                         : KvFileSystemFat12,
                      KvVolumeFileSystem(volume.get()));
            c.run(volume.get(), &files, &gone);
            // An ASSERT inside run leaves only the lambda; this check ends the test as well.
            if (HasFatalFailure()) {
                return;
            }
            // Read back through the layer while the volume is still mounted.
            for (const auto& [path, bytes] : files) {
                std::vector<unsigned char> back;
                ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), path, &back)) << Narrow(path);
                EXPECT_TRUE(back == bytes) << Narrow(path);
            }
            for (const auto& path : gone) {
                DWORD attributes = 0;
                const DWORD error = KvVolumeGetAttributes(volume.get(), path.c_str(), &attributes);
                // A gone file may have lost its folder too, which gives path not found.
                EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                    << Narrow(path) << ": " << error;
            }
        }
        // After unmount the outside tools judge the image: fsck.fat, then mcopy for each kept
        // file, and for each gone one, where it must fail.
        std::string report;
        ASSERT_TRUE(image.fsckClean(&report)) << report;
        for (const auto& [path, bytes] : files) {
            std::vector<unsigned char> back;
            ASSERT_TRUE(image.mtoolsRead(path, &back)) << Narrow(path);
            EXPECT_TRUE(back == bytes) << Narrow(path) << ": " << back.size() << " bytes";
        }
        for (const auto& path : gone) {
            std::vector<unsigned char> back;
            EXPECT_FALSE(image.mtoolsRead(path, &back)) << Narrow(path);
        }
    }
}

// Runs every case on FAT12, FAT16 and FAT32, named Fat12, Fat16 and Fat32.
INSTANTIATE_TEST_SUITE_P(Fat12To32, FatWrite, ::testing::Values(12, 16, 32),
                         [](const auto& param) { return "Fat" + std::to_string(param.param); });

}  // namespace
}  // namespace kv::volumes::test
