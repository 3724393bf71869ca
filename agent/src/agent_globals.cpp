/*
 * Defines the shared process-wide values: mirroring off, no event source, no language.
 */
#include "agent_globals.h"

namespace kvagent {

std::atomic<int> EventLogEnabled{0};
HANDLE EventLogSource = INVALID_HANDLE_VALUE;
wxString UiLanguage;

}  // namespace kvagent
