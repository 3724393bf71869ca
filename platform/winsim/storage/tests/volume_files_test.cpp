// Files on the machine's NTFS volume from user processes, through the volume's
// stack, across an orderly shutdown, a reboot and a power cut.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <win32/windows.h>

#include <string>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

// Written without its terminator, so the file is 26 bytes. read_greeting and ntfscat compare the
// file's contents against it.
const char kGreeting[] = "hello from a process on C:";

using testing::WriteWholeFile;

KV_TEST_CHILD(write_files) {
    // Fails if notes already exists, so this child expects a fresh volume.
    CHILD_CHECK(CreateDirectoryW(u"C:\\notes", nullptr));
    CHILD_CHECK(WriteWholeFile(u"C:\\notes\\hello.txt", kGreeting, sizeof kGreeting - 1));
    CHILD_CHECK(WriteWholeFile(u"C:\\notes\\other.txt", "x", 1));
    // OPEN_ALWAYS on an existing file says so.
    HANDLE again = CreateFileW(u"C:\\notes\\other.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, 0, nullptr);
    // With OPEN_ALWAYS, a successful open still sets ERROR_ALREADY_EXISTS when the file existed.
    CHILD_CHECK(again != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS);
    BY_HANDLE_FILE_INFORMATION info{};
    CHILD_CHECK(GetFileInformationByHandle(again, &info) && info.nFileSizeLow == 1 &&
                info.nNumberOfLinks == 1);
    CloseHandle(again);
    // After the rename, the old name must no longer resolve.
    CHILD_CHECK(MoveFileExW(u"C:\\notes\\other.txt", u"C:\\notes\\renamed.txt", 0));
    CHILD_CHECK(GetFileAttributesW(u"C:\\notes\\other.txt") == INVALID_FILE_ATTRIBUTES &&
                GetLastError() == ERROR_FILE_NOT_FOUND);
    CHILD_CHECK(SetFileAttributesW(u"C:\\notes\\renamed.txt", FILE_ATTRIBUTE_HIDDEN));
    CHILD_CHECK((GetFileAttributesW(u"C:\\notes\\renamed.txt") & FILE_ATTRIBUTE_HIDDEN) != 0);
    CHILD_CHECK(SetFileAttributesW(u"C:\\notes\\renamed.txt", FILE_ATTRIBUTE_NORMAL));
    // Only hello.txt is left in notes, so the search below must return exactly one match.
    CHILD_CHECK(DeleteFileW(u"C:\\notes\\renamed.txt"));

    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"C:\\notes\\*.txt", &found);
    CHILD_CHECK(find != INVALID_HANDLE_VALUE);
    CHILD_CHECK(KvWcsCmp(found.cFileName, u"hello.txt") == 0 &&
                found.nFileSizeLow == sizeof kGreeting - 1);
    // The second call failing with ERROR_NO_MORE_FILES shows nothing else matched.
    CHILD_CHECK(!FindNextFileW(find, &found) && GetLastError() == ERROR_NO_MORE_FILES);
    FindClose(find);

    WCHAR label[64], system[16];
    DWORD serial = 0, maxLength = 0, flags = 0;
    CHILD_CHECK(GetVolumeInformationW(u"C:\\", label, 64, &serial, &maxLength, &flags, system, 16));
    // The label comes from mkntfs -L in StorageMachine.
    CHILD_CHECK(KvWcsCmp(system, u"NTFS") == 0 && KvWcsCmp(label, u"Korvane") == 0);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    CHILD_CHECK(GetDiskFreeSpaceW(u"C:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                  &totalClusters));
    // mkntfs -s 512 -c 4096 gives 8 sectors per cluster, and 16 MiB / 4096 gives 4096 clusters;
    // 4095 is accepted too. Free space must lie strictly between zero and the total, because
    // metadata uses some clusters.
    CHILD_CHECK(bytesPerSector == 512 && sectorsPerCluster == 8 &&
                (totalClusters == 4095 || totalClusters == 4096) && freeClusters > 0 &&
                freeClusters < totalClusters);
    // Absent drives and files.
    CHILD_CHECK(CreateFileW(u"Q:\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                    INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_PATH_NOT_FOUND);
    // A missing file on an existing drive gives ERROR_FILE_NOT_FOUND, unlike the absent drive
    // above, which gives ERROR_PATH_NOT_FOUND.
    CHILD_CHECK(CreateFileW(u"C:\\absent.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_FILE_NOT_FOUND);
    return 0;
}

// Runs after a restart of the host: it reads back what write_files left and adds a new file.
KV_TEST_CHILD(read_greeting) {
    HANDLE file = CreateFileW(u"C:\\notes\\hello.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(file != INVALID_HANDLE_VALUE);
    char buffer[128] = {};
    DWORD read = 0;
    CHILD_CHECK(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    CHILD_CHECK(std::string(buffer, read) == kGreeting);
    // A read at a place, and the next read on from there.
    OVERLAPPED at{};
    // Offset 6 skips "hello " and lands on "from". The plain read that follows starts at 10, so
    // the positioned read also moves the file pointer.
    at.Offset = 6;
    CHILD_CHECK(ReadFile(file, buffer, 4, &read, &at) && std::string(buffer, read) == "from");
    CHILD_CHECK(ReadFile(file, buffer, 2, &read, nullptr) && std::string(buffer, read) == " a");
    CloseHandle(file);
    // A new file after the reboot.
    CHILD_CHECK(WriteWholeFile(u"C:\\notes\\after-reboot.txt", "again", 5));
    return 0;
}

KV_TEST_CHILD(read_devices) {
    // The disk's sector 0 (the partition table) and the volume's length.
    HANDLE disk =
        CreateFileW(u"\\\\.\\physicaldrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(disk != INVALID_HANDLE_VALUE);
    uint8_t sector[512] = {};
    DWORD read = 0;
    CHILD_CHECK(ReadFile(disk, sector, 512, &read, nullptr) && read == 512);
    // The boot-record signature that sfdisk writes at bytes 510 and 511.
    CHILD_CHECK(sector[510] == 0x55 && sector[511] == 0xAA);
    CloseHandle(disk);
    HANDLE volume = CreateFileW(u"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    // The volume reports exactly kVolumeBytes, 16 MiB.
    CHILD_CHECK(DeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                sizeof length, &returned, nullptr) &&
                returned == sizeof length &&
                length.Length.QuadPart == static_cast<LONGLONG>(testing::kVolumeBytes));
    CHILD_CHECK(ReadFile(volume, sector, 512, &read, nullptr) && read == 512 &&
                memcmp(sector + 3, "NTFS    ", 8) == 0);
    // A read at a place: the boot sector again, then its copy in the volume's
    // last sector, after which nothing is left to read.
    OVERLAPPED at{};
    // A zeroed OVERLAPPED means offset 0, so this rereads the boot sector even though the pointer
    // is at 512.
    CHILD_CHECK(ReadFile(volume, sector, 512, &read, &at) && read == 512 &&
                memcmp(sector + 3, "NTFS    ", 8) == 0);
    // last = 16777216 - 512 = 16776704, split into low and high words (the high word is 0 here).
    // The copy must match the boot sector read before it.
    const uint64_t last = testing::kVolumeBytes - 512;
    at.Offset = static_cast<DWORD>(last);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    uint8_t copy[512] = {};
    CHILD_CHECK(ReadFile(volume, copy, 512, &read, &at) && read == 512 &&
                memcmp(copy, sector, 512) == 0);
    // The pointer now sits at the volume's end, so the read succeeds with zero bytes.
    CHILD_CHECK(ReadFile(volume, copy, 512, &read, nullptr) && read == 0);
    CloseHandle(volume);
    // A drive number with no disk fails as not found.
    CHILD_CHECK(CreateFileW(u"\\\\.\\PhysicalDrive7", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                    INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_FILE_NOT_FOUND);
    return 0;
}

// The machine's drive letters and volume names, and the volume's root named
// through its device.
KV_TEST_CHILD(volume_names) {
    WCHAR drives[16];
    // Returns 4, the characters without the final terminator. drives[4] is the list's second
    // terminator, so C: is the only entry.
    CHILD_CHECK(GetLogicalDriveStringsW(16, drives) == 4);
    CHILD_CHECK(KvWcsCmp(drives, u"C:\\") == 0 && drives[4] == 0);
    // With a buffer too small, it returns the size needed including the final terminator: 5.
    CHILD_CHECK(GetLogicalDriveStringsW(2, drives) == 5);
    // Bit 2 stands for C.
    CHILD_CHECK(GetLogicalDrives() == (1u << 2));
    CHILD_CHECK(GetDriveTypeW(u"C:\\") == DRIVE_FIXED);
    CHILD_CHECK(GetDriveTypeW(u"Q:\\") == DRIVE_NO_ROOT_DIR);
    WCHAR name[64];
    CHILD_CHECK(GetVolumeNameForVolumeMountPointW(u"C:\\", name, 64));
    // Only the 11-character prefix is checked.
    CHILD_CHECK(KvWcsNCmp(name, u"\\\\?\\Volume{", 11) == 0);
    // Eight characters are too few for the volume name, so the call fails with
    // ERROR_FILENAME_EXCED_RANGE.
    CHILD_CHECK(!GetVolumeNameForVolumeMountPointW(u"C:\\", name, 8) &&
                GetLastError() == ERROR_FILENAME_EXCED_RANGE);
    CHILD_CHECK(GetVolumePathNameW(u"C:\\notes\\hello.txt", name, 64));
    CHILD_CHECK(KvWcsCmp(name, u"C:\\") == 0);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    // The root also resolves when named through the device path.
    CHILD_CHECK(GetDiskFreeSpaceW(u"\\\\.\\C:\\", &sectorsPerCluster, &bytesPerSector,
                                  &freeClusters, &totalClusters) &&
                bytesPerSector == 512 && totalClusters > 4000);
    return 0;
}

// D: has no file system: no files, but its sectors read and write.
KV_TEST_CHILD(raw_volume) {
    // Writes fail at the file-system level, not as missing paths.
    CHILD_CHECK(CreateFileW(u"D:\\file.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                            nullptr) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_UNRECOGNIZED_VOLUME);
    WCHAR system[16];
    CHILD_CHECK(
        !GetVolumeInformationW(u"D:\\", nullptr, 0, nullptr, nullptr, nullptr, system, 16) &&
        GetLastError() == ERROR_UNRECOGNIZED_VOLUME);
    HANDLE volume =
        CreateFileW(u"\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(volume != INVALID_HANDLE_VALUE);
    uint8_t sector[512];
    memset(sector, 0x5A, sizeof sector);
    DWORD done = 0;
    LARGE_INTEGER offset;
    // Writes a 0x5A sector at byte 4096, clears the buffer and reads the sector back, so the check
    // proves the data came from the volume.
    offset.QuadPart = 4096;
    CHILD_CHECK(SetFilePointerEx(volume, offset, nullptr, FILE_BEGIN));
    CHILD_CHECK(WriteFile(volume, sector, 512, &done, nullptr) && done == 512);
    memset(sector, 0, sizeof sector);
    CHILD_CHECK(SetFilePointerEx(volume, offset, nullptr, FILE_BEGIN));
    CHILD_CHECK(ReadFile(volume, sector, 512, &done, nullptr) && done == 512);
    CHILD_CHECK(sector[0] == 0x5A && sector[511] == 0x5A);
    CHILD_CHECK(FlushFileBuffers(volume));
    CloseHandle(volume);
    return 0;
}

TEST(VolumeFilesTest, AVolumeWithoutAFileSystemIsRaw) {
    // Two volumes, only the first formatted, so D: stays zeros.
    testing::StorageMachine machine(2, 1);
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "raw_volume"), 0);
}

TEST(VolumeFilesTest, DriveLettersAndVolumeNamesComeFromTheHost) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "volume_names"), 0);
}

TEST(VolumeFilesTest, DisksAndVolumesReadThroughTheHost) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "read_devices"), 0);
}

TEST(VolumeFilesTest, AFileWrittenFromAProcessIsInTheImageAndSurvivesShutdownAndPowerCut) {
    testing::StorageMachine machine;
    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "write_files"), 0);
    // A clean stop must succeed before the host-side tools read the image.
    ASSERT_EQ(machine.Stop(), 0);

    // The volume is clean and holds the file for ntfs-3g's own tools.
    std::string volume = machine.ExtractVolume();
    EXPECT_EQ(testing::ShellOutput("ntfscat '" + volume + "' /notes/hello.txt"), kGreeting);
    // Only . and hello.txt are listed, since renamed.txt was deleted by write_files.
    EXPECT_EQ(testing::ShellOutput("ntfsls '" + volume + "' -p /notes 2>&1"), ".\nhello.txt\n");

    ASSERT_TRUE(machine.Start());
    ASSERT_EQ(machine.Run("LocalSystem", "read_greeting"), 0);
    // Cut off without a flush, just after read_greeting wrote after-reboot.txt.
    machine.Crash();
    // After a power cut the next boot still mounts the volume and the file
    // written before it is there.
    ASSERT_TRUE(machine.Start());
    // This second run writes after-reboot.txt again before the orderly stop.
    EXPECT_EQ(machine.Run("LocalSystem", "read_greeting"), 0);
    ASSERT_EQ(machine.Stop(), 0);
    // The file from the last session is in the extracted image with its five bytes.
    EXPECT_EQ(
        testing::ShellOutput("ntfscat '" + machine.ExtractVolume() + "' /notes/after-reboot.txt"),
        "again");
}

}  // namespace
}  // namespace kv::storage
