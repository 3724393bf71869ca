#include "internal/machine_zone.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "internal/machine_config.h"

namespace kvw {

namespace {

// A zone name of the tz database that names a file there: letters, digits
// and "_+-/", no "..", not absolute.
bool IsZoneName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '+' || c == '-' || c == '/';
        if (!ok) {
            return false;
        }
    }
    const char* dir = getenv("TZDIR");
    std::string path =
        std::string(dir != nullptr && dir[0] != 0 ? dir : "/usr/share/zoneinfo") + "/" + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FixedOffsetTz(int minutesEast) {
    if (minutesEast == 0) {
        return "UTC0";
    }
    // POSIX counts hours west of UTC: UTC+01:30 is "<+0130>-01:30".
    char sign = minutesEast > 0 ? '+' : '-';
    int m = minutesEast > 0 ? minutesEast : -minutesEast;
    char text[32];
    snprintf(text, sizeof(text), "<%c%02d%02d>%c%02d:%02d", sign, m / 60, m % 60,
             minutesEast > 0 ? '-' : '+', m / 60, m % 60);
    return text;
}

std::mutex& ZoneLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

std::string MachineZoneTz() {
    std::string name = Setting("Machine", "TimeZone");
    if (IsZoneName(name)) {
        return name;
    }
    return FixedOffsetTz(static_cast<int>(SettingNumber("Machine", "UtcOffsetMinutes", 0)));
}

void ApplyMachineZone() {
    std::lock_guard<std::mutex> guard(ZoneLock());
    // The zone the process had before the layer first set the machine's.
    static bool saved = false;
    static bool hadZone = false;
    static std::string* original = new std::string;
    if (!saved) {
        const char* tz = getenv("TZ");
        hadZone = tz != nullptr;
        *original = hadZone ? tz : "";
        saved = true;
    }
    if (!MachineRoot().empty()) {
        setenv("TZ", MachineZoneTz().c_str(), 1);
    } else if (hadZone) {
        setenv("TZ", original->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

int64_t ZoneOffsetSecondsAt(int64_t utcSeconds) {
    time_t t = static_cast<time_t>(utcSeconds);
    tm parts{};
    if (localtime_r(&t, &parts) == nullptr) {
        return 0;
    }
    return parts.tm_gmtoff;
}

int64_t LocalToUtcSeconds(int64_t localSeconds) {
    // The offsets just before and just after the local time; where they
    // differ, the one whose UTC instant maps back to this local time.
    int64_t early = ZoneOffsetSecondsAt(localSeconds - 86400);
    int64_t late = ZoneOffsetSecondsAt(localSeconds + 86400);
    int64_t candidates[] = {early, late};
    for (int64_t offset : candidates) {
        if (ZoneOffsetSecondsAt(localSeconds - offset) == offset) {
            return localSeconds - offset;
        }
    }
    return localSeconds - early;  // skipped by a change to summer time
}

}  // namespace kvw

extern "C" {

// Every process of a machine has the machine's zone from its start, however
// it was started.
__attribute__((constructor)) static void KvApplyMachineZoneAtLoad() {
    if (getenv("KV_MACHINE_ROOT") != nullptr) {
        kvw::ApplyMachineZone();
    }
}

}  // extern "C"
