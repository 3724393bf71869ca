// The agent's own log, kvagent.log in the working folder (the data folder):
// one line per call, opened and closed each time so that it can be read,
// copied or zipped while the agent runs, with an optional copy of each
// message to the event log.
#pragma once

#include <kv/win_types.h>
#include <wx/string.h>

#include <functional>

namespace kvagent {

// The log file and its previous copy, relative to the working folder.
inline constexpr const char* kLogFileName = "kvagent.log";
inline constexpr const char* kOldLogFileName = "kvagent.old";
// A log larger than this is rotated at start-up.
inline constexpr long long kLogRotateBytes = 512000;

// Appends "<ctime-form local time> - <message>\r\n" as UTF-8 and, when the
// event-log mirror is on, reports the message there. false when the log
// could not be opened, also when its name in the shared data folder is a link
// or one of several names of a file (never written through); the failure
// notifier (below) is told then.
bool WriteAgentLog(const wxString& message);

// At start-up: a log above kLogRotateBytes is copied to kvagent.old and only
// then emptied, and the line "---------- Rotated Log ----------" is written.
// A failed copy leaves the log as it is, so no line is ever lost.
void RotateAgentLog();

// Called (on the writing thread) when a line could not be written. The
// application decides how the user is told; none set: nothing is shown.
void SetLogFailureNotifier(std::function<void()> notifier);

// The event-log mirror: each message is reported to this registered event
// source too. The application opens and closes the source; it turns the
// mirror off (INVALID_HANDLE_VALUE or null) before closing it.
void SetLogEventSource(HANDLE source);

}  // namespace kvagent
