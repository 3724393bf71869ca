// Names, attributes, dispositions, share modes and searches on NTFS.
#include "ntfs_setup.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv::volumes::test {
namespace {

// Each test gets a fresh NTFS disk image mounted through the layer. Members are built in
// declaration order, so the temporary folder exists before MakeNtfsDisk makes the disk in it, and
// the mount is made from that disk. SetUp stops the test when the mount result is not
// ERROR_SUCCESS.
class NtfsNamesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ERROR_SUCCESS, volume.mountResult()); }

    // Wraps KvFileOpen with the test's defaults. When no out-pointer for the file is given,
    // whatever was opened is closed at once, so only the error code counts and no handle lingers
    // to affect the share checks of later opens.
    DWORD Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
               DWORD flags = 0, KvFile** file = nullptr, BOOL* existed = nullptr) {
        KvFile* opened = nullptr;
        DWORD error = KvFileOpen(volume.get(), path.c_str(), access, share, disposition, flags,
                                 &opened, existed);
        if (file != nullptr) {
            *file = opened;
        } else {
            KvFileClose(opened);
        }
        return error;
    }

    // The return code of KvVolumeGetAttributes is ignored and the local starts at 0. The
    // expectations of INVALID_FILE_ATTRIBUTES for missing names therefore hold only because the
    // call itself stores that value.
    DWORD Attributes(const std::u16string& path) {
        DWORD attributes = 0;
        KvVolumeGetAttributes(volume.get(), path.c_str(), &attributes);
        return attributes;
    }

    // Lists every entry a search yields, sorted by code unit so results compare regardless of
    // enumeration order; uppercase letters sort before lowercase, which is why "Moved" precedes
    // "old" below. Only the KvFindFirst result goes to `error`. On failure an empty list is
    // returned and there is no find handle to close. The enumeration ends at the first KvFindNext
    // result other than ERROR_SUCCESS.
    std::vector<std::u16string> Find(const std::u16string& pattern, DWORD* error = nullptr) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW data{};
        KvFind* find = nullptr;
        DWORD result = KvFindFirst(volume.get(), pattern.c_str(), &data, &find);
        if (error != nullptr) {
            *error = result;
        }
        if (result != ERROR_SUCCESS) {
            return names;
        }
        // KvFindFirst already filled `data` with the first entry, so that entry is recorded before
        // the first KvFindNext call.
        do {
            names.emplace_back(data.cFileName);
        } while (KvFindNext(find, &data) == ERROR_SUCCESS);
        KvFindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder;
    Partition disk = MakeNtfsDisk(folder, 32);
    MountedVolume volume{disk};
};

