// The event "Global\QM_VSS_DLLEXE" between the library and the helper.
#pragma once

#include <win32/windows.h>

namespace kvshadow {

// Creates the event afresh: auto-reset, not set, for SYSTEM and the
// administrators only. An event left over from an earlier run (its helper still
// holding shadow copies and waiting on it) is set once so that the helper lets
// them go, and the event is created only once it has disappeared. Null when it
// cannot be created or the old one persists.
HANDLE CreateSnapEvent();

}  // namespace kvshadow
