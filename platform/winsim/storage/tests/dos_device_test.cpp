// Volume names and DOS device names from user processes on a machine with two
// NTFS volumes: the volume enumeration and each volume's roots, drive letters
// defined at run time that reach a volume or a folder, definitions pushed over
// one another and removed, and an account that may not define them.
#include <gtest/gtest.h>
#include <string.h>
#include <win32/windows.h>

#include <string>
#include <vector>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

using testing::WriteWholeFile;

std::string ReadWholeFile(LPCWSTR path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "<not opened>";
    }
    char buffer[256] = {};
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

// QueryDosDeviceW's one target, or "" when the call fails.
std::u16string QueryTarget(LPCWSTR name) {
    WCHAR target[128];
    DWORD count = QueryDosDeviceW(name, target, 128);
    if (count == 0) {
        return u"";
    }
    // The count takes in the target's terminator and the list's own.
    return count == KvWcsLen(target) + 2 && target[count - 1] == 0 ? target : u"<bad count>";
}

KV_TEST_CHILD(enumerate_volumes) {
    WCHAR name[64];
    std::vector<std::u16string> names;
    CHILD_CHECK(FindFirstVolumeW(name, 10) == INVALID_HANDLE_VALUE &&
                GetLastError() == ERROR_FILENAME_EXCED_RANGE);
    HANDLE find = FindFirstVolumeW(name, 64);
    CHILD_CHECK(find != INVALID_HANDLE_VALUE);
    names.push_back(name);
    // A name that does not fit stays the next one.
    CHILD_CHECK(!FindNextVolumeW(find, name, 10) && GetLastError() == ERROR_FILENAME_EXCED_RANGE);
    CHILD_CHECK(FindNextVolumeW(find, name, 64));
    names.push_back(name);
    CHILD_CHECK(!FindNextVolumeW(find, name, 64) && GetLastError() == ERROR_NO_MORE_FILES);
    CHILD_CHECK(FindVolumeClose(find));
    CHILD_CHECK(!FindVolumeClose(find) && GetLastError() == ERROR_INVALID_HANDLE);

    const WCHAR* roots[] = {u"C:\\", u"D:\\"};
    for (int i = 0; i < 2; ++i) {
        CHILD_CHECK(names[i].rfind(u"\\\\?\\Volume{", 0) == 0 && names[i].back() == u'\\');
        WCHAR mounted[64];
        CHILD_CHECK(GetVolumeNameForVolumeMountPointW(roots[i], mounted, 64) &&
                    names[i] == mounted);
        // The roots: "C:\", its terminator, and the list's own.
        WCHAR list[16];
        DWORD needed = 0;
        CHILD_CHECK(!GetVolumePathNamesForVolumeNameW(names[i].c_str(), list, 4, &needed) &&
                    GetLastError() == ERROR_MORE_DATA && needed == 5);
        CHILD_CHECK(GetVolumePathNamesForVolumeNameW(names[i].c_str(), list, 16, &needed) &&
                    needed == 5 && KvWcsCmp(list, roots[i]) == 0 && list[4] == 0);
    }
    WCHAR list[16];
    DWORD needed = 0;
    CHILD_CHECK(!GetVolumePathNamesForVolumeNameW(
                    u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", list, 16, &needed) &&
                GetLastError() == ERROR_FILE_NOT_FOUND);
    CHILD_CHECK(QueryTarget(u"C:") == u"\\Device\\HarddiskVolume1");
    CHILD_CHECK(QueryTarget(u"D:") == u"\\Device\\HarddiskVolume2");
    WCHAR small[8];
    CHILD_CHECK(QueryDosDeviceW(u"C:", small, 8) == 0 &&
                GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    CHILD_CHECK(QueryDosDeviceW(u"Q:", small, 8) == 0 && GetLastError() == ERROR_FILE_NOT_FOUND);
    return 0;
}

KV_TEST_CHILD(define_drive_letters) {
    CHILD_CHECK(CreateDirectoryW(u"C:\\notes", nullptr));
    CHILD_CHECK(WriteWholeFile(u"C:\\notes\\on-c.txt", "on C", 4));
    CHILD_CHECK(WriteWholeFile(u"D:\\on-d.txt", "on D", 4));

    // X: for the second volume by its kernel name: its files, both ways.
    CHILD_CHECK(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"X:", u"\\Device\\HarddiskVolume2"));
    CHILD_CHECK(QueryTarget(u"X:") == u"\\Device\\HarddiskVolume2");
    CHILD_CHECK((GetLogicalDrives() & (1u << ('X' - 'A'))) != 0);
    CHILD_CHECK(GetDriveTypeW(u"X:\\") == DRIVE_FIXED);
    CHILD_CHECK(ReadWholeFile(u"X:\\on-d.txt") == "on D");
    CHILD_CHECK(WriteWholeFile(u"X:\\through-x.txt", "via X", 5));
    CHILD_CHECK(ReadWholeFile(u"D:\\through-x.txt") == "via X");
    WCHAR system[16];
    CHILD_CHECK(GetVolumeInformationW(u"X:\\", nullptr, 0, nullptr, nullptr, nullptr, system, 16) &&
                KvWcsCmp(system, u"NTFS") == 0);
    // The device of the letter is the volume's.
    HANDLE device = CreateFileW(u"\\\\.\\X:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(device != INVALID_HANDLE_VALUE);
    CloseHandle(device);

    // A definition pushed over X: stands until it is removed; an exact-match
    // removal takes the definition it names, the newest or not.
    CHILD_CHECK(
        DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"X:", u"\\??\\GLOBALROOT\\Device\\HarddiskVolume1"));
    CHILD_CHECK(ReadWholeFile(u"X:\\notes\\on-c.txt") == "on C");
    CHILD_CHECK(
        !DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                          u"X:", u"\\Device\\HarddiskVolume7") &&
        GetLastError() == ERROR_FILE_NOT_FOUND);
    CHILD_CHECK(
        DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                         u"X:", u"\\Device\\HarddiskVolume2"));
    CHILD_CHECK(ReadWholeFile(u"X:\\notes\\on-c.txt") == "on C");
    CHILD_CHECK(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"X:", nullptr));
    CHILD_CHECK(QueryTarget(u"X:").empty() && GetLastError() == ERROR_FILE_NOT_FOUND);
    CHILD_CHECK((GetLogicalDrives() & (1u << ('X' - 'A'))) == 0);
    CHILD_CHECK(GetFileAttributesW(u"X:\\on-d.txt") == INVALID_FILE_ATTRIBUTES &&
                GetLastError() == ERROR_PATH_NOT_FOUND);

    // Y: for a folder (a path, not a raw target).
    CHILD_CHECK(DefineDosDeviceW(0, u"Y:", u"C:\\notes"));
    CHILD_CHECK(QueryTarget(u"Y:") == u"\\??\\C:\\notes");
    CHILD_CHECK(ReadWholeFile(u"Y:\\on-c.txt") == "on C");
    CHILD_CHECK(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"Y:", u"C:\\notes"));
    CHILD_CHECK(GetFileAttributesW(u"Y:\\on-c.txt") == INVALID_FILE_ATTRIBUTES);

    CHILD_CHECK(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, nullptr, u"\\Device\\HarddiskVolume1") &&
                GetLastError() == ERROR_INVALID_PARAMETER);
    CHILD_CHECK(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Z:", nullptr) &&
                GetLastError() == ERROR_INVALID_PARAMETER);
    return 0;
}

