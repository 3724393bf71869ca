// The machine host includes the user-mode layer and the kernel layer in one
// translation unit; the shared records and codes must agree.
#include <kv/defrag_port.h>
#include <kv/filter_ioctl.h>
#include <ntkernel/fake_volume.h>
#include <ntkernel/fltkernel.h>
#include <ntkernel/nthost.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

TEST(Headers, UserAndKernelLayersAgree) {
    EXPECT_EQ(ZQFLTR_IOCTL_MAPQUERY,
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x920, METHOD_BUFFERED, FILE_ANY_ACCESS));
    EXPECT_EQ(ZQFLTR_IOCTL_MAPQUERY_COW,
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_BUFFERED, FILE_ANY_ACCESS));
    EXPECT_EQ(0x90074u, static_cast<ULONG>(FSCTL_MOVE_FILE));
    EXPECT_EQ(0x7405Cu, static_cast<ULONG>(IOCTL_DISK_GET_LENGTH_INFO));
    EXPECT_EQ(0x74004u, static_cast<ULONG>(IOCTL_DISK_GET_PARTITION_INFO));
    EXPECT_EQ(0x70048u, static_cast<ULONG>(IOCTL_DISK_GET_PARTITION_INFO_EX));
    EXPECT_EQ(0x70000u, static_cast<ULONG>(IOCTL_DISK_GET_DRIVE_GEOMETRY));
    EXPECT_EQ(FILE_DEVICE_FILE_SYSTEM, DEVICE_TYPE_FROM_CTL_CODE(FSCTL_MOVE_FILE));
    EXPECT_EQ(32u, sizeof(PARTITION_INFORMATION));
    EXPECT_EQ(144u, sizeof(PARTITION_INFORMATION_EX));
    EXPECT_EQ(564u, MAP_QUERY_BLOCK_WRITTEN_BYTES);
}
