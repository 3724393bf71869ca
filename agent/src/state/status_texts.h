// The pieces of text that the state displays share, and the links that most
// of them set alike.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>

#include <cstdint>

#include "state_display.h"

namespace kvagent {

// The unset placeholder of the config row's texts and of a time text.
inline constexpr const char* kUnsetPlaceholder = "QM";

// A text of a state-database row.
wxString RowText(const WCHAR* text);

// The agent name and the server address as the window shows them: both
// "Not Configured" when either is still the placeholder.
struct AgentLabels {
    wxString name;
    wxString server;
};
AgentLabels AgentLabelsOf(const WCHAR* client, const WCHAR* server);

// "Backup Date: " and the backup time (nothing after it for 0).
wxString DateLine(std::uint64_t lastSnapSeconds);
// "Backup Date: " with no time.
wxString EmptyDateLine();
// "Last Sync: " and the time, or "Last Sync: --" when there is none.
wxString LastSyncLine(std::uint64_t lastSyncSeconds);
// "Backup Type: One Time Backup" for the one-time type, otherwise the
// protection backup's line.
wxString TypeLine(std::uint32_t bsiType);
wxString ProtectionTypeLine();

// The links as the displays leave them when they do not offer them.
LinkDisplay HiddenDeleteScheduleLink();
LinkDisplay HiddenBadSectorLink();
LinkDisplay HiddenPauseSyncLink();
LinkDisplay HiddenResumeSyncLink();
GaugeDisplay HiddenGauge();

// The bad-sector link when the backup met unreadable sectors: offered
// unless the operator's marker turns the warning off.
LinkDisplay BadSectorLink(bool offered);

}  // namespace kvagent
