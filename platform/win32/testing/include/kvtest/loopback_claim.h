// A loopback address of the test's own for a test machine's "localhost":
// one on which nothing listens on the given port yet, so that machines side
// by side (cases run in parallel, and other runs of the suite on the same
// computer) each have their listener there and no client reaches another's.
//
// A probe alone races with a case started at the same moment (both find the
// address free, the later listener fails), so the address is also claimed with
// a lock file, "kv-loopback-<address>.lock" in the system's temporary folder,
// that the process holds until it ends: no other process takes the address
// meanwhile, and a killed process frees it. When the process ends normally,
// it removes the file while it still holds the lock; a process that locked
// the file before it went finds the path's file is no longer the one it
// locked, and looks again.
#pragma once

#include <string>

namespace kv::testing {

// Claims the first free address of `network` (its first three parts and a
// dot, "127.0.37.") from the candidate `first` on (hosts 1 to 250, counted
// round) on which nothing listens on `port`; the network's first address
// when none is free.
std::string ClaimLoopbackAddress(const std::string& network, int first, unsigned short port);

// The lock file that claims `address`.
std::string LoopbackLockPath(const std::string& address);

}  // namespace kv::testing
