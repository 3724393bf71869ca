// The tray menu's "Save Diagnostics File": the archive is built in the
// working folder, the user chooses where to save it, and it is copied there.
#pragma once

namespace kvagent {

struct AgentState;

// Builds tmp.zip, asks for the target (starting in the user's Documents),
// copies the archive there and deletes tmp.zip in every case. A build or a
// copy that fails is told in a box. The name comes from the config row of
// the agent's database (none reached yet: "Diagnostics.zip").
void SaveDiagnosticsFile(AgentState& state);

}  // namespace kvagent
