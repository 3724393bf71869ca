// GetSystemPowerStatus from the machine's configuration: [Power] ACLine.
#include <win32/windows.h>

#include <string>

#include "internal/handles.h"
#include "internal/machine_config.h"

using namespace kvw;

extern "C" {

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // An unset or empty setting reads as "online"; any word other than online or offline, in any
    // case, reports an unknown line status.
    std::string line = Setting("Power", "ACLine", "online");
    for (char& c : line) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    *status = SYSTEM_POWER_STATUS{};
    status->ACLineStatus = line == "online"    ? AC_LINE_ONLINE
                           : line == "offline" ? AC_LINE_OFFLINE
                                               : AC_LINE_UNKNOWN;
    // Battery fields are all reported unknown; only the AC line comes from the configuration.
    status->BatteryFlag = BATTERY_FLAG_UNKNOWN;
    status->BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    status->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    status->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    return TRUE;
}

}  // extern "C"
