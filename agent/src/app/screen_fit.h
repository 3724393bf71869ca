// Windows that the toolkit sizes by itself (GTK's file chooser takes a size of
// its own, wider and higher than a 1024 x 768 console) are kept within the
// screen's work area, so that their buttons can be reached.
#pragma once

class wxTopLevelWindow;

namespace kvagent {

// From now on, each time the toolkit's GTK window (a native dialog such as
// the file chooser) takes a size beyond the work area of its display, it is
// made to fit there, with room for a caption, and centred on it.
void KeepWithinWorkArea(wxTopLevelWindow& window);

}  // namespace kvagent
