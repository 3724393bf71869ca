/*
 * Builds volume device stacks over a partitioned disk image and attaches a pass-through lower
 * filter to the stack of volume C. It then checks that requests go through the filter and reach
 * the image. The filter records the write count, the requestor uid, the last write offset and each
 * device-control code in the global seen, which each test resets after attaching. The first test
 * sends requests to the stack directly through the KvHost calls. The second sends open, write and
 * ioctl requests through DeviceRequests with a StackRoute, and shows that the caller's uid reaches
 * the filter.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <ntkernel/ntddk.h>
#include <string.h>
#include <kv/winsim_protocol.h>
#include <win32/file.h>
#include <winsim_machine/volume_stack.h>

#include <fstream>
#include <vector>

#include "device_open_request.h"
#include "machine_folder.h"

namespace kv::machine {
namespace {

// A lower filter that passes everything down and notes what it saw.
struct Seen {
    ULONG writes = 0;
    // Starts at a value no test client uses, so only a real write overwrites it.
    ULONG writerUid = 0xFFFF;
    ULONGLONG lastWriteOffset = 0;
    std::vector<ULONG> controls;
};
// Global because the dispatch routines get no context pointer of their own.
Seen seen;

// The device extension holds the device returned by the attach, which is the one below the filter.
struct FilterExtension {
    PDEVICE_OBJECT lower;
};

// Records the request and then forwards it unchanged. Skipping the stack location hands the lower
// driver the same parameters, and the lower driver's status is returned as is.
NTSTATUS FilterPass(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        ++seen.writes;
        seen.writerUid = irp->RequestorUid;
        seen.lastWriteOffset = static_cast<ULONGLONG>(stack->Parameters.Write.ByteOffset.QuadPart);
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        seen.controls.push_back(stack->Parameters.DeviceIoControl.IoControlCode);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_DISK, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* extension = static_cast<FilterExtension*>(device->DeviceExtension);
    extension->lower = IoAttachDeviceToDeviceStack(device, physical);
    // Takes the lower device's buffering flags so requests reach it in the form it expects.
    // Clearing DO_DEVICE_INITIALIZING lets requests reach the new device.
    device->Flags |= extension->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function goes to FilterPass, so the filter completes nothing itself.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = FilterPass;
    }
    driver->DriverExtension->AddDevice = FilterAddDevice;
    return STATUS_SUCCESS;
}

TEST(VolumeStackTest, AFilterOnTheVolumeSeesEveryWriteAndTheQueriesReachTheImage) {
    testing::TempFolder folder;
    ASSERT_EQ(
        testing::MakeDosDiskImage(folder, {"start=2048, size=4096, type=7", "start=6144, type=7"}),
        0);
    DiskSet disks;
    ASSERT_EQ(testing::LoadDisks(folder, disks), ERROR_SUCCESS);
    VolumeStackDevices stacks;
    ASSERT_EQ(stacks.Create(disks), STATUS_SUCCESS);
    ASSERT_EQ(stacks.Count(), 2u);
    PDEVICE_OBJECT c = stacks.DeviceOf(disks.VolumeByLetter(u'C'));
    ASSERT_NE(c, nullptr);

    PDRIVER_OBJECT filter = nullptr;
    ASSERT_EQ(KvHostStartDriver(FilterEntry, u"\\Driver\\TestLower", &filter), STATUS_SUCCESS);
    // The checks below expect requests addressed to c to pass through this filter.
    ASSERT_EQ(KvHostAddDevice(filter, c), STATUS_SUCCESS);
    // Reset after the attach, so only this test's requests are counted.
    seen = Seen{};

    std::vector<uint8_t> data(4096, 0xA7);
    ULONG transferred = 0;
    ASSERT_EQ(KvHostReadWrite(c, IRP_MJ_WRITE, data.data(), 4096, 8192, &transferred),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 4096u);
    EXPECT_EQ(seen.writes, 1u);
    EXPECT_EQ(seen.lastWriteOffset, 8192u);
    // The write landed in the partition's window of the image.
    std::ifstream file(testing::DiskImagePath(folder), std::ios::binary);
    // The partition starts at sector 2048 with 512-byte sectors, so volume offset 8192 is image
    // byte 1048576 + 8192 = 1056768.
    file.seekg(2048 * 512 + 8192);
    std::vector<char> back(4096);
    file.read(back.data(), 4096);
    EXPECT_EQ(memcmp(back.data(), data.data(), 4096), 0);

    GET_LENGTH_INFORMATION length{};
    ULONG returned = 0;
    ASSERT_EQ(KvHostDeviceIoControl(c, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                    sizeof length, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof length);
    // The partition size is 4096 sectors × 512 = 2097152 bytes.
    EXPECT_EQ(length.Length.QuadPart, 4096 * 512);
    ASSERT_EQ(KvHostDeviceIoControl(c, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, nullptr, 0, nullptr, 0,
                                    &returned),
              STATUS_SUCCESS);
    // Both controls passed through the filter in order, including the one sent with no buffers.
    EXPECT_EQ(seen.controls, (std::vector<ULONG>{IOCTL_DISK_GET_LENGTH_INFO,
                                                 IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES}));
    // A 4-byte output buffer is smaller than GET_LENGTH_INFORMATION.
    EXPECT_EQ(
        KvHostDeviceIoControl(c, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 4, &returned),
        STATUS_BUFFER_TOO_SMALL);
    // A read past the volume's end fails; the shutdown request reaches the volume.
    EXPECT_EQ(KvHostReadWrite(c, IRP_MJ_READ, data.data(), 4096, 4096 * 512, &transferred),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KvHostSendSimpleRequest(c, IRP_MJ_SHUTDOWN, 0), STATUS_SUCCESS);
    KvHostUnloadDriver(filter);
}

}  // namespace
}  // namespace kv::machine

namespace kv::machine {
namespace {

TEST(VolumeStackTest, UserRequestsForAVolumeRunThroughItsStackForTheCallersAccount) {
    testing::TempFolder folder;
    // With no size given, the single partition runs from sector 2048 to the end of the image.
    ASSERT_EQ(testing::MakeDosDiskImage(folder, {"start=2048, type=7"}), 0);
    DiskSet disks;
    ASSERT_EQ(testing::LoadDisks(folder, disks), ERROR_SUCCESS);
    VolumeStackDevices stacks;
    ASSERT_EQ(stacks.Create(disks), STATUS_SUCCESS);
    PDRIVER_OBJECT filter = nullptr;
    ASSERT_EQ(KvHostStartDriver(FilterEntry, u"\\Driver\\TestLower", &filter), STATUS_SUCCESS);
    ASSERT_EQ(KvHostAddDevice(filter, stacks.DeviceOf(disks.VolumeByLetter(u'C'))), STATUS_SUCCESS);
    seen = Seen{};

    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> answers;
    AccountPolicy policy;
    // uid 500 counts as administrator. The client connected with uid 500 opens the raw volume
    // read-write below.
    policy.isAdministrator = [](uid_t uid) { return uid == 0 || uid == 500; };
    DeviceRequests requests(
        &disks, policy,
        [&answers](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t> payload) {
            answers.emplace_back(status, std::move(payload));
        },
        StackRoute(&stacks, policy));
    requests.Connect(1, 500, 42);
    wire::WireWriter open = testing::DeviceOpenRequest(GENERIC_READ | GENERIC_WRITE, u"\\\\.\\C:");
    requests.Handle(1, KV_WS_FILE_OPEN, 1, open.Bytes());
    ASSERT_EQ(answers.back().first, 0u);
    // The open answers with the handle as the payload's first U32.
    uint32_t handle = wire::WireReader(answers.back().second).U32();
    wire::WireWriter write;
    write.U32(handle);
    std::vector<uint8_t> data(512, 0x11);
    write.Blob(data);
    requests.Handle(1, KV_WS_FILE_WRITE, 2, write.Bytes());
    ASSERT_EQ(answers.back().first, 0u);
    EXPECT_EQ(seen.writes, 1u);
    // The requestor uid on the write IRP is the connected caller's uid, 500.
    EXPECT_EQ(seen.writerUid, 500u);
    wire::WireWriter length;
    length.U32(handle);
    length.U32(IOCTL_DISK_GET_LENGTH_INFO);
    length.U32(sizeof(GET_LENGTH_INFORMATION));
    length.Blob(nullptr, 0);
    requests.Handle(1, KV_WS_FILE_IOCTL, 3, length.Bytes());
    ASSERT_EQ(answers.back().first, 0u);
    wire::WireReader r(answers.back().second);
    // The answer holds the returned byte count, then the output blob.
    EXPECT_EQ(r.U32(), sizeof(GET_LENGTH_INFORMATION));
    std::vector<uint8_t> out = r.Blob();
    GET_LENGTH_INFORMATION info;
    memcpy(&info, out.data(), sizeof info);
    // The image is 8 MiB and the partition starts at 1 MiB, so its length is 7340032 bytes.
    EXPECT_EQ(info.Length.QuadPart, static_cast<LONGLONG>(8 * 1024 * 1024 - 2048 * 512));
    EXPECT_EQ(seen.controls, std::vector<ULONG>{IOCTL_DISK_GET_LENGTH_INFO});
    KvHostUnloadDriver(filter);
}

}  // namespace
}  // namespace kv::machine
