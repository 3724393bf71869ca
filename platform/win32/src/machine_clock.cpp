#include "internal/machine_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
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
// How far ahead of the clock (wall time) a program records the machine time
// when it finds the record behind the time it is about to show.
constexpr int64_t kRecordLeadNs = 5000000000;

struct ClockBase {
    uint64_t machine100ns = 0;
    int64_t monotonicNs = 0;
    double rate = 1.0;
    // The machine folder whose record ("clock.last") must reach every time
    // this clock shows; empty for a clock of no machine.
    std::string root;
    // A machine time the record is known to reach already.
    std::atomic<uint64_t> recorded{0};
};

uint64_t MachineTimeAt(const ClockBase& b, int64_t wallNs) {
    double elapsedNs = static_cast<double>(wallNs - b.monotonicNs) * b.rate;
    return b.machine100ns + static_cast<uint64_t>(elapsedNs > 0 ? elapsedNs / 100.0 : 0);
}

// Serialises the changes of a machine's record between the processes and
// threads of the machine: a lock on the machine folder itself, held for the
// life of the object. A holder that is stopped (a debugger, a suspended host)
// must not stop every clock of the machine with it: after a tenth of a second
// without the lock the change goes on unserialised, as it does when the
// folder cannot be opened.
class RecordLock {
public:
    explicit RecordLock(const std::string& root)
        : fd_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        for (int tries = 0; fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0 && tries < 100;
             ++tries) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_;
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

// Raises the machine's record to `machine100ns` unless it reaches that
// already (a record never goes back but at an orderly end); sets `standing`
// to the record as it stands afterwards. Call with the RecordLock held.
bool RaiseRecord(const std::string& root, uint64_t machine100ns, uint64_t& standing) {
    standing = ReadRecorded(root);
    if (standing >= machine100ns) {
        return true;
    }
    if (!RecordMachineTime(root, machine100ns)) {
        return false;
    }
    standing = machine100ns;
    return true;
}

// Before the clock shows `shown` (read at `wallNs`): makes sure the machine
// recorded at least that time, so that a power cut right after cannot make
// the next boot start before it. The host records ahead every second; when
// it is held up, the program records ahead itself. A program that may not
// write the machine folder shows the time all the same and tries again a
// lead later.
void CoverShownTime(ClockBase& b, uint64_t shown, int64_t wallNs) {
    int callersErrno = errno;  // reading the clock leaves errno alone
    uint64_t standing = 0;
    {
        RecordLock lock(b.root);
        standing = ReadRecorded(b.root);
        if (standing < shown) {
            uint64_t ahead = MachineTimeAt(b, wallNs + kRecordLeadNs);
            if (!RaiseRecord(b.root, ahead, standing)) {
                standing = ahead;
            }
        }
    }
    uint64_t known = b.recorded.load(std::memory_order_relaxed);
    while (known < standing &&
           !b.recorded.compare_exchange_weak(known, standing, std::memory_order_relaxed)) {
    }
    errno = callersErrno;
}

// Writes a fresh base; `replace` false keeps a base another process wrote
// first. A boot (`replace`) never starts the clock before the last machine
// time the machine recorded, and records its start.
bool WriteBase(const std::string& root, bool replace) {
    RecordLock lock(root);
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
                b->root = root;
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

ClockBase& Base() {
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
    ClockBase& b = Base();
    int64_t wallNs = WallNowNs();
    uint64_t now = MachineTimeAt(b, wallNs);
    if (!b.root.empty() && now > b.recorded.load(std::memory_order_relaxed)) {
        CoverShownTime(b, now, wallNs);
    }
    return now;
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
    uint64_t at = kvw::MachineTimeAt(base, kvw::WallNowNs() + int64_t{wallMsAhead} * 1000000);
    // Ahead of the clock the record only ever rises (a program that found the
    // host late may have recorded further); the orderly end records exactly.
    kvw::RecordLock lock(root);
    uint64_t standing = 0;
    bool ok =
        wallMsAhead == 0 ? kvw::RecordMachineTime(root, at) : kvw::RaiseRecord(root, at, standing);
    return ok ? 0 : ERROR_ACCESS_DENIED;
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
