// The program's command line: which face it shows (service or administration
// tool) and with which values.
#pragma once

#include <kv/win_types.h>

#include <string>
#include <vector>

namespace kvws {

enum class CommandKind {
    kRunService,  // anything else, or nothing: the service dispatcher
    kToggleWinEvt,
    kToggleIscsi,
    kToggleAsrBcd,
    kQueryState,
    kResetStateDb,
    kRemoveDiskMaps,
    kInstall,
    kUninstall,
    kStartService,
    kStopService,
    kForceServerIp,
    kSendCommand,
};

struct Command {
    CommandKind kind = CommandKind::kRunService;
    std::vector<const WCHAR*> values;  // the arguments after the switch
};

// argv[0] is the program. Switches are compared without regard to case; those
// without a value count only as the sole argument, -forcesrvip and -s only with
// exactly one value, -r with any number.
Command ParseCommandLine(int argc, const WCHAR* const* argv);

// The text standard output receives when the dispatcher cannot start, every
// "%s" being the program's name as it was started.
std::string UsageText(const char* programName);

// Exit codes of the administration functions.
constexpr int kExitOk = 0;
constexpr int kExitFail = 254;

}  // namespace kvws
