// Process-wide values of the agent shared by its parts.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>

#include <atomic>

namespace kvagent {

// 1 when the flag file allow.winevt existed at start-up.
extern std::atomic<int> EventLogEnabled;
// The registered event source "Korvane"; INVALID_HANDLE_VALUE until opened.
extern HANDLE EventLogSource;
// The canonical name of the loaded display language ("ja_JP"), empty when
// the agent shows its English texts.
extern wxString UiLanguage;

}  // namespace kvagent
