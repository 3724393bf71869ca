// The display of a backup schedule: enabled, lapsed, or unknown when the
// schedule file cannot be read.
#pragma once

#include "schedule_files.h"
#include "state_display.h"

namespace kvagent {

// The reading's log lines come after "AGENT: DISPLAY_SCHEDULE_BACKUP_INFO";
// the notice is shown at once and the two-hour timer is stopped.
StateDisplay ScheduleStateDisplay(const ScheduleReading& reading);

}  // namespace kvagent
