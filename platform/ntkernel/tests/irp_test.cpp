// IRPs through a device stack: METHOD_BUFFERED copy rules, completion routines
// bottom up (synchronous and pending), and double completion.
#include <ntkernel/fake_volume.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A device that answers one METHOD_BUFFERED code by filling the whole system
// buffer with 0xEE and reporting a chosen Information and status.
struct EchoPlan {
    // The Information value to report on completion; the cases set it below, at and above the
    // buffer lengths.
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The input bytes as the device found them in the system buffer, saved before the 0xEE fill
    // overwrites them.
    std::vector<UCHAR> inputSeen;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    // False when the caller passed no buffers, as NoBuffersMeansNoSystemBuffer expects.
    bool hadSystemBuffer = false;
};
// A global, so the plain dispatch function can reach it; the test resets it before each call.
EchoPlan echoPlan;

NTSTATUS EchoDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    echoPlan.inputLength = in;
    echoPlan.outputLength = out;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    echoPlan.hadSystemBuffer = buffer != nullptr;
    if (buffer != nullptr) {
        // The input is saved before the fill because METHOD_BUFFERED uses a single buffer for both
        // input and output.
        echoPlan.inputSeen.assign(buffer, buffer + in);
        // Fills max(in, out) bytes, for example 64 when in is 64 and out is 32, so any copy back
        // beyond the allowed count shows up as 0xEE in the caller's guard bytes.
        std::memset(buffer, 0xEE, in > out ? in : out);
    }
    irp->IoStatus.Status = echoPlan.status;
    irp->IoStatus.Information = echoPlan.information;
    // Completes synchronously and returns the same status it stored, so the caller's result is
    // echoPlan.status.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return echoPlan.status;
}

class EchoDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // The dispatch entry is set before the device is created, so requests to the device reach
        // EchoDispatch.
        KvHostCreateDriverObject(u"\\Driver\\Echo", &driver_);
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDispatch;
        ASSERT_EQ(STATUS_SUCCESS,
                  IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_));
        // Resets the shared plan so that values left by an earlier test cannot leak into this one.
        echoPlan = EchoPlan{};
    }
    void TearDown() override { KvHostUnloadDriver(driver_); }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

constexpr ULONG kBufferedCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

}  // namespace

// One system buffer of max(in, out): the input is copied in, Information bytes go
// back, never more than the output length, and nothing goes back on an error.
TEST_F(EchoDevice, MethodBufferedCopyRules) {
    // expectCopied is min(information, out) for non-errors and 0 for errors; for example, in 64,
    // out 32 and information 64 give 32.
    struct Case {
        ULONG in, out;
        ULONG_PTR information;
        NTSTATUS status;
        ULONG expectCopied;
    } cases[] = {
        {16, 32, 32, STATUS_SUCCESS, 32},         {16, 32, 8, STATUS_SUCCESS, 8},
        {64, 32, 64, STATUS_SUCCESS, 32},          // Information above the output length
        {16, 32, 100, STATUS_SUCCESS, 32},         // and above the system buffer
        {16, 32, 32, STATUS_UNSUCCESSFUL, 0},      // an error copies nothing
        {16, 32, 32, STATUS_BUFFER_OVERFLOW, 32},  // a warning still copies
        {16, 0, 16, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << "/" << c.out << " info " << c.information);
        echoPlan = EchoPlan{};
        echoPlan.information = c.information;
        echoPlan.status = c.status;
        std::vector<UCHAR> input(c.in);
        for (ULONG i = 0; i < c.in; ++i)
            input[i] = static_cast<UCHAR>(i + 1);
        std::vector<UCHAR> output(c.out + 8, 0x11);  // 8 guard bytes past the end
        // 99 is a sentinel that the call must overwrite.
        ULONG returned = 99;
        NTSTATUS status = KvHostDeviceIoControl(device_, kBufferedCode, input.data(), c.in,
                                                output.data(), c.out, &returned);
        EXPECT_EQ(c.status, status);
        // The device must see exactly the caller's bytes 1, 2, 3 and so on, which proves the input
        // was copied into the system buffer.
        EXPECT_EQ(input, echoPlan.inputSeen);
        EXPECT_EQ(c.in, echoPlan.inputLength);
        EXPECT_EQ(c.out, echoPlan.outputLength);
        for (ULONG i = 0; i < c.out + 8; ++i)
            ASSERT_EQ(i < c.expectCopied ? 0xEE : 0x11, output[i]) << "byte " << i;
        // returned is 0 on an error and otherwise the number of bytes copied;
        // STATUS_BUFFER_OVERFLOW is a warning rather than an error, so it still reports 32.
        EXPECT_EQ(NT_ERROR(c.status) ? 0u : c.expectCopied, returned);
    }
}

