/*
 * Checks VolumeNameRequests against a disk image with two type-7 partitions, which become C: and
 * D:. It covers drive strings, the drive bitmask, drive type, mount-point and GUID volume names,
 * and DOS device definitions. The sink keeps only the latest answer, and call returns its status.
 * The client connected with uid 0 may define a DOS device; the one with uid 1000 is refused.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <kv/winsim_volume_protocol.h>
#include <win32/file.h>
#include <winsim_machine/volume_name_requests.h>

#include "machine_folder.h"

namespace kv::machine {
namespace {

TEST(VolumeNameRequestsTest, DriveLettersVolumeNamesAndDosNamesOverTheWire) {
    testing::TempFolder folder;
    ASSERT_EQ(
        testing::MakeDosDiskImage(folder, {"start=2048, size=4096, type=7", "start=6144, type=7"}),
        0);
    DiskSet disks;
    ASSERT_EQ(testing::LoadDisks(folder, disks), ERROR_SUCCESS);
    std::pair<uint32_t, std::vector<uint8_t>> last;
    VolumeNameRequests requests(&disks, [&last](uint64_t, uint32_t, uint32_t, uint32_t status,
                                                std::vector<uint8_t> payload) {
        last = {status, std::move(payload)};
    });
    requests.Connect(1, 0, 10);
    requests.Connect(2, 1000, 11);
    auto call = [&](uint64_t client, uint32_t kind, wire::WireWriter& w) {
        requests.Handle(client, kind, 1, w.Bytes());
        return last.first;
    };

    wire::WireWriter none;
    ASSERT_EQ(call(2, KV_WS_VOL_DRIVE_STRINGS, none), ERROR_SUCCESS);
    // The list ends with two NULs. Giving the length 9 keeps the embedded NULs in the expected
    // string.
    EXPECT_EQ(wire::WireReader(last.second).Str(), std::u16string(u"C:\\\0D:\\\0\0", 9));
    ASSERT_EQ(call(2, KV_WS_VOL_LOGICAL_DRIVES, none), ERROR_SUCCESS);
    // 0xC sets bits 2 and 3, which are C and D.
    EXPECT_EQ(wire::WireReader(last.second).U32(), 0xCu);
    wire::WireWriter type;
    // A lowercase drive letter is accepted.
    type.Str(u"d:\\");
    ASSERT_EQ(call(2, KV_WS_VOL_DRIVE_TYPE, type), ERROR_SUCCESS);
    EXPECT_EQ(wire::WireReader(last.second).U32(), DRIVE_FIXED);
    wire::WireWriter mount;
    mount.Str(u"C:\\");
    ASSERT_EQ(call(2, KV_WS_VOL_NAME_FOR_MOUNT_POINT, mount), ERROR_SUCCESS);
    std::u16string volume = wire::WireReader(last.second).Str();
    EXPECT_EQ(volume, disks.VolumeByLetter(u'C')->GuidPath());
    wire::WireWriter names;
    names.Str(volume);
    ASSERT_EQ(call(2, KV_WS_VOL_PATH_NAMES, names), ERROR_SUCCESS);
    wire::WireReader roots(last.second);
    ASSERT_EQ(roots.U32(), 1u);
    EXPECT_EQ(roots.Str(), u"C:\\");
    ASSERT_EQ(call(2, KV_WS_VOL_LIST, none), ERROR_SUCCESS);
    EXPECT_EQ(wire::WireReader(last.second).U32(), 2u);
    wire::WireWriter path;
    path.Str(u"E:\\x");
    // No volume has the letter E, so the lookup fails with file-not-found.
    EXPECT_EQ(call(2, KV_WS_VOL_PATH_NAME, path), ERROR_FILE_NOT_FOUND);

    wire::WireWriter define;
    define.U32(DDD_RAW_TARGET_PATH);
    define.Str(u"S:");
    define.Str(u"\\Device\\HarddiskVolume2");
    EXPECT_EQ(call(2, KV_WS_VOL_DEFINE_DOS_DEVICE, define), ERROR_ACCESS_DENIED);
    EXPECT_EQ(call(1, KV_WS_VOL_DEFINE_DOS_DEVICE, define), ERROR_SUCCESS);
    wire::WireWriter query;
    query.Str(u"s:");
    // The lowercase query finds the uppercase S: just defined by client 1.
    ASSERT_EQ(call(2, KV_WS_VOL_QUERY_DOS_DEVICE, query), ERROR_SUCCESS);
    EXPECT_EQ(wire::WireReader(last.second).Str(), u"\\Device\\HarddiskVolume2");
    wire::WireWriter truncated;
    // A lone U32 with no name strings makes the read fail.
    truncated.U32(5);
    EXPECT_EQ(call(1, KV_WS_VOL_DEFINE_DOS_DEVICE, truncated), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kv::machine
