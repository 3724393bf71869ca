// kvWinServ: the backup service "BSI/CIB Manager", and, from a command line, its
// administration tool.
#include "admin_commands.h"
#include "command_line.h"
#include "console_log.h"
#include "service_control.h"

#include <win32/wtext.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace kvws;
    InstallSystemLogHooks();
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        wide.push_back(kv::ToUtf16(argv[i]));
    }
    // These pointers are taken only after `wide` has stopped growing, so no reallocation moves a
    // string under them; `wide` must outlive every use of `arguments`.
    std::vector<const WCHAR*> arguments;
    for (const std::u16string& argument : wide) {
        arguments.push_back(argument.c_str());
    }
    Command command = ParseCommandLine(argc, arguments.data());
    // The first value, or null when the command has none; only the forced-address and send-command
    // cases read it.
    const WCHAR* value = command.values.empty() ? nullptr : command.values[0];
    // Each administration command ends the program with its own code; only kRunService leaves the
    // switch and reaches the dispatcher.
    switch (command.kind) {
        case CommandKind::kToggleWinEvt:
            return ToggleFlagFile(u"allow.winevt");
        case CommandKind::kToggleIscsi:
            return ToggleFlagFile(u"allow.iscsi");
        case CommandKind::kToggleAsrBcd:
            return ToggleFlagFile(u"block.asrbcd");
        case CommandKind::kQueryState:
            return QueryServiceState();
        case CommandKind::kResetStateDb:
            return ResetStateDb();
        case CommandKind::kRemoveDiskMaps:
            return RemoveDiskMapFiles();
        case CommandKind::kInstall:
            return static_cast<int>(InstallService());
        case CommandKind::kUninstall:
            return static_cast<int>(UninstallService());
        case CommandKind::kStartService:
            // Every value the command line gave is passed on as a start argument, with their
            // count.
            return static_cast<int>(StartInstalledService(
                command.values.data(), static_cast<DWORD>(command.values.size())));
        case CommandKind::kStopService:
            return static_cast<int>(StopInstalledService());
        case CommandKind::kForceServerIp:
            return ForceServerAddress(value);
        case CommandKind::kSendCommand:
            return SendServiceCommand(value);
        case CommandKind::kRunService:
            break;
    }
    // With an empty argv the dispatcher gets the fixed name instead of argv[0].
    return RunServiceDispatcher(argc > 0 ? argv[0] : "kvWinServ");
}
