// The built module loads as a host loads it and marks writes after the first query.
#include "lower_fixture.h"

// Unlike the fixture, this loads the built module file rather than calling DriverEntry directly.
TEST(LowerModule, LoadsAndTracksWrites) {
    KvHostDbgClear();
    PDEVICE_OBJECT volume = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvFakeVolumeCreate(1 << 20, &volume));
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, KvHostLoadDriverModule(KVLOWER_MODULE, u"kvLower", &driver));
    ASSERT_EQ(STATUS_SUCCESS, KvHostAddDevice(driver, volume));
    std::vector<UCHAR> out(8);
    // This first length query builds the map, so the write at 65536 that follows marks block 1.
    ASSERT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                                    out.data(), 8, nullptr));
    UCHAR sector[512] = {};
    ASSERT_EQ(STATUS_SUCCESS, KvHostReadWrite(volume, IRP_MJ_WRITE, sector, 512, 65536, nullptr));
    std::vector<UCHAR> input(ZQFLTR_IO_BUFFER_SIZE), output(ZQFLTR_IO_BUFFER_SIZE);
    ASSERT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, ZQFLTR_IOCTL_SNAPFORWARD, input.data(),
                                                    ZQFLTR_IO_BUFFER_SIZE, output.data(),
                                                    ZQFLTR_IO_BUFFER_SIZE, nullptr));
    // After the split, MAPGET returns the map holding that write, and byte 8 of its output carries
    // bit 1.
    ASSERT_EQ(STATUS_SUCCESS, KvHostDeviceIoControl(volume, ZQFLTR_IOCTL_MAPGET, input.data(),
                                                    ZQFLTR_IO_BUFFER_SIZE, output.data(),
                                                    ZQFLTR_IO_BUFFER_SIZE, nullptr));
    EXPECT_EQ(0x02, output[8]);  // block 1
    KvHostSendSimpleRequest(volume, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    KvHostUnloadDriver(driver);
    // Unloading logs DriverUnload_End as its last line.
    EXPECT_EQ("QMFL: DriverUnload_End", kvnt::DbgLines().back());
    KvFakeVolumeDelete(volume);
    KvHostDbgClear();
}
