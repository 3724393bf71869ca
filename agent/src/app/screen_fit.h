// Windows that the toolkit sizes by itself (GTK's file chooser takes a size of
// its own, wider and higher than a 1024 x 768 console) are kept within the
// screen's work area, so that their buttons can be reached; so are the
// toolkit's tooltips and the agent's notices, so that they are read whole.
#pragma once

#include <wx/gdicmn.h>

class wxTopLevelWindow;

namespace kvagent {

// The window's rectangle moved the least into the area: a window larger
// than the area keeps its left or top edge on the area's.
wxRect MovedInto(const wxRect& window, const wxRect& area);

// From now on, each time the toolkit's GTK window (a native dialog such as
// the file chooser) takes a size beyond the work area of its display, it is
// made to fit there, with room for a caption, and centred on it.
void KeepWithinWorkArea(wxTopLevelWindow& window);

// From now on, each tooltip of the toolkit (GTK's own tooltip windows, such
// as the tray icon's) that is moved or sized beyond the work area of its
// display is moved back into it. GTK places a tooltip inside when it shows
// it, but one whose text grows while it shows grows from where it stands,
// past the screen's edge for the tray icon's at the screen's right.
void KeepTooltipsWithinWorkArea();

}  // namespace kvagent