TEST_F(EchoDevice, NoBuffersMeansNoSystemBuffer) {
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostDeviceIoControl(device_, kBufferedCode, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(echoPlan.hadSystemBuffer);
}

namespace {

// A filter that records the order in which completion routines run.
std::vector<int> completionOrder;
// Extension of each order filter: the device it forwards to, the id to record on completion, and
// the filter itself so the completion routine can check which device it runs for.
struct OrderExtension {
    PDEVICE_OBJECT lower;
    int id;
    PDEVICE_OBJECT self;
};

// Runs once per filter as the IRP completes; re-marking the IRP pending when PendingReturned is
// set carries the pending state up the stack in the async case.
NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* extension = static_cast<OrderExtension*>(context);
    EXPECT_EQ(extension->self, device);
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    completionOrder.push_back(extension->id);
    return STATUS_SUCCESS;
}

NTSTATUS OrderDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<OrderExtension*>(device->DeviceExtension);
    // The current stack location is copied down so the lower device sees the same request, and the
    // completion routine is then set on that next location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values run the routine on success, on error and on cancel.
    IoSetCompletionRoutine(irp, RecordCompletion, extension, TRUE, TRUE, TRUE);
    return IoCallDriver(extension->lower, irp);
}

PDEVICE_OBJECT AttachOrderFilter(PDRIVER_OBJECT driver, PDEVICE_OBJECT below, int id) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, sizeof(OrderExtension), nullptr,
                                             FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
    auto* extension = static_cast<OrderExtension*>(device->DeviceExtension);
    // IoAttachDeviceToDeviceStack attaches to the top of the stack that holds below, so the second
    // filter lands on the first filter, not on the volume.
    extension->lower = IoAttachDeviceToDeviceStack(device, below);
    extension->id = id;
    extension->self = device;
    // Clearing DO_DEVICE_INITIALIZING marks the new filter as ready for requests.
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

}  // namespace

// The parameter switches the fake volume between synchronous and pending completion.
class StackOrder : public ::testing::TestWithParam<bool> {};

