#include "coloured_link.h"

#include <wx/dcclient.h>
#include <wx/pen.h>

#include <algorithm>

namespace kvagent {

wxIMPLEMENT_DYNAMIC_CLASS(ColouredLink, wxControl);

ColouredLink::ColouredLink(wxWindow* parent, int id, const wxString& label, int width, long style)
    : wxGenericHyperlinkCtrl(parent, id, label, wxEmptyString, wxDefaultPosition, wxSize(width, -1),
                             style),
      givenWidth_(width) {
    // Bound after the generic control's own painting, so it runs in its place.
    Bind(wxEVT_PAINT, &ColouredLink::OnPaint, this);
    FitWidth();
}

// The text in the link's own colour whether the link is enabled or not, and
// the keyboard focus as a dotted frame in that colour: the theme's focus mark
// fills the whole link and hides its text.
void ColouredLink::OnPaint(wxPaintEvent& /*event*/) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.DrawText(GetLabel(), GetLabelRect().GetTopLeft());
    if (HasFocus()) {
        dc.SetPen(wxPen(GetForegroundColour(), 1, wxPENSTYLE_DOT));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(GetClientRect());
    }
}

int ColouredLink::TextWidth() const {
    // Measured afresh each time (the best size would not go below the
    // width the link already has).
    return DoGetBestClientSize().x;
}

void ColouredLink::FitWidth() {
    SetLayoutWidth(std::max(givenWidth_, TextWidth()));
}

void ColouredLink::SetLayoutWidth(int width) {
    SetMinSize(wxSize(width, GetMinSize().y));
    InvalidateBestSize();
}

}  // namespace kvagent
