// The Filter Manager above a volume's file system: instances per volume, pre
// and post callbacks, routing of user control codes, requestor checks.
#include <ntkernel/fake_volume.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One call to Pre: the major function, the control code read from the DeviceIoControl parameters,
// and whether KvFltRequestorIsPrivileged judged the requestor privileged.
struct Seen {
    UCHAR major;
    ULONG code;
    bool privileged;
};
// The callbacks receive no test object, so they record into these globals, and SetUp clears them
// before each test.
std::vector<Seen> preSeen;
std::vector<NTSTATUS> postStatuses;
std::vector<std::string> events;
// Set by FltRegisterFilter in SetUp and compared with objects->Filter in Pre; a test that
// unregisters the filter itself sets this to null so TearDown does not unregister it again.
PFLT_FILTER testFilter = nullptr;
// When true, Pre ends the request itself with access denied, so it never reaches the volume.
bool completeInPre = false;

FLT_PREOP_CALLBACK_STATUS Pre(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID*) {
    EXPECT_EQ(testFilter, objects->Filter);
    // Both registered majors are read through the DeviceIoControl parameters; the test expects
    // FSCTL_MOVE_FILE to show up there for file system control as well.
    preSeen.push_back({data->Iopb->MajorFunction,
                       data->Iopb->Parameters.DeviceIoControl.Common.IoControlCode,
                       KvFltRequestorIsPrivileged(data) != FALSE});
    if (completeInPre) {
        data->IoStatus.Status = STATUS_ACCESS_DENIED;
        data->IoStatus.Information = 0;
        return FLT_PREOP_COMPLETE;
    }
    // Asking for the post callback makes Post record the final status of every request that passed
    // Pre.
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS Post(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID,
                                FLT_POST_OPERATION_FLAGS) {
    postStatuses.push_back(data->IoStatus.Status);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

NTSTATUS Setup(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE type,
               FLT_FILESYSTEM_TYPE fsType) {
    events.push_back("setup " + std::to_string(type) + " " + std::to_string(fsType));
    // Refusing the network file system type leaves that volume with no instance, so its requests
    // bypass Pre and Post.
    if (type == FILE_DEVICE_NETWORK_FILE_SYSTEM)
        return STATUS_FLT_DO_NOT_ATTACH;
    return STATUS_SUCCESS;
}

void TeardownStart(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
    events.push_back("teardown start " + std::to_string(reason));
}

void TeardownComplete(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
    events.push_back("teardown complete " + std::to_string(reason));
}

// Pre and Post are registered for device control and file system control only; the END entry
// terminates the table.
const FLT_OPERATION_REGISTRATION operations[] = {
    {IRP_MJ_DEVICE_CONTROL, 0, Pre, Post, nullptr},
    {IRP_MJ_FILE_SYSTEM_CONTROL, 0, Pre, Post, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

// Setup fills the instance setup slot and the two teardown callbacks fill the teardown start and
// complete slots; every other slot is null.
const FLT_REGISTRATION registration = {sizeof(FLT_REGISTRATION),
                                       FLT_REGISTRATION_VERSION_0200,
                                       0,
                                       nullptr,
                                       operations,
                                       nullptr,
                                       Setup,
                                       nullptr,
                                       TeardownStart,
                                       TeardownComplete,
                                       nullptr,
                                       nullptr,
                                       nullptr};

// Does nothing; its only purpose is to give FltRegisterFilter a driver object.
NTSTATUS EmptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

// Each test runs twice, once with KvFakeVolumeSetAsync off and once with it on.
class FilterManager : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        preSeen.clear();
        postStatuses.clear();
        events.clear();
        completeInPre = false;
        // The fake volume plays the file system below the filter, and 1 << 20 is its size in
        // bytes.
        ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(1 << 20, &fileSystem_));
        KvFakeVolumeSetAsync(fileSystem_, GetParam());
        KvHostStartDriver(EmptyEntry, u"TestFilter", &driver_);
        ASSERT_EQ(STATUS_SUCCESS, FltRegisterFilter(driver_, &registration, &testFilter));
    }
    void TearDown() override {
        // Tests switch the thread to a user or administrator account, so this resets it to local
        // system before the next test.
        KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
        // The pointer is null when the test already unregistered the filter.
        if (testFilter != nullptr)
            FltUnregisterFilter(testFilter);
        if (volume_ != nullptr)
            KvFltDetachVolume(volume_);
        KvHostUnloadDriver(driver_);
        KvFakeVolumeDelete(fileSystem_);
    }
    void Attach(DEVICE_TYPE type, FLT_FILESYSTEM_TYPE fsType) {
        // Every attach uses the same volume name; only the device type and file system type vary,
        // and Setup receives those two.
        KV_FLT_VOLUME_INFO info{u"\\Device\\HarddiskVolume1", type, fsType};
        ASSERT_EQ(STATUS_SUCCESS, KvFltAttachVolume(fileSystem_, &info, &volume_, nullptr));
    }
    PDEVICE_OBJECT fileSystem_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PFLT_VOLUME volume_ = nullptr;
};

// This custom code has device type FILE_DEVICE_UNKNOWN and arrives as IRP_MJ_DEVICE_CONTROL,
// whereas FSCTL_MOVE_FILE arrives as file system control.
constexpr ULONG kDeviceCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x924, METHOD_BUFFERED, FILE_ANY_ACCESS);

}  // namespace

