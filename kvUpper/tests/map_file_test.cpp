// Creating "X:\diskmap.cib": its size from the volume's map, reuse of an existing
// file, its attributes, and the files it refuses to write into.
#include <kv/filter_ioctl.h>
#include <kvUpper.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/ioctl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "filter_stack.h"

namespace {

// Tests ZQFLTR_createmapfile. It sizes diskmap.cib from the map length the volume reports, fills
// it with zeros and leaves it read-only with ZQFLTR_MAP_FILE_ATTRIBUTES. FilterStack keeps the
// volume's files in a local directory reached through LocalPath, so the tests use stat, chmod and
// link on the result. They also read what the library asked for through attributesSet, createFlags
// and fileRequests. Setting writesBeforeFailure and reportReparsePoint injects a failing write or
// a reparse point.
constexpr WCHAR kLetter = FilterStack::kLetter;
HANDLE const kOpenForMe = INVALID_HANDLE_VALUE;

// The volume size is mapBytes * 8 blocks of ZQFLTR_BLOCK_SIZE, so the map comes out exactly
// mapBytes long.
FilterStack::Options VolumeWithMapOf(UINT64 mapBytes) {
    FilterStack::Options options;
    options.reportedBytes = mapBytes * 8 * ZQFLTR_BLOCK_SIZE;
    return options;
}

// Creates or truncates the local file, then writes `bytes` copies of `fill`.
void WriteLocalFile(const std::string& path, size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, fill);
}

}  // namespace

// The file size rounds the map plus its trailer up to whole 64 KiB blocks. For example, 100000 +
// 512 = 100512 bytes needs two blocks, which is 131072.
TEST(CreateMapFile, WholeBlocksForTheMapAndItsTrailer) {
    const struct {
        UINT64 mapBytes;
        size_t fileBytes;
    } cases[] = {
        {16, 65536},
        {65024, 65536},   // 65,024 + 512 fill one block exactly
        {65028, 131072},  // four bytes more take a second block
        {100000, 131072},
    };
    for (const auto& c : cases) {
        FilterStack stack(VolumeWithMapOf(c.mapBytes));
        EXPECT_EQ(ZQFLTR_SUCCESS, ZQFLTR_createmapfile(kLetter, kOpenForMe)) << c.mapBytes;
        EXPECT_EQ(std::vector<UCHAR>(c.fileBytes, 0), ReadLocalFile(stack.LocalPath("diskmap.cib")))
            << c.mapBytes;
    }
}

TEST(CreateMapFile, AttributesOpenFlagsAndCompression) {
    FilterStack stack;
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    // Attributes are set twice, in this order: first to NORMAL, then to
    // ZQFLTR_MAP_FILE_ATTRIBUTES.
    EXPECT_EQ((std::vector<DWORD>{FILE_ATTRIBUTE_NORMAL, ZQFLTR_MAP_FILE_ATTRIBUTES}),
              stack.attributesSet);
    EXPECT_EQ(0x2007u, ZQFLTR_MAP_FILE_ATTRIBUTES);
    ASSERT_EQ(1u, stack.createFlags.size());
    EXPECT_EQ(FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
              stack.createFlags[0]);
    EXPECT_EQ(std::vector<DWORD>{FSCTL_SET_COMPRESSION}, stack.fileRequests);
    // Left read-only.
    struct stat st;
    ASSERT_EQ(0, stat(stack.LocalPath("diskmap.cib").c_str(), &st));
    // No write bit remains for owner, group or others.
    EXPECT_EQ(0u, st.st_mode & 0222);
}

// A longer read-only file is reused at its length. Only the first block, which holds the 16-byte
// map and its trailer, is zeroed; the 'x' bytes after it stay.
TEST(CreateMapFile, ExistingReadOnlyFileIsReusedAndLongerOneKept) {
    FilterStack stack;
    const std::string path = stack.LocalPath("diskmap.cib");
    WriteLocalFile(path, 200000, 'x');
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    const std::vector<UCHAR> bytes = ReadLocalFile(path);
    ASSERT_EQ(200000u, bytes.size());
    EXPECT_EQ(std::vector<UCHAR>(65536, 0),
              std::vector<UCHAR>(bytes.begin(), bytes.begin() + 65536));
    EXPECT_EQ(std::vector<UCHAR>(200000 - 65536, 'x'),
              std::vector<UCHAR>(bytes.begin() + 65536, bytes.end()));
}

