// The shadow-copy helper stand-in asks the machine host to commit the set it
// was given in Glimr.db, answers with the snapshots' devices, holds them until
// the event is set again and releases them.
#include <gtest/gtest.h>
#include <kv/snap_data_file.h>
#include <string.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <memory>
#include <string>

#include "child_helpers.h"
#include "storage_machine.h"

namespace kv::storage {
namespace {

// Moves the whole SnapDataFile struct as raw bytes between memory and the file. Writing creates or
// truncates the file; reading needs an existing file and overwrites the struct. The result is true
// only when exactly sizeof exchange bytes went through, so a short file counts as failure.
bool TransferExchange(const std::u16string& path, SnapDataFile& exchange, bool write) {
    HANDLE file =
        CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                    write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD done = 0;
    bool ok = write ? WriteFile(file, &exchange, sizeof exchange, &done, nullptr)
                    : ReadFile(file, &exchange, sizeof exchange, &done, nullptr);
    CloseHandle(file);
    return ok && done == sizeof exchange;
}

// Checks the eight bytes at offset 3 of sector 0 for NTFS padded with spaces. When the open fails
// it returns at once, leaving CreateFileW's error for the release checks below to read.
bool DeviceReadsNtfs(const std::u16string& device) {
    HANDLE raw = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return false;
    }
    char sector[512] = {};
    DWORD done = 0;
    bool ok = ReadFile(raw, sector, 512, &done, nullptr) && done == 512 &&
              memcmp(sector + 3, "NTFS    ", 8) == 0;
    CloseHandle(raw);
    return ok;
}

// argv[0]: the helper program.
KV_TEST_CHILD(helper_round_trip) {
    WCHAR data[MAX_PATH] = {};
    CHILD_CHECK(
        SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data) == 0);
    std::u16string folder = std::u16string(data) + u"\\Korvane";
    // The result is not checked, so a folder left by an earlier run does not fail the child.
    CreateDirectoryW(folder.c_str(), nullptr);
    std::u16string path = folder + u"\\" + KV_SNAP_DATA_FILE_NAME;
    // make_unique value-initializes the struct, so every field not set below starts as zero.
    auto exchange = std::make_unique<SnapDataFile>();
    exchange->VolumeCount = 2;
    // Three WCHARs copy the two letters and their terminator.
    memcpy(exchange->Volumes[0].RequestedVolume, u"C:", 3 * sizeof(WCHAR));
    memcpy(exchange->Volumes[1].RequestedVolume, u"D:", 3 * sizeof(WCHAR));
    CHILD_CHECK(TransferExchange(path, *exchange, true));
    // The event is auto-reset and starts unsignaled, and it is created before the helper is
    // launched.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, KV_SNAP_EVENT_NAME);
    CHILD_CHECK(event != nullptr);

    std::u16string commandLine = u"\"" + kv::ToUtf16(argv[0]) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CHILD_CHECK(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    // Because the event is auto-reset, this wait consumes the helper's signal, so the SetEvent
    // further down is a fresh signal for the helper.
    CHILD_CHECK(WaitForSingleObject(event, 60000) == WAIT_OBJECT_0);
    CHILD_CHECK(TransferExchange(path, *exchange, false));
    CHILD_CHECK(exchange->Result == 0 && exchange->HResult == 0 && exchange->SnapCount == 2);
    CHILD_CHECK(KvWcsCmp(exchange->Volumes[0].VolumeName, u"C:\\") == 0);
    CHILD_CHECK(KvWcsCmp(exchange->Volumes[1].VolumeName, u"D:\\") == 0);
    std::u16string device = exchange->Volumes[0].DevicePath;
    std::u16string second = exchange->Volumes[1].DevicePath;
    // rfind from position 0 works as a starts-with test.
    CHILD_CHECK(device.rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0) == 0);
    CHILD_CHECK(device != second);
    CHILD_CHECK(DeviceReadsNtfs(device) && DeviceReadsNtfs(second));

    CHILD_CHECK(SetEvent(event));
    CHILD_CHECK(WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0);
    DWORD exitCode = 1;
    CHILD_CHECK(GetExitCodeProcess(process.hProcess, &exitCode) && exitCode == 0);
    // Once the helper has exited, opening either device fails with ERROR_FILE_NOT_FOUND, which
    // shows the set was released.
    CHILD_CHECK(!DeviceReadsNtfs(device) && GetLastError() == ERROR_FILE_NOT_FOUND);
    CHILD_CHECK(!DeviceReadsNtfs(second) && GetLastError() == ERROR_FILE_NOT_FOUND);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(event);
    return 0;
}

TEST(HelperStandInTest, TheHelperCommitsHoldsAndReleasesASetOfTwoVolumesThroughTheHost) {
    testing::StorageMachine machine(2);
    ASSERT_TRUE(machine.Start());
    // A two-volume machine, so both C: and D: exist. KV_GLIMR_HELPER arrives in the child as
    // argv[0].
    EXPECT_EQ(machine.Run("LocalSystem", "helper_round_trip", {KV_GLIMR_HELPER}), 0);
}

}  // namespace
}  // namespace kv::storage
