// kvShadow on a machine with two NTFS volumes: the helper stand-in commits a
// real snapshot of both through the machine host, the record names their
// devices, a file reads through a snapshot as it was at the start, and the
// stop releases them.
#include <gtest/gtest.h>
#include <kvShadow.h>
#include <kvtest/test_machine.h>
#include <string.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_helpers.h"
#include "machine_file_text.h"
#include "storage_machine.h"

namespace {

constexpr char16_t kShadowPrefix[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

bool DeviceIsNtfs(const std::u16string& device) {
    HANDLE raw = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return false;
    }
    char sector[512] = {};
    DWORD read = 0;
    bool ntfs = ReadFile(raw, sector, 512, &read, nullptr) && read == 512 &&
                memcmp(sector + 3, "NTFS    ", 8) == 0;
    CloseHandle(raw);
    return ntfs;
}

KV_TEST_CHILD(snapshot_two_volumes) {
    CHILD_CHECK(kv::storage::testing::WriteWholeFile(u"C:\\note.txt", "before", 6));
    CHILD_CHECK(kv::storage::testing::WriteWholeFile(u"D:\\other.txt", "on D", 4));
    auto params = std::make_unique<VSSparams>();
    CHILD_CHECK(ZQVSS_initVSSparams(params.get(), 1) == 0);
    KvWcsCopy(params->Volumes[0], ZQVSS_TEXT_CHARS, u"C:");
    KvWcsCopy(params->Volumes[1], ZQVSS_TEXT_CHARS, u"D:");
    params->VolumeCount = 2;
    CHILD_CHECK(ZQVSS_vss_start(params.get()) == 0);
    CHILD_CHECK(params->SnapCount == 2);

    std::u16string devices[2];
    for (int i = 0; i < 2; ++i) {
        CHILD_CHECK(params->Snaps[i].VolumeName[0] == (i == 0 ? u'C' : u'D'));
        devices[i] = params->Snaps[i].DevicePath;
        CHILD_CHECK(devices[i].rfind(kShadowPrefix, 0) == 0);
        CHILD_CHECK(DeviceIsNtfs(devices[i]));
    }
    CHILD_CHECK(devices[0] != devices[1]);
    // The live volume goes on; the snapshot keeps the file as it was.
    CHILD_CHECK(kv::storage::testing::WriteWholeFile(u"C:\\note.txt", "after!", 6));
    CHILD_CHECK(ReadWholeFile(u"C:\\note.txt") == "after!");
    CHILD_CHECK(ReadWholeFile(devices[0] + u"\\note.txt") == "before");
    CHILD_CHECK(ReadWholeFile(devices[1] + u"\\other.txt") == "on D");

    CHILD_CHECK(ZQVSS_vss_stop(params.get()) == 0);
    for (const std::u16string& device : devices) {
        CHILD_CHECK(!DeviceIsNtfs(device) && GetLastError() == ERROR_FILE_NOT_FOUND);
    }
    CHILD_CHECK(ZQVSS_uninitVSSparams(params.get()) == 0);
    return 0;
}

TEST(RealSnapshotTest, TakesReadsAndReleasesASnapshotOfTwoMachineVolumes) {
    kv::storage::testing::StorageMachine machine(2);
    // The helper programs, where the library looks for them: the system folder.
    std::filesystem::path system32 = std::filesystem::path(machine.Root()) / "Windows" / "System32";
    std::filesystem::create_directories(system32);
    for (const char* name : {"Glimrxp32", "Glimr32", "Glimr64"}) {
        std::filesystem::create_symlink(std::filesystem::path(KV_HELPER_FOLDER) / name,
                                        system32 / name);
    }
    ASSERT_TRUE(machine.Start());
    EXPECT_EQ(machine.Run("LocalSystem", "snapshot_two_volumes"), 0);
}

}  // namespace