TEST(CreateMapFile, NoMapYetMakesNoFile) {
    FilterStack::Options unmounted;
    unmounted.mounted = false;
    FilterStack stack(unmounted);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_INPUT, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    // With no map to size the file, nothing is created and no attribute is changed.
    EXPECT_NE(0, access(stack.LocalPath("diskmap.cib").c_str(), F_OK));
    EXPECT_TRUE(stack.attributesSet.empty());
}

TEST(CreateMapFile, FileWithAnotherNameIsRefusedAndLeftAlone) {
    FilterStack stack;
    const std::string other = stack.LocalPath("precious.dat");
    WriteLocalFile(other, 1000, 'p');
    ASSERT_EQ(0, chmod(other.c_str(), 0444));
    // link gives precious.dat a second name, diskmap.cib, so the file the library finds also goes
    // by another name.
    ASSERT_EQ(0, link(other.c_str(), stack.LocalPath("diskmap.cib").c_str()));
    EXPECT_EQ(ZQFLTR_ERR_MAPFILE_INVALID_HANDLE, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    EXPECT_EQ(std::vector<UCHAR>(1000, 'p'), ReadLocalFile(other));
    // Looked at before anything of it changed: its read-only attribute was
    // never cleared, not even for a moment.
    EXPECT_TRUE(stack.attributesSet.empty());
    struct stat st;
    ASSERT_EQ(0, stat(other.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0222);
}

TEST(CreateMapFile, ReparsePointIsRefused) {
    FilterStack stack;
    const std::string path = stack.LocalPath("diskmap.cib");
    WriteLocalFile(path, 1000, 'r');
    // Makes the stack report diskmap.cib as a reparse point.
    stack.reportReparsePoint = true;
    EXPECT_EQ(ZQFLTR_ERR_MAPFILE_INVALID_HANDLE, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    EXPECT_EQ(std::vector<UCHAR>(1000, 'r'), ReadLocalFile(path));
    EXPECT_TRUE(stack.attributesSet.empty());
}

// A zero-fill that fails on an existing map file leaves it with the attributes
// it had (read-only and hidden), not writable.
TEST(CreateMapFile, FailedZeroFillGivesAnExistingFileItsAttributesBack) {
    FilterStack stack(VolumeWithMapOf(100000));
    const std::string path = stack.LocalPath("diskmap.cib");
    WriteLocalFile(path, 1000, 'm');
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    // The local path is widened byte by byte to a UTF-16 name; before holds the read-only
    // attributes to be restored.
    const DWORD before = GetFileAttributesW(std::u16string(path.begin(), path.end()).c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, before);
    // Makes the zero-fill of the 131072-byte file fail partway.
    stack.writesBeforeFailure = 1;
    EXPECT_EQ(ZQFLTR_ERR_MAPFILE_WRITE, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    // The attributes first cleared to NORMAL are set back to their earlier value, not to the map
    // file's.
    EXPECT_EQ((std::vector<DWORD>{FILE_ATTRIBUTE_NORMAL, before}), stack.attributesSet);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0222);
}

TEST(CreateMapFile, FailedWriteAndFailedQuery) {
    FilterStack stack(VolumeWithMapOf(100000));
    stack.writesBeforeFailure = 1;
    // With no earlier file the failed fill also gives MAPFILE_WRITE; an unknown letter fails at
    // the volume's open.
    EXPECT_EQ(ZQFLTR_ERR_MAPFILE_WRITE, ZQFLTR_createmapfile(kLetter, kOpenForMe));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE, ZQFLTR_createmapfile(u'Q', kOpenForMe));
}
