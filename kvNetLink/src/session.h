// The waits of a session, in milliseconds of the machine clock.
#pragma once

#include <kv/win_types.h>

namespace kvnet {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kRawStartPauseMs = 3000;  // lets the raw connection come up
constexpr DWORD kLingerMs = 15000;        // before an upload or stream end closes its input
constexpr DWORD kChildEndMs = 15000;      // for the client to end after its input closed
constexpr DWORD kAnswerMs = 15000;        // for a command's answer

}  // namespace kvnet
