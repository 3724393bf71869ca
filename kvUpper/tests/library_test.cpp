// The shared library on the user-mode layer, with no machine to answer: the
// volume cannot be opened and the minifilter's port cannot be reached, and
// nothing is sent.
#include <kvUpper.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Library, WithoutAMachineNothingCanBeReached) {
    unsetenv("KV_MACHINE_ROOT");
    MapQueryInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE, ZQFLTR_mapquery(u'C', INVALID_HANDLE_VALUE, &info));
    EXPECT_EQ(std::u16string(), info.Version);
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE, ZQFLTR_vsswatch(u'C', INVALID_HANDLE_VALUE));
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_HANDLE, ZQFLTR_createmapfile(u'C', INVALID_HANDLE_VALUE));
    UINT32 flag = 7;
    EXPECT_EQ(ZQFLTR_ERR_FSF_INVALID_PORT, ZQFLTR_FSF_defragflag(1, &flag));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(std::u16string(u"ZQFLTR_ERR_FSF_INVALID_PORT"), ZQFLTR_ErrCodeToStr(20008));
}
