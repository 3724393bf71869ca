// A link of the main window drawn by the toolkit's generic link control, so
// that it shows the colours it is given (the toolkit's own link draws the
// theme's colour whatever it is told), and that keeps the width it was made
// with unless its text needs more. Like the toolkit's own link, the whole
// link answers the pointer, not its text alone, and the link the keyboard is
// on opens on Return and keypad Enter as on Space.
#pragma once

#include <wx/hyperlink.h>
// After wx/hyperlink.h, which it builds on.
#include <wx/generic/hyperlink.h>

namespace kvagent {

class ColouredLink : public wxGenericHyperlinkCtrl {
public:
    ColouredLink() = default;
    // width: the width the link keeps while its text fits.
    ColouredLink(wxWindow* parent, int id, const wxString& label, int width, long style);

    // A link without a hover colour keeps its colour under the pointer.
    void SetHoverColour(const wxColour& colour) override;

    // The width its text takes in its font.
    int TextWidth() const;
    // Its width in the layout: the given width, or its text's when wider.
    void FitWidth();
    // Its width in the layout as its row can spare it.
    void SetLayoutWidth(int width);

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnLeaveWindow(wxMouseEvent& event);
    void OnChar(wxKeyEvent& event);
    // The link's command, as a click or a key runs it.
    void Open();
    void ShowColour();

    int givenWidth_ = -1;
    bool hasHoverColour_ = false;
    bool underPointer_ = false;
    bool clicking_ = false;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(ColouredLink);
};

}  // namespace kvagent
