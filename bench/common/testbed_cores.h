// The testbed (its sshd and raw-port server, and every process they start) held
// on cores of its own, as a backup server on a computer of its own would be:
// KV_BENCH_TESTBED_CPUS names them ("6,7", or a range "6-7"), and the client's
// side (the benchmark, the machine, the service, plink) keeps to the others.
// Unset, the testbed shares every core with the client, the benchmark and the
// machine. KV_BENCH_PLINK_CPUS (plink_cores.h) keeps the client's side off
// plink's cores as well.
#pragma once

#include <string>
#include <vector>

namespace kv::bench {

// Holds the testbed's servers (the processes of `pidFiles`) on the cores
// KV_BENCH_TESTBED_CPUS names and this program (and what it starts from now
// on) on the others; returns a line saying what was done, or
// an empty one when the setting is unset. Fails the program when the setting
// cannot be followed.
std::string HoldTestbedOnItsCores(const char* program, const std::vector<std::string>& pidFiles);

// The cores KV_BENCH_TESTBED_CPUS names, in order; none when it is unset or
// names no core of this computer.
std::vector<int> TestbedCores();

}  // namespace kv::bench
