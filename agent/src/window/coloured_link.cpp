#include "coloured_link.h"

#include <algorithm>

namespace kvagent {

wxIMPLEMENT_DYNAMIC_CLASS(ColouredLink, wxControl);

ColouredLink::ColouredLink(wxWindow* parent, int id, const wxString& label, int width, long style)
    : wxGenericHyperlinkCtrl(parent, id, label, wxEmptyString, wxDefaultPosition, wxSize(width, -1),
                             style),
      givenWidth_(width) {
    FitWidth();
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
