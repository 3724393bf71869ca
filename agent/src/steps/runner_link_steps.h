// The steps of the main window's link to the schedule runner over the link's
// own state, apart from the window and the socket's events: a connect begun,
// a try failed, a connect ended, a message that waits for the reconnect, the
// bytes of a message taken as they arrive and the socket lost. The window
// carries out what each step asks (its log lines first, then its actions).
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "runner_link_files.h"
#include "runner_link_state.h"

namespace kvagent {

// Starts a connect unless one is under way or the link is up: no tries made
// yet; without a message waiting, it is the window build's connect. True
// when a connect started.
bool BeginRunnerConnect(RunnerLinkState& link);

// A try starts: it counts.
void BeginRunnerTry(RunnerLinkState& link);

// After a try that failed (its socket given up): true when another try may
// follow, false once every try was made.
bool RunnerTryFailed(RunnerLinkState& link);

// What the end of a connect asks of the window.
struct RunnerConnectEnd {
    std::vector<wxString> logLines;
    // The window build's connect failed: the link error is shown.
    bool showLinkError = false;
    // The window build's connect succeeded: the service probe starts.
    bool startHeartBeat = false;
    // The message that waited for the link, sent now.
    std::optional<unsigned char> send;
};
RunnerConnectEnd EndRunnerConnect(RunnerLinkState& link, bool connected);

// The link is up and its socket connected: a message goes out at once.
bool RunnerLinkUp(const RunnerLinkState& link);

// A message to send without a link: it waits for the reconnect (a later one
// replaces it); the link counts as down.
void KeepForReconnect(RunnerLinkState& link, unsigned char code);

// What the bytes that arrived make of the message being read (bytes beyond
// the message's end are not taken).
enum class RunnerBytes {
    // The message is whole: take it (TakeRunnerMessage).
    Whole,
    // Part of it came: the rest may follow within kRunnerMessageWaitMs.
    Partial,
    // Nothing of a message yet.
    None,
};
RunnerBytes AddRunnerBytes(RunnerLinkState& link, const unsigned char* bytes, size_t count);

// The message read so far (whole, or given up after the wait), read and
// forgotten.
RunnerMessage TakeRunnerMessage(RunnerLinkState& link);

// The runner closed the link: its socket and any part of a message are
// given up.
void ForgetRunnerSocket(RunnerLinkState& link);

}  // namespace kvagent
