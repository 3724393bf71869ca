// A driver module is loaded like a host loads the system's drivers: DriverEntry,
// AddDevice on a volume, requests through it, unload.
#include <ntkernel/dbg_lines.hpp>
#include <ntkernel/fake_volume.h>

#include <gtest/gtest.h>

TEST(DriverModule, LoadsAttachesPassesWritesAndUnloads) {
    KvHostDbgClear();
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(1 << 20, &volume));
    PDRIVER_OBJECT driver = nullptr;
    // Loads the passthrough module from its path and runs its DriverEntry, which logs "PASS:
    // DriverEntry".
    ASSERT_EQ(STATUS_SUCCESS, KvHostLoadDriverModule(KVNT_PASSTHROUGH_MODULE, u"kvPass", &driver));
    ASSERT_EQ(STATUS_SUCCESS, KvHostAddDevice(driver, volume));
    // After AddDevice, a filter device sits above the volume, so the top of the stack is no longer
    // the volume itself.
    EXPECT_NE(volume, IoGetAttachedDevice(volume));
    UCHAR sector[512] = {1};
    EXPECT_EQ(STATUS_SUCCESS, KvHostReadWrite(volume, IRP_MJ_WRITE, sector, 512, 0, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KvHostReadWrite(volume, IRP_MJ_WRITE, sector, 512, 512, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KvHostSendSimpleRequest(volume, IRP_MJ_SHUTDOWN, 0));
    // Unloading leaves the volume on top of its stack again, and the module reports only the two
    // writes; the shutdown request is not counted.
    KvHostUnloadDriver(driver);
    EXPECT_EQ(volume, IoGetAttachedDevice(volume));
    EXPECT_EQ((std::vector<std::string>{"PASS: DriverEntry", "PASS: unload after 2 writes"}),
              kvnt::TakeDbgLines());
    KvFakeVolumeDelete(volume);

    PDRIVER_OBJECT missing = nullptr;
    // A path that does not exist gives STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              KvHostLoadDriverModule("/nonexistent/kvNothing.so", u"kvNothing", &missing));
}
