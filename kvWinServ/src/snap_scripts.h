// The user's pre and post scripts around a snapshot (MakeSnap), and the pre
// script that the service's stop left running: its post script is still due
// when it ends well within the stop's limit.
#pragma once

#include <kv/win_types.h>

#include <functional>

namespace kvws {

// The pre script, when the file exists; true when it ran and ended with 0.
// Once the stop's event (stopEvent) is set it is not started (heldBack), and a
// pre script under way when the event comes is left running and kept for
// FollowPreScriptLeftRunning.
bool RunPreScript(HANDLE stopEvent, bool* heldBack);

// The post script, when the file exists; true when it ran and ended with 0. It
// is started even once the stop's event is set, and then left to run.
bool RunPostScript(HANDLE stopEvent);

// By the stop, once its workers have ended or been given up on: waits for a
// pre script left running until the machine tick `limitEnd` (the end of the
// stop's limit) and, when it ended with 0 by then, starts its post script and
// leaves it to run. Nothing to do when no pre script was left running.
// stillStopping is called about every second of the wait.
void FollowPreScriptLeftRunning(ULONGLONG limitEnd, const std::function<void()>& stillStopping);

}  // namespace kvws
