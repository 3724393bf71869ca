/*
 * Splits the computer's cores between the testbed's server processes and the client's side.
 * ParseCores turns KV_BENCH_TESTBED_CPUS text into a cpu_set_t. HoldProcess pins every thread
 * listed under /proc/<pid>/task to a set, reaching the servers through the pids in their pid
 * files. The benchmark's own process is then pinned to the remaining online cores, minus the cores
 * PlinkCores reports, so only processes it starts after the call inherit that set. Any setting
 * that cannot be followed ends the program through FailProgram.
 */
#include "testbed_cores.h"

#include "plink_cores.h"
#include "service_machine.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::bench {

namespace {

// "6,7" or "4-7" (or both, "2,4-5") into a set of cores; false when malformed
// or naming a core this computer does not have.
bool ParseCores(const std::string& text, cpu_set_t& cores) {
    CPU_ZERO(&cores);
    std::stringstream list(text);
    std::string item;
    bool any = false;
    // Only cores numbered below the online count are accepted.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        // For "4-7", strtol reads 4 and stops at '-', so the branch below reads 7 as the last
        // core.
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (*end == '-') {
            last = std::strtol(end + 1, &end, 10);
        }
        // This rejects an empty item, trailing text ("4x"), a negative core, a reversed range
        // ("7-4") and a core past the online count or CPU_SETSIZE.
        if (end == item.c_str() || *end != 0 || first < 0 || last < first || last >= online ||
            last >= CPU_SETSIZE) {
            return false;
        }
        for (long core = first; core <= last; ++core) {
            CPU_SET(static_cast<int>(core), &cores);
        }
        any = true;
    }
    // Empty text yields no items, so it also counts as malformed.
    return any;
}

// Holds every thread of the process on the cores; its children inherit them.
bool HoldProcess(int pid, const cpu_set_t& cores) {
    std::error_code error;
    bool held = false;
    // With the error_code overload, a pid with no /proc folder gives an empty loop instead of an
    // exception, and the function returns false.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        // Each entry's name under task is a thread id.
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        // sched_setaffinity applies to a single thread, so every thread is set on its own; threads
        // made later inherit from the thread that makes them.
        if (sched_setaffinity(tid, sizeof cores, &cores) != 0) {
            return false;
        }
        held = true;
    }
    return held;
}

int PidFromFile(const std::string& path) {
    std::ifstream in(path);
    // A missing or unreadable file leaves pid at 0, which the caller rejects.
    int pid = 0;
    in >> pid;
    return pid;
}

}  // namespace

std::string HoldTestbedOnItsCores(const char* program, const std::vector<std::string>& pidFiles) {
    const char* text = std::getenv("KV_BENCH_TESTBED_CPUS");
    const std::vector<int> plinkCores = PlinkCores(program);
    const bool testbedApart = text != nullptr && *text != 0;
    // Neither setting is given, so nothing is pinned and the empty line tells the caller so.
    if (!testbedApart && plinkCores.empty()) {
        return "";
    }
    cpu_set_t cores;
    // When only plink's cores are set, this stays empty: the overlap check passes and the client
    // gets every core except plink's.
    CPU_ZERO(&cores);
    if (testbedApart) {
        if (!ParseCores(text, cores)) {
            FailProgram(
                program,
                std::string("KV_BENCH_TESTBED_CPUS names no cores of this computer: ") + text);
        }
        for (const std::string& pidFile : pidFiles) {
            const int pid = PidFromFile(pidFile);
            if (pid <= 0 || !HoldProcess(pid, cores)) {
                FailProgram(program, std::string("the testbed's process of ") + pidFile +
                                         " could not be held on its cores");
            }
        }
    }
    // A core both in the testbed set and in the plink set would defeat the separation, so this
    // fails.
    for (int core : plinkCores) {
        if (CPU_ISSET(core, &cores)) {
            FailProgram(program, "KV_BENCH_PLINK_CPUS and KV_BENCH_TESTBED_CPUS share a core");
        }
    }
    // The client's side keeps off them, as it would off another computer's: this
    // program, and what it starts from now on (the machine, the service, plink,
    // the peer), on the other cores; plink itself is moved to its own cores,
    // when it has some, by a PlinkCoreKeeper.
    cpu_set_t others;
    CPU_ZERO(&others);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The complement is built only over online cores, so it matches what ParseCores accepts.
    for (long core = 0; core < online && core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(static_cast<int>(core), &cores)) {
            CPU_SET(static_cast<int>(core), &others);
        }
    }
    for (int core : plinkCores) {
        CPU_CLR(core, &others);
    }
    // Example: with 4 online cores, testbed on "2-3" and plink on "0-1", no core is left for the
    // client.
    if (CPU_COUNT(&others) == 0) {
        FailProgram(program,
                    "KV_BENCH_TESTBED_CPUS and KV_BENCH_PLINK_CPUS leave the client no core");
    }
    // Only this process's threads are pinned here; the machine, service and peer started later
    // inherit the set.
    if (!HoldProcess(getpid(), others)) {
        FailProgram(program, "the benchmark could not be held off the testbed's cores");
    }
    std::string said;
    if (testbedApart) {
        said = std::string("the testbed's sshd and server held on cores ") + text;
    }
    if (!plinkCores.empty()) {
        said += std::string(said.empty() ? "" : ", ") + "plink on cores " +
                std::getenv("KV_BENCH_PLINK_CPUS");
    }
    // Example result: "the testbed's sshd and server held on cores 6,7, the client on the others".
    return said + ", the client on the others";
}

std::vector<int> TestbedCores() {
    const char* text = std::getenv("KV_BENCH_TESTBED_CPUS");
    cpu_set_t cores;
    std::vector<int> list;
    // Unlike HoldTestbedOnItsCores, a malformed or empty value gives an empty list and does not
    // fail the program.
    if (text == nullptr || *text == 0 || !ParseCores(text, cores)) {
        return list;
    }
    // Scanning upward returns the cores in ascending order.
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &cores)) {
            list.push_back(core);
        }
    }
    return list;
}

}  // namespace kv::bench
