/*
 * Keeps a top-level window no larger than the work area of its display. Each show, and each resize
 * that leaves the window too big, queues a Fit with CallAfter so that it runs after the toolkit
 * has finished with the event. Fit then clamps each side to the work area and centres the window
 * within it.
 */
#include "screen_fit.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace kvagent {
namespace {

wxRect WorkAreaOf(const wxTopLevelWindow& window) {
    const int index = wxDisplay::GetFromWindow(&window);
    // A window that lies on no display is measured against display 0.
    return wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
}

bool Beyond(const wxTopLevelWindow& window, const wxRect& area) {
    const wxSize size = window.GetSize();
    return size.x > area.width || size.y > area.height;
}

void Fit(wxTopLevelWindow& window) {
    const wxRect area = WorkAreaOf(window);
    // Checked again when the queued call runs, because the window may have been hidden or already
    // brought within the area in the meantime.
    if (!window.IsShown() || !Beyond(window, area)) {
        return;
    }
    const wxSize size = window.GetSize();
    // Each side is clamped on its own. For example, 2000x700 on a 1920x1040 area becomes 1920x700,
    // placed at area.x + 0 and area.y + 170.
    window.SetSize(std::min(size.x, area.width), std::min(size.y, area.height));
    window.SetPosition(wxPoint(area.x + (area.width - std::min(size.x, area.width)) / 2,
                               area.y + (area.height - std::min(size.y, area.height)) / 2));
}

}  // namespace

void KeepWithinWorkArea(wxTopLevelWindow& window) {
    // After the toolkit's own sizing of the event: the fit comes next.
    window.Bind(wxEVT_SHOW, [&window](wxShowEvent& event) {
        event.Skip();
        if (event.IsShown()) {
            window.CallAfter([&window] { Fit(window); });
        }
    });
    window.Bind(wxEVT_SIZE, [&window](wxSizeEvent& event) {
        event.Skip();
        if (Beyond(window, WorkAreaOf(window))) {
            window.CallAfter([&window] { Fit(window); });
        }
    });
}

}  // namespace kvagent
