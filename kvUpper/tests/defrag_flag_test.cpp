// The minifilter's defrag flag through its port.
#include <kv/defrag_port.h>
#include <kvUpper.h>

#include <ntkernel/nthost.h>

#include <gtest/gtest.h>

#include <vector>

#include "filter_stack.h"

// A nonzero argument sends the reset command and returns the flag as it was before, 1 after the
// moved clusters. A zero argument sends the read command and returns 0 once the flag is cleared.
// The port records both commands in that order.
TEST(DefragFlag, ResetSendsCommand100AndClearsTheFlag) {
    FilterStack stack;
    stack.MoveClusters();
    UINT32 flag = 7;
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(5, &flag));
    EXPECT_EQ(1u, flag);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(0, &flag));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ((std::vector<DWORD>{KV_DEFRAG_CMD_RESET, KV_DEFRAG_CMD_GET}), stack.portCommands);
}

TEST(DefragFlag, ReadingKeepsTheFlag) {
    FilterStack stack;
    stack.MoveClusters();
    UINT32 flag = 7;
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(0, &flag));
    EXPECT_EQ(1u, flag);
    // A read leaves the flag set, so the next call still sees 1, and that call resets it.
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(1, &flag));
    EXPECT_EQ(1u, flag);
    // The port was closed after each call: a third caller connects again.
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(0, &flag));
    EXPECT_EQ(0u, flag);
}

TEST(DefragFlag, PortMissingOrBusy) {
    UINT32 flag = 7;
    {
        FilterStack::Options noFilter;
        noFilter.withFsFilter = false;
        FilterStack stack(noFilter);
        // Without the minifilter the port cannot be reached: the call returns
        // ZQFLTR_ERR_FSF_INVALID_PORT and sets the flag to 0.
        EXPECT_EQ(ZQFLTR_ERR_FSF_INVALID_PORT, ZQFLTR_FSF_defragflag(1, &flag));
        EXPECT_EQ(0u, flag);
    }
    FilterStack stack;
    stack.MoveClusters();
    // Another client holds the one connection the minifilter allows.
    HANDLE other = nullptr;
    ASSERT_EQ(S_OK, KvHostFilterConnectCommunicationPort(KV_DEFRAG_PORT_NAME, 0, nullptr, 0,
                                                         KvRequestorLocalSystem, &other));
    flag = 7;
    // While another client holds the connection, the call fails in the same way and sends no
    // command.
    EXPECT_EQ(ZQFLTR_ERR_FSF_INVALID_PORT, ZQFLTR_FSF_defragflag(1, &flag));
    EXPECT_EQ(0u, flag);
    EXPECT_TRUE(stack.portCommands.empty());
    KvHostFilterClosePort(other);
    ASSERT_EQ(ZQFLTR_SUCCESS, ZQFLTR_FSF_defragflag(1, &flag));
    EXPECT_EQ(1u, flag);
    // A null flag pointer is refused with ZQFLTR_ERR_IOCTL_INVALID_BUFFER.
    EXPECT_EQ(ZQFLTR_ERR_IOCTL_INVALID_BUFFER, ZQFLTR_FSF_defragflag(1, nullptr));
}
