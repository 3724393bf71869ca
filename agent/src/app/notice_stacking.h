// How a notice window stands among the other windows: a notification,
// drawn above every window of the desktop.
#pragma once

class wxTopLevelWindow;

namespace kvagent::notice {

// Tells the window system, before the window first shows, that it is a
// notification of a group of its own. A window manager keeps the agent's
// main window (a dialog without an owner) above every window of the
// program's group, a notice kept above the others included, so the notice
// must not be one of them.
void MarkAsNotification(wxTopLevelWindow& window);

// Raises the shown window above the others, without taking the keyboard
// from the window that has it.
void RaiseAbove(wxTopLevelWindow& window);

}  // namespace kvagent::notice
