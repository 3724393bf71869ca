// The whole user-mode API surface compiles on its own, and the records that
// cross the device-control boundary keep the layout their callers compute with.
#include <win32/windows.h>

#include <gtest/gtest.h>

TEST(Headers, ControlCodesHaveTheirWindowsValues) {
    EXPECT_EQ(IOCTL_DISK_GET_LENGTH_INFO, 0x0007405Cu);
    EXPECT_EQ(FSCTL_GET_VOLUME_BITMAP, 0x0009006Fu);
    EXPECT_EQ(FSCTL_GET_RETRIEVAL_POINTERS, 0x00090073u);
    EXPECT_EQ(FSCTL_MOVE_FILE, 0x00090074u);
    EXPECT_EQ(IOCTL_STORAGE_QUERY_PROPERTY, 0x002D1400u);
    EXPECT_EQ(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 0x00560000u);
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(FSCTL_MARK_HANDLE), FILE_DEVICE_FILE_SYSTEM);
}

TEST(Headers, BitmapAndExtentBuffersStartTheirDataAtTheExpectedOffsets) {
    EXPECT_EQ(offsetof(VOLUME_BITMAP_BUFFER, Buffer), 16u);
    EXPECT_EQ(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents), 16u);
    EXPECT_EQ(sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]), 16u);
}
