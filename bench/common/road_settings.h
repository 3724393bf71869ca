// What the end-to-end benchmarks (stream, full backup, sync) share: the client
// account they set up on their testbed instance, and the fixed waits of a
// session on a real clock.
#pragma once

namespace kv::bench {

constexpr const char* kClient = "pc01";
constexpr const char* kClientId = "5550001234";
constexpr const char* kPassword = "bench-password";
// The wait before a session's pipes are closed, and after a raw connection is made.
constexpr double kLingerSeconds = 15.0;
constexpr double kRawPauseSeconds = 3.0;

}  // namespace kv::bench
