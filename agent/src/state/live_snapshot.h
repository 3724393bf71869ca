// The live snapshot the agent asks the backup server for when the user
// pauses protection: the session's identity file, the config row's name,
// server and client id, and the server's "snap" live command.
#pragma once

#include <kv/win_types.h>
#include <kvStateDb.h>
#include <wx/string.h>

#include <vector>

namespace kvagent {

struct LiveSnapshotOutcome {
    // 0 when the snapshot was taken, 1 when not.
    int result = 1;
    // Ends with "AGENT: CREATE_SNAPSHOT_OK" or "AGENT: CREATE_SNAPSHOT_FAILED"
    // (with the error's name where there is one).
    std::vector<wxString> logLines;
};

// What the live command's result means: the server had no snapshot to take
// or the image was locked are failures of their own; any other error is a
// failure named in the log.
LiveSnapshotOutcome LiveCommandOutcome(UINT32 code);

// Writes the identity file into the folder (a path of the platform), reads
// the config row and runs the live command. The identity file is gone
// afterwards on every path.
LiveSnapshotOutcome TakeLiveSnapshot(ZQSDB_DBHANDLE database, const wxString& folder);

}  // namespace kvagent
