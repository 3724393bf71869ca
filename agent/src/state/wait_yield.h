// What the GUI thread handles while it waits for a worker thread (pause,
// resume, a thread's stop): only the window system's drawing, so that the
// busy notice and the windows stay painted. The user's input (clicks, keys,
// the tray menu), timers and queued events wait for the end of the wait: a
// command chosen meanwhile, Exit among them, runs once the wait is over and
// cannot destroy what the waiting code still uses.
#pragma once

namespace kvagent {

void YieldWhileWaiting();

}  // namespace kvagent
