// The lower volume filter kvLower, loaded as the host loads it, on the bottom
// device of a volume of a real disk image: its map is sized from the volume's
// length query and marks the block a user-mode request wrote.
#include <gtest/gtest.h>
#include <kv/filter_ioctl.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <string.h>
#include <win32/file.h>
#include <winsim_machine/volume_stack.h>

#include <vector>

#include "device_open_request.h"
#include "machine_folder.h"

namespace kv::machine {
namespace {

TEST(KvLowerOnAVolumeTest, TheFilterSizesItsMapFromTheVolumeAndMarksAUserWrite) {
    testing::TempFolder folder;
    ASSERT_EQ(testing::MakeDosDiskImage(folder, {"start=2048, size=8192, type=7"}), 0);
    DiskSet disks;
    ASSERT_EQ(testing::LoadDisks(folder, disks), ERROR_SUCCESS);
    VolumeStackDevices stacks;
    ASSERT_EQ(stacks.Create(disks), STATUS_SUCCESS);
    PDEVICE_OBJECT volume = stacks.DeviceOf(disks.VolumeByLetter(u'C'));
    ASSERT_NE(volume, nullptr);
    PDRIVER_OBJECT lower = nullptr;
    ASSERT_EQ(KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &lower), STATUS_SUCCESS);
    ASSERT_EQ(KvHostAddDevice(lower, volume), STATUS_SUCCESS);

    // The mount's length query makes the map.
    GET_LENGTH_INFORMATION length{};
    ASSERT_EQ(KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                    sizeof length, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(length.Length.QuadPart, 8192 * 512);

    // A write by a program, through the socket's device requests and the stack.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> answers;
    DeviceRequests requests(
        &disks, AccountPolicy{},
        [&answers](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t> payload) {
            answers.emplace_back(status, std::move(payload));
        },
        StackRoute(&stacks, AccountPolicy{}));
    requests.Connect(1, 0, 99);
    wire::WireWriter open = testing::DeviceOpenRequest(GENERIC_READ | GENERIC_WRITE, u"\\\\.\\C:");
    requests.Handle(1, KV_WS_FILE_OPEN, 1, open.Bytes());
    ASSERT_EQ(answers.back().first, 0u);
    uint32_t handle = wire::WireReader(answers.back().second).U32();
    wire::WireWriter seek;
    seek.U32(handle);
    seek.I64(65536);
    seek.U32(FILE_BEGIN);
    requests.Handle(1, KV_WS_FILE_SEEK, 2, seek.Bytes());
    wire::WireWriter write;
    write.U32(handle);
    write.Blob(std::vector<uint8_t>(512, 0x77));
    requests.Handle(1, KV_WS_FILE_WRITE, 3, write.Bytes());
    ASSERT_EQ(answers.back().first, 0u);

    std::vector<UCHAR> input(ZQFLTR_IO_BUFFER_SIZE), output(ZQFLTR_IO_BUFFER_SIZE);
    ASSERT_EQ(
        KvHostDeviceIoControl(volume, ZQFLTR_IOCTL_SNAPFORWARD, input.data(), ZQFLTR_IO_BUFFER_SIZE,
                              output.data(), ZQFLTR_IO_BUFFER_SIZE, nullptr),
        STATUS_SUCCESS);
    ASSERT_EQ(
        KvHostDeviceIoControl(volume, ZQFLTR_IOCTL_MAPGET, input.data(), ZQFLTR_IO_BUFFER_SIZE,
                              output.data(), ZQFLTR_IO_BUFFER_SIZE, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(output[8], 0x02);  // block 1 (64 KB blocks) and no other
    EXPECT_EQ(output[9], 0x00);

    EXPECT_EQ(KvHostSendSimpleRequest(volume, IRP_MJ_SHUTDOWN, 0), STATUS_SUCCESS);
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    KvHostUnloadDriver(lower);
}

}  // namespace
}  // namespace kv::machine