TEST_F(NtfsNamesTest, DispositionsFollowWindows) {
    // Starts TRUE so the later EXPECT_FALSE shows that the open itself wrote FALSE for a newly
    // created file.
    BOOL existed = TRUE;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"\\f", GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"\\f", GENERIC_WRITE, 0, TRUNCATE_EXISTING));
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND, even for a
    // disposition that creates.
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, Open(u"\\no\\f", GENERIC_WRITE, 0, CREATE_ALWAYS));
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\f", GENERIC_WRITE, 0, OPEN_ALWAYS, 0, nullptr, &existed));
    EXPECT_FALSE(existed);
    // The uppercase name finds the file just created, since names compare ignoring case, so
    // OPEN_ALWAYS reports that it existed.
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\F", GENERIC_WRITE, 0, OPEN_ALWAYS, 0, nullptr, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(ERROR_FILE_EXISTS, Open(u"\\f", GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\f", Pattern(9000, 1)));
    // After 9000 bytes are written, TRUNCATE_EXISTING must leave the file empty, as the read back
    // checks.
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\f", GENERIC_WRITE, 0, TRUNCATE_EXISTING));
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\f", &back));
    EXPECT_TRUE(back.empty());
    // A wildcard inside a name is rejected before anything is created.
    EXPECT_EQ(ERROR_INVALID_NAME, Open(u"\\a*b", GENERIC_WRITE, 0, CREATE_ALWAYS));
    // The root opens only with FILE_FLAG_BACKUP_SEMANTICS, the flag a folder needs to be opened as
    // a file on Windows.
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(u"\\", GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_EQ(ERROR_SUCCESS,
              Open(u"\\", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
}

TEST_F(NtfsNamesTest, AttributesGuardReadOnlyHiddenAndSystemFiles) {
    // The file is created hidden and system, and FILE_ATTRIBUTE_ARCHIVE is expected on top of
    // those two, as the next check shows.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"\\hs", GENERIC_WRITE, 0, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
              Attributes(u"\\hs"));
    // Overwriting a hidden and system file with CREATE_ALWAYS is refused unless the same two
    // attributes are asked for again, which the next open does.
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(u"\\hs", GENERIC_WRITE, 0, CREATE_ALWAYS));
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\hs", GENERIC_WRITE, 0, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\ro", {1, 2}));
    // Read-only blocks opening for writing and deleting, but not opening for reading.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeSetAttributes(volume.get(), u"\\ro", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FILE_ATTRIBUTE_READONLY, Attributes(u"\\ro"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(u"\\ro", GENERIC_WRITE, 0, OPEN_EXISTING));
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\ro", GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeDeleteFile(volume.get(), u"\\ro"));
    // Setting FILE_ATTRIBUTE_NORMAL clears read-only and reads back as NORMAL alone. After that
    // the delete succeeds, and a second delete finds nothing.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeSetAttributes(volume.get(), u"\\ro", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, Attributes(u"\\ro"));
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(volume.get(), u"\\ro"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, KvVolumeDeleteFile(volume.get(), u"\\ro"));

    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\dir"));
    // Directory names also clash when they differ only in case.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, KvVolumeCreateDirectory(volume.get(), u"\\DIR"));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, Attributes(u"\\dir"));
    // A folder cannot be removed through DeleteFile. RemoveDirectory refuses both a folder that
    // still has an entry (ERROR_DIR_NOT_EMPTY) and a file (ERROR_DIRECTORY).
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeDeleteFile(volume.get(), u"\\dir"));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\dir\\x", {1}));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, KvVolumeRemoveDirectory(volume.get(), u"\\dir"));
    EXPECT_EQ(ERROR_DIRECTORY, KvVolumeRemoveDirectory(volume.get(), u"\\dir\\x"));
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(volume.get(), u"\\dir\\x"));
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeRemoveDirectory(volume.get(), u"\\dir"));
    // The NTFS metadata file $MFT cannot be deleted through the layer.
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeDeleteFile(volume.get(), u"\\$MFT"));
}

