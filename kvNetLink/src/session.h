// The waits of a session, in milliseconds of the machine clock.
#pragma once

#include <kv/win_types.h>

#include <chrono>

namespace kvnet {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kRawStartPauseMs = 3000;  // lets the raw connection come up
constexpr DWORD kLingerMs = 15000;        // before an upload or stream end closes its input
constexpr DWORD kChildEndMs = 15000;      // for the client to end after its input closed

// A command's answer is read with no time limit of its own: it comes when the
// server has started and run the command, however long a busy server takes.
// Only a client that hangs while connected is ended, after this much real time,
// or when the deadline of a stopping program passes (ZQNET_SetAnswerDeadline).
constexpr std::chrono::milliseconds kAnswerHangBound = std::chrono::minutes(5);

}  // namespace kvnet
