// Messages on the minifilter's communication port "\KVFSFilter".
#pragma once

#include "layout.h"
#include "win_types.h"

#define KV_DEFRAG_PORT_NAME u"\\KVFSFilter"
#define KV_DEFRAG_CMD_RESET 100u  // answer the flag, then clear it
#define KV_DEFRAG_CMD_GET 101u    // answer the flag

// Client to filter, little-endian.
typedef struct DefragPortMessage {
    UINT32 Command;
    UINT32 Reserved1;
    UINT32 Reserved2;
} DefragPortMessage;
KV_ASSERT_SIZE(DefragPortMessage, 12);
KV_ASSERT_OFFSET(DefragPortMessage, Command, 0);
KV_ASSERT_OFFSET(DefragPortMessage, Reserved1, 4);
KV_ASSERT_OFFSET(DefragPortMessage, Reserved2, 8);

// Filter to client.
typedef struct DefragPortReply {
    UINT32 Unused;      // never written by the filter
    UINT32 DefragFlag;  // the flag before the command: 0 or 1
    UINT32 Error;       // 0 done, 1 unknown command
} DefragPortReply;
KV_ASSERT_SIZE(DefragPortReply, 12);
KV_ASSERT_OFFSET(DefragPortReply, Unused, 0);
KV_ASSERT_OFFSET(DefragPortReply, DefragFlag, 4);
KV_ASSERT_OFFSET(DefragPortReply, Error, 8);