TEST_P(FilterManager, ControlCodesPassTheCallbacksAndGoDownTheStack) {
    Attach(FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS);
    // Starting after the attach sets up an instance on the already attached volume, so Setup runs
    // once with the disk file system type and NTFS, which print as 8 and 2.
    ASSERT_EQ(STATUS_SUCCESS, FltStartFiltering(testFilter));
    EXPECT_EQ(1u, KvFltInstanceCount(volume_));
    EXPECT_EQ((std::vector<std::string>{"setup 8 2"}), events);

    UCHAR buffer[64] = {};
    // A user account with id 1000 sends the move-file request and is not privileged; the
    // administrator that sends the second request is.
    KvHostSetThreadAccount(KvRequestorUser, 1000);
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostDeviceIoControl(fileSystem_, FSCTL_MOVE_FILE, buffer, 32, nullptr, 0, nullptr));
    KvHostSetThreadAccount(KvRequestorAdministrator, 0);
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostDeviceIoControl(fileSystem_, kDeviceCode, buffer, 64, buffer, 64, nullptr));
    ASSERT_EQ(2u, preSeen.size());
    EXPECT_EQ(IRP_MJ_FILE_SYSTEM_CONTROL, preSeen[0].major);  // device type 9
    EXPECT_EQ(static_cast<ULONG>(FSCTL_MOVE_FILE), preSeen[0].code);
    EXPECT_FALSE(preSeen[0].privileged);
    EXPECT_EQ(IRP_MJ_DEVICE_CONTROL, preSeen[1].major);
    EXPECT_EQ(kDeviceCode, preSeen[1].code);
    EXPECT_TRUE(preSeen[1].privileged);
    // Both requests reached Post with success and reached the volume once each: the custom code is
    // counted as an ioctl and the move-file code as a file system control request.
    EXPECT_EQ((std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}), postStatuses);
    EXPECT_EQ(1u, KvFakeVolumeIoctlCount(fileSystem_, kDeviceCode));
    EXPECT_EQ(1u, KvFakeVolumeRequestCount(fileSystem_, IRP_MJ_FILE_SYSTEM_CONTROL));
}

TEST_P(FilterManager, PreOperationCanCompleteTheRequest) {
    Attach(FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_FAT);
    ASSERT_EQ(STATUS_SUCCESS, FltStartFiltering(testFilter));
    completeInPre = true;
    // The access-denied status set in Pre becomes the caller's result, and the volume never counts
    // the code.
    EXPECT_EQ(STATUS_ACCESS_DENIED,
              KvHostDeviceIoControl(fileSystem_, kDeviceCode, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, KvFakeVolumeIoctlCount(fileSystem_, kDeviceCode));
}

TEST_P(FilterManager, NoInstanceWhereSetupRefusesAndTeardownOnUnregister) {
    ASSERT_EQ(STATUS_SUCCESS, FltStartFiltering(testFilter));
    // The filter is already started, so attaching calls Setup at once, and Setup refuses the
    // network type.
    Attach(FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_LANMAN);  // set up after the start
    EXPECT_EQ(0u, KvFltInstanceCount(volume_));
    EXPECT_EQ(STATUS_SUCCESS,
              KvHostDeviceIoControl(fileSystem_, FSCTL_MOVE_FILE, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(preSeen.empty());
    // volume_ is detached and cleared before the second attach, so TearDown detaches only the
    // second volume.
    KvFltDetachVolume(volume_);
    volume_ = nullptr;
    Attach(FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS);
    EXPECT_EQ(1u, KvFltInstanceCount(volume_));
    // Unregistering tears down the single NTFS instance, reporting teardown start before teardown
    // complete.
    FltUnregisterFilter(testFilter);
    testFilter = nullptr;
    EXPECT_EQ(0u, KvFltInstanceCount(volume_));
    EXPECT_EQ((std::vector<std::string>{"setup 20 6", "setup 8 2", "teardown start 2",
                                        "teardown complete 2"}),
              events);
}
// Supplies false and true as the async setting read by GetParam in SetUp.
INSTANTIATE_TEST_SUITE_P(SyncAndPending, FilterManager, ::testing::Bool());
