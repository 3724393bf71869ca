// The event by which a process that takes shadow copies through the shadow-copy
// library ends a start still waiting for its helper: "Global\QM_VSS_DLLSTOP_<id>"
// with the id of that process. The process creates it (manual reset, not set)
// and sets it when it stops; a start that waits for its helper then ends the
// helper and fails as for a helper that ended without an answer. Without the
// event a start waits for its helper alone.
#pragma once

#include "win_types.h"

#define KV_SNAP_STOP_EVENT_FORMAT u"Global\\QM_VSS_DLLSTOP_%u"
#define KV_SNAP_STOP_EVENT_CHARS 64u
