// The service face of the program: the dispatcher, the service main function
// and the control handler.
#pragma once

#include <kv/win_types.h>
#include <win32/base.h>

namespace kvws {

constexpr const char16_t* kServiceName = u"kvWinServ";

// Runs the dispatcher; the program's exit code (1 when it could not start, after
// the usage text on standard output).
int RunServiceDispatcher(const char* programName);

void WINAPI SrvMgrMain(DWORD argc, LPWSTR* argv);
void WINAPI SvrMgrHandler(DWORD control);

}  // namespace kvws
