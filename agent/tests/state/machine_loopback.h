// The machine's own localhost for an installation on a test machine: an
// address of the loopback network on which nothing listens on the runner's
// port yet, so that installations side by side each have their runner there.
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

namespace kvagent::testing {

// Claims the first free address of `network` (its first three parts and a
// dot, "127.0.37.") from the candidate `first` on (hosts 1 to 250, counted
// round); the network's first address when none is free.
std::string ClaimLoopbackAddress(const std::string& network, int first);

// The lock file that claims `address`.
std::string LoopbackLockPath(const std::string& address);

// A free address of 127.0.37.0/24 for this process's installation.
std::string FreeMachineLoopback();

}  // namespace kvagent::testing
