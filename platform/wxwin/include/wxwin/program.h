// Start-up of a wx program of the machine: call kv::wxwin::Start() from the
// application's OnInit (on the GUI thread, before the main loop runs).
#pragma once

#include <cstdint>
#include <functional>

namespace kv::wxwin {

// A thread message that reached the GUI thread's queue (not WM_QUIT, which
// the library handles): true when the handler took it.
using MessageHandler = std::function<bool(uint32_t message, uint64_t wParam, uint64_t lParam)>;

// Routes wx asserts to standard error unless the program routed them to its
// log already (asserts.h), joins the process's session, makes the GUI thread's message queue and
// starts taking its messages: WM_QUIT ends the active event loop (with wParam
// as its exit code), as on Windows. False when the queue could not be made.
bool Start();
// Stops taking messages (OnExit calls it; the queue goes with the process).
void Stop();
// The GUI thread's id, the one other programs post to; 0 before Start.
uint32_t GuiThreadId();
// Other messages of the queue go to this handler (the GUI thread calls it).
void SetMessageHandler(MessageHandler handler);

}  // namespace kv::wxwin
