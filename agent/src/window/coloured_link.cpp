#include "coloured_link.h"

#include <dlfcn.h>
#include <wx/cursor.h>
#include <wx/dcclient.h>
#include <wx/pen.h>
#include <wx/toplevel.h>

#include <algorithm>

namespace kvagent {
namespace {

// Whether the link's window shows where the keyboard focus is: the
// toolkit's windows show it once the keyboard is used in them, not while
// only the pointer is. Its GTK window is asked, the function looked up at
// run time (the wx headers bring no GTK declarations).
bool FocusShown(wxWindow* link) {
    using GetFocusVisible = int (*)(void*);
    static const auto getFocusVisible =
        reinterpret_cast<GetFocusVisible>(dlsym(RTLD_DEFAULT, "gtk_window_get_focus_visible"));
    wxWindow* top = wxGetTopLevelParent(link);
    return getFocusVisible == nullptr || top == nullptr || getFocusVisible(top->GetHandle()) != 0;
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ColouredLink, wxControl);

ColouredLink::ColouredLink(wxWindow* parent, int id, const wxString& label, int width, long style)
    : wxGenericHyperlinkCtrl(parent, id, label, wxEmptyString, wxDefaultPosition, wxSize(width, -1),
                             style),
      givenWidth_(width) {
    // Bound after the generic control's own handlers, so they run in their place.
    Bind(wxEVT_PAINT, &ColouredLink::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &ColouredLink::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &ColouredLink::OnLeftUp, this);
    Bind(wxEVT_MOTION, &ColouredLink::OnMotion, this);
    Bind(wxEVT_LEAVE_WINDOW, &ColouredLink::OnLeaveWindow, this);
    Bind(wxEVT_CHAR, &ColouredLink::OnChar, this);
    FitWidth();
}

void ColouredLink::SetHoverColour(const wxColour& colour) {
    wxGenericHyperlinkCtrl::SetHoverColour(colour);
    hasHoverColour_ = true;
}

// The text in the link's own colour whether the link is enabled or not (the
// generic control may draw a disabled one in the toolkit's grey), and the
// keyboard focus, where the window shows it, as a dotted frame in that colour.
void ColouredLink::OnPaint(wxPaintEvent& /*event*/) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.DrawText(GetLabel(), GetLabelRect().GetTopLeft());
    if (HasFocus() && FocusShown(this)) {
        dc.SetPen(wxPen(GetForegroundColour(), 1, wxPENSTYLE_DOT));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(GetClientRect());
    }
}

// The whole link answers the pointer, its room beside the text too, as the
// toolkit's own link does.
void ColouredLink::OnLeftDown(wxMouseEvent& /*event*/) {
    clicking_ = true;
}

void ColouredLink::OnLeftUp(wxMouseEvent& event) {
    const bool clicked = clicking_ && GetClientRect().Contains(event.GetPosition());
    clicking_ = false;
    if (clicked) {
        Open();
    }
}

// The link the keyboard is on opens on Space, Return and keypad Enter, as the
// system's own link controls do (the generic control opens on Space alone).
// The key is taken here, so nothing else acts on it as well.
void ColouredLink::OnChar(wxKeyEvent& event) {
    switch (event.GetKeyCode()) {
        case WXK_SPACE:
        case WXK_NUMPAD_SPACE:
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            Open();
            break;
        default:
            event.Skip();
    }
}

void ColouredLink::Open() {
    // What the link opens (a dialog, a box) takes the pointer, and the link
    // hears no leave: it shows its colour at rest until the pointer moves
    // over it again.
    underPointer_ = false;
    SetCursor(*wxSTANDARD_CURSOR);
    SetVisited(true);
    ShowColour();
    SendEvent();
}

void ColouredLink::OnMotion(wxMouseEvent& /*event*/) {
    if (!underPointer_) {
        underPointer_ = true;
        SetCursor(wxCursor(wxCURSOR_HAND));
        ShowColour();
    }
}

void ColouredLink::OnLeaveWindow(wxMouseEvent& /*event*/) {
    if (underPointer_) {
        underPointer_ = false;
        SetCursor(*wxSTANDARD_CURSOR);
        ShowColour();
    }
}

// Under the pointer the hover colour, where the link has one; else the
// visited or the normal colour.
void ColouredLink::ShowColour() {
    if (underPointer_ && hasHoverColour_) {
        SetForegroundColour(GetHoverColour());
    } else {
        SetForegroundColour(GetVisited() ? GetVisitedColour() : GetNormalColour());
    }
    Refresh();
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