TEST_F(NtfsNamesTest, ShareModesDecideWhoMayOpen) {
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\s", {1}));
    KvFile* first = nullptr;
    // This handle stays open until near the end and shares only reading, so it decides the outcome
    // of every open below.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"\\s", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &first));
    // A second reader that also shares reading succeeds; the helper closes it at once.
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\s", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    // Asking for write access conflicts with the first handle, which does not share writing.
    EXPECT_EQ(ERROR_SHARING_VIOLATION, Open(u"\\s", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
    // Sharing nothing conflicts with the read access the first handle already holds.
    EXPECT_EQ(ERROR_SHARING_VIOLATION, Open(u"\\s", GENERIC_READ, 0, OPEN_EXISTING));
    // Opening for attributes only takes no data access, so it succeeds even with no sharing.
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\s", FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING));
    // Deleting and renaming need the open handle to share delete, which it does not.
    EXPECT_EQ(ERROR_SHARING_VIOLATION, KvVolumeDeleteFile(volume.get(), u"\\s"));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, KvVolumeRename(volume.get(), u"\\s", u"\\t", 0));
    KvFileClose(first);
    // Once the last handle is closed, an exclusive writer gets in.
    EXPECT_EQ(ERROR_SUCCESS, Open(u"\\s", GENERIC_WRITE, 0, OPEN_EXISTING));
}

TEST_F(NtfsNamesTest, OpenFilesSharingDeleteCanBeRenamedAndDeleted) {
    const auto bytes = Pattern(20000, 6);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\log.txt", bytes));
    KvFile* file = nullptr;
    // Because this handle shares delete, the rename and delete below succeed while it is open.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"\\log.txt", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0, &file));
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\old"));
    // After the open file moves to another folder, the old name is gone. The handle still reads
    // the full 20000 bytes from its start, so it follows the file rather than the name. The write
    // that follows lands at offset 20000, where the read stopped.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeRename(volume.get(), u"\\log.txt", u"\\old\\log.1", 0));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attributes(u"\\log.txt"));
    DWORD done = 0;
    std::vector<unsigned char> back(20000);
    ASSERT_EQ(ERROR_SUCCESS, KvFileRead(file, back.data(), 20000, &done));
    EXPECT_EQ(bytes, back);
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, "tail", 4, &done));

    // Deleting a file whose open handle shares delete succeeds at once.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeDeleteFile(volume.get(), u"\\old\\log.1"));
    // Delete pending: the name stays until the last handle closes, and no one may open it.
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, Attributes(u"\\old\\log.1"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Open(u"\\old\\log.1", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    // A second delete of a name already pending deletion is refused too, while the open handle can
    // still write.
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeDeleteFile(volume.get(), u"\\old\\log.1"));
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, "more", 4, &done));
    KvFileClose(file);
    // Closing the last handle removes the name, which leaves the folder empty for RemoveDirectory.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attributes(u"\\old\\log.1"));
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeRemoveDirectory(volume.get(), u"\\old"));
}

TEST_F(NtfsNamesTest, FilePointerEndOfFileAndDeleteOnClose) {
    KvFile* file = nullptr;
    // Opened with FILE_FLAG_WRITE_THROUGH; the steps below check the file pointer and end of file,
    // not the flag.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"\\p", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                                  FILE_FLAG_WRITE_THROUGH, &file));
    const auto bytes = Pattern(10000, 2);
    DWORD done = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvFileWrite(file, bytes.data(), 10000, &done));
    uint64_t position = 0;
    // Setting the end at the pointer truncates the 10000-byte file to 4000 bytes.
    ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, 4000, FILE_BEGIN, &position));
    ASSERT_EQ(ERROR_SUCCESS, KvFileSetEnd(file));
    uint64_t size = 0;
    ASSERT_EQ(ERROR_SUCCESS, KvFileGetSize(file, &size));
    EXPECT_EQ(4000u, size);
    // From an end of 4000, an offset of -100 gives position 3900.
    ASSERT_EQ(ERROR_SUCCESS, KvFileSeek(file, -100, FILE_END, &position));
    EXPECT_EQ(3900u, position);
    std::vector<unsigned char> back(500);
    // Only 100 bytes remain before the end, so a 500-byte read succeeds with 100 done. The next
    // read at the end succeeds with 0 done.
    ASSERT_EQ(ERROR_SUCCESS, KvFileRead(file, back.data(), 500, &done));
    EXPECT_EQ(100u, done);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, bytes.begin() + 3900));
    ASSERT_EQ(ERROR_SUCCESS, KvFileRead(file, back.data(), 500, &done));
    EXPECT_EQ(0u, done);
    // The pointer is now 4000; moving back 5000 would give -1000, so the seek fails with
    // ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(ERROR_NEGATIVE_SEEK, KvFileSeek(file, -5000, FILE_CURRENT, &position));
    EXPECT_EQ(ERROR_SUCCESS, KvFileFlush(file));
    KvFileClose(file);

    // With FILE_FLAG_DELETE_ON_CLOSE the name is visible while the handle is open and gone once it
    // closes.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"\\temp", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                                  FILE_FLAG_DELETE_ON_CLOSE, &file));
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, Attributes(u"\\temp"));
    KvFileClose(file);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attributes(u"\\temp"));
}

