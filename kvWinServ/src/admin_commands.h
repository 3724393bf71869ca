// The administration face of the program: each function runs one switch of the
// command line and returns the program's exit code.
#pragma once

#include <kv/win_types.h>

namespace kvws {

int ToggleFlagFile(const WCHAR* name);
int QueryServiceState();
int ResetStateDb();
int RemoveDiskMapFiles();
int ForceServerAddress(const WCHAR* address);
int SendServiceCommand(const WCHAR* word);

// Service installation and control through the service control manager; 0 or
// the Windows error.
DWORD InstallService();
DWORD UninstallService();
DWORD StartInstalledService(const WCHAR* const* arguments, DWORD count);
DWORD StopInstalledService();

// Whether the installed service is stopped: true when it is stopped or not
// installed, false while it runs, starts, stops or its state cannot be read.
bool InstalledServiceStopped();

}  // namespace kvws
