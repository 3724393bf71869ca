// A link of the main window drawn by the toolkit's generic link control, so
// that it shows the colours it is given (the toolkit's own link draws the
// theme's colour whatever it is told), and that keeps the width it was made
// with unless its text needs more.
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

    // The width the link was made with.
    int GivenWidth() const { return givenWidth_; }
    // The width its text takes in its font.
    int TextWidth() const;
    // Its width in the layout: the given width, or its text's when wider.
    void FitWidth();
    // Its width in the layout as its row can spare it.
    void SetLayoutWidth(int width);

private:
    void OnPaint(wxPaintEvent& event);

    int givenWidth_ = -1;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(ColouredLink);
};

}  // namespace kvagent
