// The machine's own localhost for an installation on a test machine: an
// address of the loopback network on which nothing listens on the runner's
// port yet, claimed for this process (kvtest/loopback_claim.h), so that
// installations side by side each have their runner there.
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