TEST_F(NtfsNamesTest, RenamesAreSeenByNtfsTools) {
    // Two folders and three files set up four kinds of rename: across folders, over an existing
    // name, by case alone, and of a whole folder.
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\a"));
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\b"));
    const auto bytes = Pattern(70000, 3);
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\a\\one", bytes));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\a\\two", {2}));
    ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\b\\old", {3}));

    EXPECT_EQ(ERROR_SUCCESS, KvVolumeRename(volume.get(), u"\\a\\one", u"\\b\\moved", 0));
    // Renaming onto an existing name fails with ERROR_ALREADY_EXISTS unless
    // MOVEFILE_REPLACE_EXISTING is passed. With the flag, \b\old then holds the contents of
    // \a\two.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, KvVolumeRename(volume.get(), u"\\a\\two", u"\\b\\old", 0));
    EXPECT_EQ(ERROR_SUCCESS,
              KvVolumeRename(volume.get(), u"\\a\\two", u"\\b\\old", MOVEFILE_REPLACE_EXISTING));
    // A rename that changes only case succeeds, and the listing below shows the new case.
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeRename(volume.get(), u"\\b\\moved", u"\\b\\Moved", 0));
    // Folder \b moves into \a as c, so its files are now under \a\c. Moving \a into its own
    // subtree is refused.
    EXPECT_EQ(ERROR_SUCCESS, KvVolumeRename(volume.get(), u"\\b", u"\\a\\c", 0));
    EXPECT_EQ(ERROR_ACCESS_DENIED, KvVolumeRename(volume.get(), u"\\a", u"\\a\\c\\d", 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, KvVolumeRename(volume.get(), u"\\nothing", u"\\x", 0));

    // The listing shows the new case "Moved" and the replaced "old", and the 70000 bytes read back
    // through the lowercase name.
    EXPECT_EQ((std::vector<std::u16string>{u".", u"..", u"Moved", u"old"}), Find(u"\\a\\c\\*"));
    std::vector<unsigned char> back;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(volume.get(), u"\\a\\c\\moved", &back));
    EXPECT_EQ(bytes, back);
    // The layer's mount is closed before ntfs-3g's tools read the partition, so the image is no
    // longer being written through the layer.
    volume.unmount();

    const std::string part = ExtractPartition(folder, disk);
    std::string listing;
    // grep drops lines that start with a dot, which removes the "." and ".." entries from ntfsls's
    // output.
    ASSERT_EQ(0, RunCommand("ntfsls -p /a/c '" + part + "' | grep -v '^\\.'", &listing));
    EXPECT_EQ("Moved\nold\n", listing);
    ASSERT_EQ(0, RunCommand("ntfsls -p /a '" + part + "' | grep -v '^\\.'", &listing));
    EXPECT_EQ("c\n", listing);
    std::string content;
    // old holds the single byte 2 written to \a\two, so the replacing rename reached the disk.
    ASSERT_EQ(0, RunCommand("ntfscat '" + part + "' /a/c/old", &content));
    EXPECT_EQ(std::string(1, '\2'), content);
    // ntfsfix -n only checks and changes nothing; its output is attached to the failure message.
    EXPECT_EQ(0, RunCommand("ntfsfix -n '" + part + "'", &content)) << content;
}

