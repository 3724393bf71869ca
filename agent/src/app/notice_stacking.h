// How a notice window stands among the other windows: a notification, drawn
// above every window of the desktop but the program's own modal dialogs,
// which wait for the person's answer and keep their buttons in sight.
#pragma once

class wxTopLevelWindow;

namespace kvagent::notice {

// Tells the window system, before the window first shows, that it is a
// notification of a group of its own. A window manager keeps the agent's
// main window (a dialog without an owner) above every window of the
// program's group, a notice kept above the others included, so the notice
// must not be one of them.
void MarkAsNotification(wxTopLevelWindow& window);

// Shows the notice (or shows it anew) without taking the keyboard from the
// window that has it: above every window, or, while a modal dialog of the
// program is open, right below the dialog opened last, above the windows
// the dialog stands over.
void ShowInStack(wxTopLevelWindow& window);

// From now on each modal dialog of the program shows above the notices, also
// above those on the screen when it opens; once the last one closed the
// notices go above every window again. Called once, at the start.
void KeepModalDialogsAboveNotices();

}  // namespace kvagent::notice
