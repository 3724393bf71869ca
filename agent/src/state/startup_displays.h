// The displays the main window shows where its start-up ends before the main
// state: the schedule runner not reached, the service silent, the database
// not opened, the start-up check failed, a recovered system and a changed
// disk configuration. Each is drawn first, then its box (warning icon, one
// OK) is shown, then its notice when it has one.
#pragma once

#include <optional>

#include "state_display.h"

namespace kvagent {

struct StartupDisplay {
    // What the window draws (no box, no notice).
    StateDisplay drawn;
    AlertBox box;
    // Stored as the pending notice and shown after the box, with the
    // two-hour repetition started.
    std::optional<BalloonNotice> notice;
};

// The schedule runner could not be reached.
StartupDisplay RunnerLinkErrorDisplay();
// The service did not answer the start-up probes.
StartupDisplay ServiceLostDisplay();
// The agent's database could not be opened.
StartupDisplay DatabaseOpenErrorDisplay();
// The state rows could not be read for the start-up check.
StartupDisplay StartupCheckErrorDisplay();
// A machine restored from a backup; schedulesRemoved: the schedule files
// were there and have been removed.
StartupDisplay RecoveredSystemDisplay(bool schedulesRemoved);
// The machine's disks changed since the backup was configured.
StartupDisplay DiskChangeDisplay(bool schedulesRemoved);

}  // namespace kvagent
