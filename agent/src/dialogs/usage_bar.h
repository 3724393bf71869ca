// The usage bar of the settings dialog's disk list: a thin strip in the
// partition's colour across the top, a grey bar below it whose length is the
// used share, and a label of one or two lines over the bar. It only paints.
//
// The class has no run-time class information of its own (asked for its
// class it answers wxControl's) and no "wx" prefix, so it can never collide
// with the toolkit's own symbols.
#pragma once

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/control.h>
#include <wx/font.h>
#include <wx/pen.h>

namespace kvagent {

class SGauge : public wxControl {
public:
    // The label carries both lines: the part before its first "_" is the
    // first, the rest the second; "&&" shows one "&". The value is clamped
    // to the range; a range of 0 draws no grey bar.
    SGauge(wxWindow* parent, wxWindowID id, unsigned range, const wxPoint& position,
           const wxSize& size, const wxColour& barColour, const wxString& label, unsigned value,
           const wxValidator& validator = wxDefaultValidator, const wxString& name = wxEmptyString);

    // The bar's length in pixels, fixed at creation: later size changes keep it.
    float FillWidth() const { return fillWidth_; }
    unsigned Range() const { return range_; }
    // The two label lines as the last paint drew them.
    const wxString& FirstLine() const { return firstLine_; }
    const wxString& SecondLine() const { return secondLine_; }

    // Paints the control into any context (the paint handler passes its own).
    void PaintOn(wxDC& dc);

private:
    void Create(wxWindow* parent, wxWindowID id, unsigned range, const wxSize& size,
                const wxColour& barColour, const wxString& label, unsigned value);
    void SetRange(unsigned range);
    void OnPaint(wxPaintEvent& event);

    float fillWidth_ = 0;
    float unitWidth_ = 0;
    unsigned range_ = 0;
    wxString firstLine_;
    wxString secondLine_;
    wxPen outlinePen_;
    wxBrush barBrush_;
    wxFont labelFont_;
    wxColour textColour_;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
