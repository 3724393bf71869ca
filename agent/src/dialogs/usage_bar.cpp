/*
 * Draws the usage bar. Create fixes its size, font and pens, and sets the fill length from the
 * clamped value. Each paint draws the strip, the grey bar and the label split into two lines, and
 * keeps those lines for the getters.
 */
#include "usage_bar.h"

#include <wx/dcclient.h>

#include <algorithm>

namespace kvagent {

namespace {

const wxColour kFillColour(190, 190, 190);
constexpr int kStripHeight = 5;

}  // namespace

wxBEGIN_EVENT_TABLE(SGauge, wxControl) EVT_PAINT(SGauge::OnPaint) wxEND_EVENT_TABLE()

    SGauge::SGauge(wxWindow* parent, wxWindowID id, unsigned range, const wxPoint& /*position*/,
                   const wxSize& size, const wxColour& barColour, const wxString& label,
                   unsigned value, const wxValidator& /*validator*/, const wxString& /*name*/) {
    Create(parent, id, range, size, barColour, label, value);
}

void SGauge::Create(wxWindow* parent, wxWindowID id, unsigned range, const wxSize& size,
                    const wxColour& barColour, const wxString& label, unsigned value) {
    wxControl::Create(parent, id, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                      "control");
    // The size is set before SetRange, which divides the width GetSize then returns by the range.
    SetInitialSize(size);
    SetWindowStyleFlag(wxBORDER_SIMPLE);
    SetLabel(label);
    labelFont_ =
        wxFont(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Tahoma");
    textColour_ = wxColour();
    outlinePen_ = wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID);
    barBrush_ = wxBrush(barColour, wxBRUSHSTYLE_SOLID);
    // SetRange zeroes fillWidth_ and sets unitWidth_, so the fill is computed after it. For
    // example, width 200 and range 100 give a unit of 2.0, and a value of 150 is clamped to 100,
    // for a fill of 200 pixels.
    SetRange(range);
    // The used share never runs past the full bar.
    fillWidth_ = unitWidth_ * static_cast<float>(std::min(value, range_));
}

void SGauge::SetRange(unsigned range) {
    range_ = range;
    // A range of 0 has no unit: the bar stays empty.
    unitWidth_ = range == 0 ? 0.0f
                            : static_cast<float>(static_cast<double>(GetSize().GetWidth()) /
                                                 static_cast<double>(range));
    fillWidth_ = 0;
}

void SGauge::OnPaint(wxPaintEvent& /*event*/) {
    wxPaintDC dc(this);
    PaintOn(dc);
}

void SGauge::PaintOn(wxDC& dc) {
    const wxSize size = GetSize();
    dc.SetPen(outlinePen_);
    dc.SetBrush(barBrush_);
    dc.DrawRectangle(0, 0, size.GetWidth() - 4, kStripHeight);

    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(kFillColour, wxBRUSHSTYLE_SOLID));
    // Truncated to whole pixels; a fill under 1 pixel draws nothing.
    const int fill = static_cast<int>(fillWidth_);
    if (fill > 0) {
        dc.DrawRectangle(1, kStripHeight + 1, fill, size.GetHeight() - 4);
    }

    const wxString text = GetLabelText();
    // GetLabelText has already turned "&&" into "&". "C:_40 GB free" gives " C:" and " 40 GB
    // free"; without "_" the second line is a single space.
    const int split = text.Find('_');
    if (split == wxNOT_FOUND) {
        firstLine_ = " " + text;
        secondLine_ = " ";
    } else {
        firstLine_ = " " + text.Left(static_cast<size_t>(split));
        secondLine_ = " " + text.Mid(static_cast<size_t>(split) + 1);
    }
    dc.SetFont(labelFont_);
    // Create leaves the text colour invalid, which draws black.
    if (textColour_.IsOk()) {
        dc.SetTextForeground(textColour_);
    } else {
        dc.SetTextForeground(*wxBLACK);
    }
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.DrawText(firstLine_, 0, 7);
    dc.DrawText(secondLine_, 0, 21);
}

}  // namespace kvagent
