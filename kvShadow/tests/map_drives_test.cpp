// Drive letters for the shadow copies of a started set: each gets a free
// letter whose files read as the snapshot's while the live volume goes on, the
// unmapping takes the letters away again, and an account that may not define
// DOS devices gets no letter.
#include <gtest/gtest.h>
#include <kvShadow.h>
#include <kvtest/test_machine.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_helpers.h"
#include "machine_file_text.h"
#include "storage_machine.h"

namespace {

constexpr char16_t kShadowKernelName[] = u"\\Device\\HarddiskVolumeShadowCopy";

// The names in a folder of a machine path ("X:\"), sorted by the file system.
std::u16string FolderNames(const std::u16string& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + u"*.txt").c_str(), &found);
    std::u16string names;
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        names += found.cFileName;
        names += u';';
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

KV_TEST_CHILD(map_snapshot_drives) {
    using kv::storage::testing::WriteWholeFile;
    CHILD_CHECK(WriteWholeFile(u"C:\\note.txt", "before", 6));
    CHILD_CHECK(WriteWholeFile(u"D:\\other.txt", "on D", 4));
    auto params = std::make_unique<VSSparams>();
    CHILD_CHECK(ZQVSS_initVSSparams(params.get(), 1) == 0);
    KvWcsCopy(params->Volumes[0], ZQVSS_TEXT_CHARS, u"C:");
    KvWcsCopy(params->Volumes[1], ZQVSS_TEXT_CHARS, u"D:");
    params->VolumeCount = 2;
    CHILD_CHECK(ZQVSS_vss_start(params.get()) == 0 && params->SnapCount == 2);
    CHILD_CHECK(ZQVSS_mapDrives(params.get()) == ZQVSS_SUCCESS);

    std::u16string roots[2];
    for (int i = 0; i < 2; ++i) {
        roots[i] = params->Snaps[i].MappedRoot;
        CHILD_CHECK(roots[i].size() == 3 && roots[i][1] == u':' && roots[i][2] == u'\\');
        CHILD_CHECK(roots[i][0] != u'C' && roots[i][0] != u'D');
        const WCHAR drive[] = {roots[i][0], u':', 0};
        WCHAR target[128];
        CHILD_CHECK(QueryDosDeviceW(drive, target, 128) > 0);
        std::u16string device = params->Snaps[i].DevicePath;
        std::u16string kernel = device.substr(device.find(kShadowKernelName));
        CHILD_CHECK(std::u16string(target).ends_with(kernel));
        CHILD_CHECK(GetDriveTypeW(roots[i].c_str()) == DRIVE_FIXED);
    }
    CHILD_CHECK(roots[0] != roots[1]);

    // The live volumes go on; the letters keep the snapshot's files.
    CHILD_CHECK(WriteWholeFile(u"C:\\note.txt", "after!", 6));
    CHILD_CHECK(WriteWholeFile(u"C:\\added.txt", "new", 3));
    CHILD_CHECK(DeleteFileW(u"D:\\other.txt"));
    CHILD_CHECK(ReadWholeFile(roots[0] + u"note.txt") == "before");
    CHILD_CHECK(ReadWholeFile(roots[1] + u"other.txt") == "on D");
    CHILD_CHECK(FolderNames(roots[0]) == u"note.txt;");
    CHILD_CHECK(FolderNames(u"C:\\") == u"added.txt;note.txt;");
    WCHAR system[16];
    CHILD_CHECK(GetVolumeInformationW(roots[0].c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                      system, 16) &&
                KvWcsCmp(system, u"NTFS") == 0);
    // A snapshot is read only, through its letter too.
    CHILD_CHECK(!WriteWholeFile((roots[0] + u"note.txt").c_str(), "x", 1));

    CHILD_CHECK(ZQVSS_UnmapDrives(params.get()) == ZQVSS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        CHILD_CHECK(params->Snaps[i].MappedRoot[0] == 0);
        const WCHAR drive[] = {roots[i][0], u':', 0};
        WCHAR target[128];
        CHILD_CHECK(QueryDosDeviceW(drive, target, 128) == 0 &&
                    GetLastError() == ERROR_FILE_NOT_FOUND);
        CHILD_CHECK(GetDriveTypeW(roots[i].c_str()) == DRIVE_NO_ROOT_DIR);
        CHILD_CHECK(ReadWholeFile(roots[i] + u"note.txt") == "<not opened>");
    }
    CHILD_CHECK(ZQVSS_vss_stop(params.get()) == 0);
    CHILD_CHECK(ZQVSS_uninitVSSparams(params.get()) == 0);
    return 0;
}

// A record of a shadow copy given to a user account: the definition is refused.
KV_TEST_CHILD(map_drives_as_user) {
    auto params = std::make_unique<VSSparams>();
    CHILD_CHECK(ZQVSS_initVSSparams(params.get(), 1) == 0);
    params->SnapCount = 1;
    KvWcsCopy(params->Snaps[0].VolumeName, ZQVSS_TEXT_CHARS, u"C:\\");
    KvWcsCopy(params->Snaps[0].DevicePath, ZQVSS_TEXT_CHARS,
              u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
    CHILD_CHECK(ZQVSS_mapDrives(params.get()) == ZQVSS_MAP_DRIVE_ERR);
    CHILD_CHECK(params->Snaps[0].MappedRoot[0] == 0);
    CHILD_CHECK(!DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"X:",
                                  u"\\??\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1") &&
                GetLastError() == ERROR_ACCESS_DENIED);
    CHILD_CHECK(ZQVSS_uninitVSSparams(params.get()) == 0);
    return 0;
}

class MapDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper programs, where the library looks for them: the system folder.
        std::filesystem::path system32 =
            std::filesystem::path(machine_.Root()) / "Windows" / "System32";
        std::filesystem::create_directories(system32);
        for (const char* name : {"Glimrxp32", "Glimr32", "Glimr64"}) {
            std::filesystem::create_symlink(std::filesystem::path(KV_HELPER_FOLDER) / name,
                                            system32 / name);
        }
        ASSERT_TRUE(machine_.Start());
    }
    kv::storage::testing::StorageMachine machine_{2};
};

TEST_F(MapDrivesTest, EachShadowCopyGetsALetterThatReadsAsTheSnapshotUntilUnmapped) {
    EXPECT_EQ(machine_.Run("LocalSystem", "map_snapshot_drives"), 0);
}

TEST_F(MapDrivesTest, AUserAccountGetsNoLetterAndAccessDenied) {
    if (!kv::testing::EnsureTestUser()) {
        GTEST_SKIP() << "no Linux user for the machine's user account";
    }
    EXPECT_EQ(machine_.Run("User", "map_drives_as_user"), 0);
}

}  // namespace