// Anyone may read the names; only LocalSystem and the administrators define.
KV_TEST_CHILD(user_defines_nothing) {
    CHILD_CHECK(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"X:", u"\\Device\\HarddiskVolume1") &&
                GetLastError() == ERROR_ACCESS_DENIED);
    CHILD_CHECK(QueryTarget(u"X:").empty());
    CHILD_CHECK(!DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"C:", nullptr) &&
                GetLastError() == ERROR_ACCESS_DENIED);
    CHILD_CHECK(QueryTarget(u"C:") == u"\\Device\\HarddiskVolume1");
    WCHAR name[64];
    HANDLE find = FindFirstVolumeW(name, 64);
    CHILD_CHECK(find != INVALID_HANDLE_VALUE);
    CHILD_CHECK(FindVolumeClose(find));
    return 0;
}

TEST(DosDeviceTest, TheVolumesAreEnumeratedWithTheirRootsAndDeviceNames) {
    testing::StorageMachine machine(2);
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "enumerate_volumes"), 0);
}

TEST(DosDeviceTest, ADefinedLetterReachesItsVolumeOrFolderUntilItIsRemoved) {
    testing::StorageMachine machine(2);
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "define_drive_letters"), 0);
}

TEST(DosDeviceTest, AUserAccountGetsAccessDeniedFromDefineDosDevice) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no Linux user for the machine's user account";
    }
    testing::StorageMachine machine(2);
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("User", "user_defines_nothing"), 0);
}

}  // namespace
}  // namespace kv::storage
