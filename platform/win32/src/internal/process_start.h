// Starting a child process: CreateProcessW, and CreateProcessAsUserA with the
// user of a logon token.
#pragma once

#include <win32/process.h>

#include "token_object.h"

namespace kvw {

// `user` null or not a logon token: the child runs as the caller.
BOOL StartProcess(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles,
                  DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                  LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInfo,
                  const TokenObject* user);

}  // namespace kvw
