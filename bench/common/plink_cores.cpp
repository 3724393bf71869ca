#include "plink_cores.h"

#include "service_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace kv::bench {

namespace {

// The file's first bytes, or nothing when the process is gone: files under
// /proc are read with read(2), which reports a vanished process as an error
// rather than throwing.
std::string ReadProcFile(const std::string& path) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return "";
    }
    char text[4096];
    const ssize_t got = read(file, text, sizeof text);
    close(file);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

bool AllDigits(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Every thread of the process on the cores; false when it is gone.
bool HoldAllThreads(const std::string& pid, const cpu_set_t& cores) {
    std::error_code error;
    bool held = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        held = sched_setaffinity(tid, sizeof cores, &cores) == 0 || held;
    }
    return held;
}

using Moment = std::chrono::steady_clock::time_point;
constexpr Moment kDone = Moment::min();  // a plink already seen
constexpr std::chrono::seconds kLookingTime{3};

}  // namespace

std::vector<int> PlinkCores(const char* program) {
    std::vector<int> list;
    const char* text = std::getenv("KV_BENCH_PLINK_CPUS");
    if (text == nullptr || *text == 0) {
        return list;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        char* end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (*end == '-') {
            last = std::strtol(end + 1, &end, 10);
        }
        if (end == item.c_str() || *end != 0 || first < 0 || last < first || last >= online ||
            last >= CPU_SETSIZE) {
            FailProgram(
                program,
                std::string("KV_BENCH_PLINK_CPUS names no cores of this computer: ") + text);
        }
        for (long core = first; core <= last; ++core) {
            list.push_back(static_cast<int>(core));
        }
    }
    return list;
}

PlinkCoreKeeper::PlinkCoreKeeper(std::string address, std::vector<int> cores)
    : address_(std::move(address)), cores_(std::move(cores)) {
    if (!cores_.empty()) {
        thread_ = std::thread([this] { Run(); });
    }
}

PlinkCoreKeeper::~PlinkCoreKeeper() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PlinkCoreKeeper::Run() {
    std::map<int, std::chrono::steady_clock::time_point> seen;
    while (!stop_) {
        try {
            MoveNewPlinks(seen);
        } catch (const std::exception&) {
            // A listing of /proc that failed midway: the next pass looks again.
        }
        // Every 2 ms: a stream lasts seconds, and plink spends its first
        // milliseconds making the connection.
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

void PlinkCoreKeeper::MoveNewPlinks(std::map<int, std::chrono::steady_clock::time_point>& seen) {
    const auto now = std::chrono::steady_clock::now();
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int core : cores_) {
        CPU_SET(core, &cores);
    }
    std::set<int> present;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!AllDigits(name)) {
            continue;
        }
        const int pid = std::atoi(name.c_str());
        present.insert(pid);
        // A process is looked at in its first seconds only: a child becomes
        // plink soon after its fork (posix_spawn, or a shell's pipeline), even
        // on a busy computer.
        const auto first = seen.try_emplace(pid, now).first->second;
        if (first == kDone || now - first > kLookingTime) {
            continue;
        }
        const std::string comm = ReadProcFile("/proc/" + name + "/comm");
        // Started as "plink" or, by the machine's search order, as "plink.exe".
        if (comm != "plink\n" && comm != "plink.exe\n") {
            continue;
        }
        seen[pid] = kDone;
        // Arguments are separated by zero bytes; the address is one of them.
        const std::string arguments = ReadProcFile("/proc/" + name + "/cmdline");
        const std::string wanted = std::string(1, '\0') + address_ + std::string(1, '\0');
        if (arguments.find(wanted) != std::string::npos && HoldAllThreads(name, cores)) {
            ++moved_;
        }
    }
    // Forget the processes that are gone, so a reused number is looked at anew.
    for (auto it = seen.begin(); it != seen.end();) {
        it = present.count(it->first) == 0 ? seen.erase(it) : std::next(it);
    }
}

}  // namespace kv::bench
