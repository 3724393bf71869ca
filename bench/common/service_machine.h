// The machine the end-to-end benchmarks back up: a machine of the platform with
// one disk (an MBR partition, C:, copied from an NTFS partition image) whose
// stack holds the change filter and the file-system filter, the shadow-copy
// helper and the command interpreter in its System32, and the backup service
// installed in its service control manager and run as a process of its own
// (so that its memory can be read from /proc). Its settings and configuration
// point at a testbed instance.
#pragma once

#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <kvtest/testbed_instance.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::bench {

using kv::testing::TestbedInstance;

class ServiceMachine {
public:
    ServiceMachine();
    ~ServiceMachine();
    // Stops the services and the machines of every ServiceMachine alive, for a
    // program that ends on a failure without unwinding.
    static void AbandonAll();
    ServiceMachine(const ServiceMachine&) = delete;
    ServiceMachine& operator=(const ServiceMachine&) = delete;

    // Makes the machine with the partition image as C:, starts its host (PUTTYDIR
    // must name the testbed's folder already: the service inherits it), writes the
    // settings, installs the service and makes its database. False with a reason.
    bool Prepare(const TestbedInstance& testbed, const std::string& partitionImage,
                 uint64_t partitionBytes, double clockRate, const std::string& client,
                 const std::string& clientId, std::string& reason);
    // The configuration: identity mode (crypt 1) or raw mode (0), zlib level,
    // minutes between syncs. While the service is stopped.
    bool Configure(int crypt, int level, unsigned syncMinutes);
    // Starts the service through the service control manager and waits until it
    // is ready; its process id is kept.
    bool StartService(std::string& reason);
    // Stops it through the manager and waits until its process has ended.
    bool StopService();
    // Asks the running service ("-s <request>": bstat, bprot ...), as another process does.
    bool Ask(const std::string& request) const;
    // A private value of the service's table (present or removed).
    bool SetPrivate(const char16_t* name, bool present) const;

    pid_t servicePid() const { return servicePid_; }
    // Starts the service process's peak resident memory anew (its VmHWM set to
    // its present VmRSS); false when the kernel would not.
    bool ResetPeak() const;
    // The service process's peak resident memory (VmHWM) in KiB; 0 when unknown.
    uint64_t PeakKiB() const;
    DbBsiRow Bsi() const;
    DbCibRow Cib() const;
    std::string Log() const;
    kv::testing::TestMachine& machine() { return *machine_; }

private:
    int RunService(const std::vector<std::string>& args) const;
    std::u16string DatabasePath() const;
    size_t ReadyLines() const;

    std::unique_ptr<kv::testing::TestMachine> machine_;
    pid_t servicePid_ = -1;
};

// Copies the data of a sparse partition image into a disk image of one MBR
// partition (type 7) starting at 1 MiB; false when a step fails.
bool MakeDiskImage(const std::string& partitionImage, uint64_t partitionBytes,
                   const std::string& diskImage);

// The machine clock's rate: KV_BENCH_CLOCK_RATE when it is a positive number,
// else `fallback`.
double ClockRateFromEnvironment(double fallback);

// Starts the testbed under folder with the client's account and PUTTYDIR naming
// its folder (the machine host, and so the service and its plink, inherit it).
// When the testbed cannot start, prints "<program>: skipped, <reason>" and
// returns false; when the account cannot be made, ends the program as
// FailProgram does.
bool StartProgramTestbed(const char* program, TestbedInstance& testbed, const std::string& folder,
                         const std::string& client, const std::string& password,
                         const std::string& clientId);

// Ends the program after a failure: the message on stderr, every service
// machine abandoned and the testbed started by StartProgramTestbed stopped.
[[noreturn]] void FailProgram(const char* program, const std::string& what);

}  // namespace kv::bench
