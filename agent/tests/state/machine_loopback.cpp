/*
 * Wraps kv::testing's loopback claim with the port fixed to kRunnerPort; FreeMachineLoopback
 * searches 127.0.37. from a candidate given by the process id.
 */
#include "machine_loopback.h"

#include <kvtest/loopback_claim.h>
#include <unistd.h>

#include "runner_stand_in.h"

namespace kvagent::testing {

std::string LoopbackLockPath(const std::string& address) {
    return kv::testing::LoopbackLockPath(address);
}

std::string ClaimLoopbackAddress(const std::string& network, int first) {
    return kv::testing::ClaimLoopbackAddress(network, first, kRunnerPort);
}

std::string FreeMachineLoopback() {
    return ClaimLoopbackAddress("127.0.37.", getpid());
}

}  // namespace kvagent::testing