TEST_F(NtfsNamesTest, SearchesMatchMasksAndReportEntries) {
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\d"));
    // Four files plus the sub folder make five entries besides "." and "..", which is why "*.*"
    // gives 7.
    for (const char16_t* name :
         {u"\\d\\abc.txt", u"\\d\\abd.log", u"\\d\\xyz.txt", u"\\d\\noext"}) {
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), name, Pattern(1234, 4)));
    }
    ASSERT_EQ(ERROR_SUCCESS, KvVolumeCreateDirectory(volume.get(), u"\\d\\sub"));
    // The mask ignores case. "ab?.*" needs one character after "ab", and "noext.*" matches a name
    // with no dot, as Windows searches do.
    EXPECT_EQ((std::vector<std::u16string>{u"abc.txt", u"xyz.txt"}), Find(u"\\d\\*.TXT"));
    EXPECT_EQ((std::vector<std::u16string>{u"abc.txt", u"abd.log"}), Find(u"\\d\\ab?.*"));
    EXPECT_EQ((std::vector<std::u16string>{u"noext"}), Find(u"\\d\\noext.*"));
    EXPECT_EQ(7u, Find(u"\\d\\*.*").size());
    DWORD error = 0;
    // A search that matches nothing gives ERROR_FILE_NOT_FOUND, and one in a missing folder gives
    // ERROR_PATH_NOT_FOUND; the returned lists are discarded.
    Find(u"\\d\\*.doc", &error);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
    Find(u"\\missing\\*", &error);
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, error);
    // The root lists no metadata files and no "." or "..".
    EXPECT_EQ((std::vector<std::u16string>{u"d"}), Find(u"\\*"));

    WIN32_FIND_DATAW data{};
    KvFind* find = nullptr;
    // A name without wildcards finds exactly one entry, with its size, attributes and a write time
    // filled in; a nonzero high part shows the time is set.
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\d\\abc.txt", &data, &find));
    EXPECT_EQ(1234u, data.nFileSizeLow);
    EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, data.dwFileAttributes);
    EXPECT_NE(0u, data.ftLastWriteTime.dwHighDateTime);
    EXPECT_EQ(ERROR_NO_MORE_FILES, KvFindNext(find, &data));
    KvFindClose(find);
    // A folder entry carries FILE_ATTRIBUTE_DIRECTORY alone.
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\d\\sub", &data, &find));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes);
    KvFindClose(find);
}

TEST(NtfsLinksTest, LinkCountsAndReparsePointsAreDetected) {
    TempFolder folder;
    // 16u << 20 gives a 16 MiB partition.
    Partition partition = MakeNtfsPartition(folder, 16u << 20, 4096);
    {
        MountedVolume volume(partition);
        ASSERT_EQ(ERROR_SUCCESS, WriteWholeFile(volume.get(), u"\\target", Pattern(100, 5)));
    }
    ASSERT_TRUE(AddHardLink(partition.image, "target", "second-name"));
    ASSERT_TRUE(AddReparsePoint(partition.image, "junction", 0x80000013u));

    MountedVolume volume(partition);
    KvFile* file = nullptr;
    // Opened through the added name, the file reports two links and the 100 bytes written through
    // the first name.
    ASSERT_EQ(ERROR_SUCCESS, KvFileOpen(volume.get(), u"\\second-name", GENERIC_READ,
                                        FILE_SHARE_READ, OPEN_EXISTING, 0, &file, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_EQ(ERROR_SUCCESS, KvFileGetInformation(file, &info));
    EXPECT_EQ(2u, info.nNumberOfLinks);
    EXPECT_EQ(100u, info.nFileSizeLow);
    KvFileClose(file);
    // FILE_FLAG_OPEN_REPARSE_POINT opens the reparse point itself, which reports the reparse
    // attribute and a single link.
    ASSERT_EQ(ERROR_SUCCESS,
              KvFileOpen(volume.get(), u"\\junction", FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, &file, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, KvFileGetInformation(file, &info));
    EXPECT_NE(0u, info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(1u, info.nNumberOfLinks);
    KvFileClose(file);

    WIN32_FIND_DATAW data{};
    KvFind* find = nullptr;
    // In search data the reparse tag is returned in dwReserved0, as on Windows, so it must equal
    // the tag given to AddReparsePoint.
    ASSERT_EQ(ERROR_SUCCESS, KvFindFirst(volume.get(), u"\\junction", &data, &find));
    EXPECT_NE(0u, data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(0x80000013u, data.dwReserved0);
    KvFindClose(find);
}

}  // namespace
}  // namespace kv::volumes::test
