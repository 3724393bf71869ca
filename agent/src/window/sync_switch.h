// Pausing and resuming protection's syncs: the private value the service
// reads before each sync is set or removed, ThreadCIB is restarted so that
// its display follows, and a pause asks the backup server for a live
// snapshot. The agent's windows are disabled under a busy notice meanwhile.
// GUI thread.
#pragma once

#include <kvStateDb.h>
#include <wx/string.h>

#include <functional>

#include "command_checks.h"

namespace kvagent {

enum class SyncChange { Pause, Resume };

// What the switch needs of the main window.
struct SyncSwitchWindow {
    // Ends ThreadCIB (waiting for it where it can).
    std::function<void()> stopCib;
    // ThreadCIB still runs.
    std::function<bool()> cibAlive;
    // Starts one ThreadCIB.
    std::function<void()> startCib;
    // A message box of the agent.
    std::function<void(const CommandBox&)> showBox;
};

// The database's private value, the restart (bounded: after 60 s of machine
// time without the old thread's end, a box with the windows enabled again
// and no new thread), then on a pause the live snapshot with the identity
// file in the folder.
void SwitchProtectionSync(SyncChange change, ZQSDB_DBHANDLE database, const wxString& folder,
                          const SyncSwitchWindow& window);

}  // namespace kvagent
