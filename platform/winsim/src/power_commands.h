// The power of a running machine from the command line: an orderly shut-down
// (as SIGTERM to `serve` does), an orderly reboot (as a program's
// ExitWindowsEx(EWX_REBOOT) does) and a power cut (as SIGKILL does: nothing
// is flushed or recorded). Each finds the machine's host through its socket
// and returns once the host's run has ended (for a reboot: once the machine
// serves again). Exit status 0, 1 when the machine is not running or refuses.
#pragma once

namespace kv::winsim {

enum class PowerCommand { Shutdown, Reboot, PowerCut };

int RunPowerCommand(const char* folder, PowerCommand command);

}  // namespace kv::winsim
