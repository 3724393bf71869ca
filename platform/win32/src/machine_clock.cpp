#include "internal/machine_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <win32/base.h>
#include <win32/machine.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/machine_config.h"

namespace kvw {

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

struct ClockBase {
    uint64_t machine100ns = 0;
    int64_t monotonicNs = 0;
    double rate = 1.0;
};

int64_t RealNow100ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) as FILETIME units; 0 when malformed.
uint64_t ParseStart(const std::string& text) {
    tm t{};
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec) != 6) {
        return 0;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    time_t secs = timegm(&t);
    return kUnixEpochAsFileTime + static_cast<uint64_t>(secs) * 10000000ull;
}

bool ReadBase(const std::string& path, ClockBase& base) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    unsigned long long machine = 0;
    long long mono = 0;
    bool ok = fscanf(f, "%llu %lld", &machine, &mono) == 2;
    fclose(f);
    base.machine100ns = machine;
    base.monotonicNs = mono;
    return ok;
}

// The last machine time the machine recorded ("clock.last"); 0 when none.
uint64_t ReadRecorded(const std::string& root) {
    FILE* f = fopen((root + "/clock.last").c_str(), "re");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long recorded = 0;
    if (fscanf(f, "%llu", &recorded) != 1) {
        recorded = 0;
    }
    fclose(f);
    return recorded;
}

// Replaces `name` in the machine folder with `text` at once (a reader sees the
// old or the new content, never a part).
bool WriteAtomically(const std::string& root, const std::string& name, const std::string& text,
                     bool replace) {
    std::string tmp = root + "/" + name + "." + std::to_string(getpid()) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    fchmod(fileno(f), 0644);
    ok = fclose(f) == 0 && ok;
    std::string path = root + "/" + name;
    int rc = !ok       ? -1
             : replace ? rename(tmp.c_str(), path.c_str())
                       : link(tmp.c_str(), path.c_str());
    int error = errno;
    unlink(tmp.c_str());
    return rc == 0 || (ok && !replace && error == EEXIST);
}

bool RecordMachineTime(const std::string& root, uint64_t machine100ns) {
    return WriteAtomically(root, "clock.last",
                           std::to_string(static_cast<unsigned long long>(machine100ns)) + "\n",
                           true);
}

// Writes a fresh base; `replace` false keeps a base another process wrote
// first. A boot (`replace`) never starts the clock before the last machine
// time the machine recorded, and records its start.
bool WriteBase(const std::string& root, bool replace) {
    uint64_t start = ParseStart(Setting("Clock", "Start"));
    if (start == 0) {
        start = kUnixEpochAsFileTime + static_cast<uint64_t>(RealNow100ns());
    }
    if (replace) {
        uint64_t recorded = ReadRecorded(root);
        if (recorded > start) {
            start = recorded;
        }
    }
    std::string text = std::to_string(static_cast<unsigned long long>(start)) + " " +
                       std::to_string(static_cast<long long>(WallNowNs())) + "\n";
    if (!WriteAtomically(root, "clock", text, replace)) {
        return false;
    }
    return !replace || RecordMachineTime(root, start);
}

ClockBase* LoadBase() {
    {
        auto* b = new ClockBase;
        b->rate = SettingNumber("Clock", "Rate", 1.0);
        if (!(b->rate > 0)) {
            b->rate = 1.0;
        }
        const std::string& root = MachineRoot();
        if (!root.empty()) {
            std::string path = root + "/clock";
            if (ReadBase(path, *b) || (WriteBase(root, false) && ReadBase(path, *b))) {
                return b;
            }
        }
        b->machine100ns = kUnixEpochAsFileTime + static_cast<uint64_t>(RealNow100ns());
        b->monotonicNs = WallNowNs();
        return b;
    }
}

std::atomic<ClockBase*>& BaseSlot() {
    static std::atomic<ClockBase*> slot{LoadBase()};
    return slot;
}

const ClockBase& Base() {
    return *BaseSlot().load();
}

}  // namespace

int64_t WallNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ClockRate() {
    return Base().rate;
}

uint64_t MachineFileTimeNow() {
    const ClockBase& b = Base();
    double elapsedNs = static_cast<double>(WallNowNs() - b.monotonicNs) * b.rate;
    return b.machine100ns + static_cast<uint64_t>(elapsedNs / 100.0);
}

uint64_t MachineTickCount() {
    return (MachineFileTimeNow() - Base().machine100ns) / 10000;
}

int64_t MachineMsToWallNs(uint64_t ms) {
    return static_cast<int64_t>(static_cast<double>(ms) * 1e6 / Base().rate);
}

void ReloadClock() {
    static auto* previous = new std::vector<ClockBase*>;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    previous->push_back(BaseSlot().exchange(LoadBase()));
}

}  // namespace kvw

extern "C" {

double KvMachineClockRate(void) {
    return kvw::ClockRate();
}

DWORD KvMachineStartClock(const char* root) {
    return kvw::WriteBase(root, true) ? 0 : ERROR_ACCESS_DENIED;
}

DWORD KvMachineRecordClock(const char* root, DWORD wallMsAhead) {
    kvw::ClockBase base;
    if (!kvw::ReadBase(std::string(root) + "/clock", base)) {
        return ERROR_FILE_NOT_FOUND;
    }
    base.rate = kvw::SettingNumber("Clock", "Rate", 1.0);
    if (!(base.rate > 0)) {
        base.rate = 1.0;
    }
    double elapsedNs =
        static_cast<double>(kvw::WallNowNs() - base.monotonicNs + int64_t{wallMsAhead} * 1000000) *
        base.rate;
    uint64_t at = base.machine100ns + static_cast<uint64_t>(elapsedNs > 0 ? elapsedNs / 100.0 : 0);
    return kvw::RecordMachineTime(root, at) ? 0 : ERROR_ACCESS_DENIED;
}

}  // extern "C"

#include "internal/host_client.h"
#include "internal/machine_zone.h"

extern "C" void KvMachineReload(void) {
    kvw::ReloadConfig();
    kvw::ApplyMachineZone();
    kvw::ReloadClock();
    kvw::HostDisconnect();
}