TEST_P(StackOrder, CompletionRoutinesRunBottomUpAndDataArrives) {
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(1 << 20, &volume));
    KvFakeVolumeSetAsync(volume, GetParam());
    PDRIVER_OBJECT driver = nullptr;
    KvHostCreateDriverObject(u"\\Driver\\Order", &driver);
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = OrderDispatch;
    PDEVICE_OBJECT lowerFilter = AttachOrderFilter(driver, volume, 1);
    PDEVICE_OBJECT upperFilter = AttachOrderFilter(driver, volume, 2);
    // The volume and two filters make a stack size of 3.
    EXPECT_EQ(3, upperFilter->StackSize);
    EXPECT_EQ(upperFilter, IoGetAttachedDevice(volume));

    completionOrder.clear();
    std::vector<UCHAR> data(4096, 0x5A);
    ULONG moved = 0;
    // The write is addressed to the volume, yet both filters record a completion, so the request
    // enters at the top of the attached stack.
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostReadWrite(volume, IRP_MJ_WRITE, data.data(), 4096, 8192, &moved));
    EXPECT_EQ(4096u, moved);
    // Completion runs bottom up: the lower filter's routine (1) runs before the upper filter's
    // (2).
    EXPECT_EQ((std::vector<int>{1, 2}), completionOrder);
    // Offset 8192 holds the 0x5A data while the byte just before it is untouched, so the offset
    // was honoured.
    EXPECT_EQ(0x5A, KvFakeVolumeData(volume)[8192]);
    EXPECT_EQ(0, KvFakeVolumeData(volume)[8191]);

    std::vector<UCHAR> back(4096);
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostReadWrite(volume, IRP_MJ_READ, back.data(), 4096, 8192, &moved));
    EXPECT_EQ(data, back);

    // IoDetachDevice takes the lower device: the first call removes the upper filter from the
    // lower one, and the second removes the lower filter from the volume.
    IoDetachDevice(lowerFilter);
    IoDetachDevice(volume);
    KvHostUnloadDriver(driver);
    KvFakeVolumeDelete(volume);
}
INSTANTIATE_TEST_SUITE_P(SyncAndPending, StackOrder, ::testing::Bool());

TEST(FakeVolume, AnswersDiskQueriesAndInjectedFailures) {
    PDEVICE_OBJECT volume = nullptr;
    // 196,608 + 512 = 197,120 bytes, not a whole multiple of 64 KiB, and both size queries must
    // report exactly that number.
    ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(3 * 65536 + 512, &volume));
    GET_LENGTH_INFORMATION length{};
    ULONG returned = 0;
    EXPECT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                                    &length, sizeof length, &returned));
    EXPECT_EQ(3 * 65536 + 512, length.Length.QuadPart);
    // 8 is the size of the single 64-bit length in GET_LENGTH_INFORMATION.
    EXPECT_EQ(8u, returned);
    PARTITION_INFORMATION partition{};
    EXPECT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr,
                                                    0, &partition, sizeof partition, &returned));
    EXPECT_EQ(3 * 65536 + 512, partition.PartitionLength.QuadPart);
    // The injected status replaces the answer for this one code only.
    KvFakeVolumeSetIoctlStatus(volume, IOCTL_DISK_GET_LENGTH_INFO, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO,
                                                          nullptr, 0, &length, 8, &returned));
    // Only reads of the 512 bytes at offset 4096 fail; the read at 4608 and the write to 4096
    // still succeed.
    KvFakeVolumeFailRange(volume, IRP_MJ_READ, 4096, 512, STATUS_DEVICE_DATA_ERROR);
    UCHAR sector[512];
    EXPECT_EQ(STATUS_DEVICE_DATA_ERROR,
              KvHostReadWrite(volume, IRP_MJ_READ, sector, 512, 4096, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KvHostReadWrite(volume, IRP_MJ_READ, sector, 512, 4608, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KvHostReadWrite(volume, IRP_MJ_WRITE, sector, 512, 4096, nullptr));
    // The failed query still counts, making 2 length queries, and the failed read plus the good
    // read make 2 reads.
    EXPECT_EQ(2u, KvFakeVolumeIoctlCount(volume, IOCTL_DISK_GET_LENGTH_INFO));
    EXPECT_EQ(2u, KvFakeVolumeRequestCount(volume, IRP_MJ_READ));
    KvFakeVolumeDelete(volume);
}

namespace {

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void CompleteTwice() {
    PDRIVER_OBJECT driver = nullptr;
    KvHostCreateDriverObject(u"\\Driver\\Twice", &driver);
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = CompleteAtOnce;
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // A stack size of 1 is enough for the single device.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoCallDriver(device, irp);
    // CompleteAtOnce has already completed this IRP, so this second completion is what triggers
    // the bugcheck.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

TEST(IrpDeathTest, CompletingTwiceIsABugcheck) {
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CompleteTwice(), "bugcheck 0x00000044 MULTIPLE_IRP_COMPLETE_REQUESTS");
}
