// plink held on cores of its own, apart from the compressing threads and from
// the testbed's cores: KV_BENCH_PLINK_CPUS names them ("5", or "4-5"). With the
// testbed on its own cores as well, the client's compression, plink and the
// server each have cores of their own, as they would with the server on a
// computer of its own and plink's encryption not competing with compression.
// Every plink that carries data to this run's testbed (its address on plink's
// command line) is moved there as soon as it is seen, whoever started it: the
// service, the benchmark or the peer's pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {

// The cores KV_BENCH_PLINK_CPUS names, in order; none when it is unset. Fails
// the program when the setting names no core of this computer.
std::vector<int> PlinkCores(const char* program);

class PlinkCoreKeeper {
public:
    // Watches for plink processes whose command line holds `address`; does
    // nothing when `cores` is empty.
    PlinkCoreKeeper(std::string address, std::vector<int> cores);
    ~PlinkCoreKeeper();
    PlinkCoreKeeper(const PlinkCoreKeeper&) = delete;
    PlinkCoreKeeper& operator=(const PlinkCoreKeeper&) = delete;

    // How many plink processes were moved so far.
    int moved() const { return moved_.load(); }

private:
    void Run();
    void MoveNewPlinks(std::map<int, std::chrono::steady_clock::time_point>& seen);

    const std::string address_;
    const std::vector<int> cores_;
    std::atomic<bool> stop_{false};
    std::atomic<int> moved_{0};
    std::thread thread_;
};

}  // namespace kv::bench
