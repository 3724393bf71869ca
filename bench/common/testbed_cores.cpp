#include "testbed_cores.h"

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
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (*end == '-') {
            last = std::strtol(end + 1, &end, 10);
        }
        if (end == item.c_str() || *end != 0 || first < 0 || last < first || last >= online ||
            last >= CPU_SETSIZE) {
            return false;
        }
        for (long core = first; core <= last; ++core) {
            CPU_SET(static_cast<int>(core), &cores);
        }
        any = true;
    }
    return any;
}

// Holds every thread of the process on the cores; its children inherit them.
bool HoldProcess(int pid, const cpu_set_t& cores) {
    std::error_code error;
    bool held = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        if (sched_setaffinity(tid, sizeof cores, &cores) != 0) {
            return false;
        }
        held = true;
    }
    return held;
}

int PidFromFile(const std::string& path) {
    std::ifstream in(path);
    int pid = 0;
    in >> pid;
    return pid;
}

}  // namespace

std::string HoldTestbedOnItsCores(const char* program, const std::vector<std::string>& pidFiles) {
    const char* text = std::getenv("KV_BENCH_TESTBED_CPUS");
    if (text == nullptr || *text == 0) {
        return "";
    }
    cpu_set_t cores;
    if (!ParseCores(text, cores)) {
        FailProgram(program,
                    std::string("KV_BENCH_TESTBED_CPUS names no cores of this computer: ") + text);
    }
    for (const std::string& pidFile : pidFiles) {
        const int pid = PidFromFile(pidFile);
        if (pid <= 0 || !HoldProcess(pid, cores)) {
            FailProgram(program, std::string("the testbed's process of ") + pidFile +
                                     " could not be held on its cores");
        }
    }
    // The client's side keeps off them, as it would off another computer's: this
    // program, and what it starts from now on (the machine, the service, plink,
    // the peer), on the other cores.
    cpu_set_t others;
    CPU_ZERO(&others);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long core = 0; core < online && core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(static_cast<int>(core), &cores)) {
            CPU_SET(static_cast<int>(core), &others);
        }
    }
    if (CPU_COUNT(&others) == 0) {
        FailProgram(program,
                    std::string("KV_BENCH_TESTBED_CPUS leaves the client no core: ") + text);
    }
    if (!HoldProcess(getpid(), others)) {
        FailProgram(program, "the benchmark could not be held off the testbed's cores");
    }
    return std::string("the testbed's sshd and server held on cores ") + text +
           ", the client on the others";
}

std::vector<int> TestbedCores() {
    const char* text = std::getenv("KV_BENCH_TESTBED_CPUS");
    cpu_set_t cores;
    std::vector<int> list;
    if (text == nullptr || *text == 0 || !ParseCores(text, cores)) {
        return list;
    }
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &cores)) {
            list.push_back(core);
        }
    }
    return list;
}

}  // namespace kv::bench
