/*
 * Turns the program's arguments into a Command and builds the usage text. ParseCommandLine tries
 * -r first, then the switches that must stand alone, then the two that take exactly one value. Any
 * other arrangement leaves the kind at kRunService.
 */
#include "command_line.h"

#include <win32/wtext.h>

namespace kvws {

namespace {

struct SoleSwitch {
    const WCHAR* text;
    CommandKind kind;
};

// These switches count only as the sole argument (argc of 2). A value after one of them makes the
// line fall through to kRunService.
constexpr SoleSwitch kSoleSwitches[] = {
    {u"-togwinevt", CommandKind::kToggleWinEvt},
    {u"-togiscsi", CommandKind::kToggleIscsi},
    {u"-togasrbcd", CommandKind::kToggleAsrBcd},
    {u"-c", CommandKind::kQueryState},
    {u"-x", CommandKind::kResetStateDb},
    {u"-y", CommandKind::kRemoveDiskMaps},
    {u"-i", CommandKind::kInstall},
    {u"-u", CommandKind::kUninstall},
    {u"-k", CommandKind::kStopService},
};

bool Is(const WCHAR* argument, const WCHAR* name) {
    return KvWcsICmp(argument, name) == 0;
}

}  // namespace

Command ParseCommandLine(int argc, const WCHAR* const* argv) {
    Command command;
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        return command;
    }
    const WCHAR* first = argv[1];
    // -r takes every argument after it, possibly none; for example, argc 4 gives the two values
    // argv[2] and argv[3].
    if (Is(first, u"-r")) {
        command.kind = CommandKind::kStartService;
        command.values.assign(argv + 2, argv + argc);
        return command;
    }
    // When no table entry matches, the kind stays kRunService, so an unknown sole switch starts
    // the dispatcher.
    if (argc == 2) {
        for (const SoleSwitch& entry : kSoleSwitches) {
            if (Is(first, entry.text)) {
                command.kind = entry.kind;
                return command;
            }
        }
        return command;
    }
    // These switches need exactly one value after them; with more arguments they too fall back to
    // kRunService.
    if (argc == 3) {
        if (Is(first, u"-forcesrvip")) {
            command.kind = CommandKind::kForceServerIp;
        } else if (Is(first, u"-s")) {
            command.kind = CommandKind::kSendCommand;
        } else {
            return command;
        }
        command.values.push_back(argv[2]);
    }
    return command;
}

std::string UsageText(const char* programName) {
    // A null program name becomes an empty string rather than being passed to std::string.
    const std::string name = programName != nullptr ? programName : "";
    std::string text = "\nAre you trying to run this Service as a Console App?\n";
    text += "  Service Control: " + name + " [-i] [-u] [-r <restart|nomain>] [-k]\n";
    text += "  Installer Admin: " + name + " [-c] [-x] [-y]\n";
    text += "  Toggle WinEvent: " + name + " -togwinevt\n";
    text += "  Toggle iSCSI: " + name + " -togiscsi\n";
    text += "  Toggle ASR BCD: " + name + " -togasrbcd\n";
    text += "  Force Server IP: " + name + " -forcesrvip <new-ip>\n";
    text += "  Send Command: " + name + " -s <bstat|bprot|bcan|ccan>\n\n";
    return text;
}

}  // namespace kvws
