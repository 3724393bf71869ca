/*
 * Builds the main window's fixed layout and turns state displays into widget changes.
 * BuildMainWindowControls runs once: a banner picture, the menu links in a frame drawn from
 * pictures, the agent-name and server rows, then the status and detail boxes, each a white
 * BoxPanel between FrameSide pictures. It returns the control pointers, which ShowLoadingDisplay
 * and ApplyStateDisplay use afterwards. A StateDisplay changes only the parts it holds a value
 * for; the rest keep what they showed before. Every applied display fits the detail rows again
 * with FitRow, then lays out and repaints the detail panel.
 */
#include "main_window_layout.h"

#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>
#include <initializer_list>

#include "coloured_link.h"
#include "embedded_images.h"
#include "status_texts.h"
#include "text_helpers.h"

namespace kvagent {
namespace {

const wxColour kWindowBackground(255, 148, 77);
const wxColour kWhite(255, 255, 255);
const wxColour kBlack(0, 0, 0);
const wxColour kRed(255, 0, 0);
const wxColour kBlue(0, 0, 255);
const wxColour kMenuHover(255, 102, 0);
const wxColour kMenuGrey(150, 150, 150);

// The menu panel fills its frame (373 = 7 + 357 + 9), so that the four links
// and their separators fit in the frame drawn around them.
constexpr int kMenuPanelWidth = 357;
// The detail panel fills its frame (363 = 10 + 343 + 10): the detail text
// and its margins; its rows of links keep within that width.
constexpr int kDetailTextWidth = 305;
constexpr int kDetailTextMargin = 19;
constexpr int kDetailPanelWidth = kDetailTextWidth + 2 * kDetailTextMargin;

// Any weight other than bold becomes normal, so each font is either bold or normal Tahoma.
wxFont Tahoma(int points, wxFontWeight weight) {
    return wxFont(
        wxFontInfo(points)
            .Family(wxFONTFAMILY_SWISS)
            .FaceName("Tahoma")
            .Weight(weight == wxFONTWEIGHT_BOLD ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL));
}

// A row of links keeps within its panel's width: each link has its given
// width, or its text's when wider (a longer language); when the row then
// needs more than the panel has, the links with room beside their text give
// it up, in the order listed, down to their text's width.
void FitRow(wxBoxSizer* row, int panelWidth, std::initializer_list<ColouredLink*> links) {
    // Widths are set first so that the measured excess uses the widths described above.
    for (ColouredLink* link : links) {
        link->FitWidth();
    }
    // CalcMin counts the whole row: the links, the separators or spacers, and every border. For
    // example, a row needing 370 in a 357-wide panel has an excess of 13.
    int excess = row->CalcMin().x - panelWidth;
    for (ColouredLink* link : links) {
        if (excess <= 0) {
            break;
        }
        const int width = link->GetMinSize().x;
        // Only the room beside a link's text can be cut. Continuing the example, a link of width
        // 71 with text 60 gives up min(13, 11) = 11; the next link, width 70 with text 65, gives
        // min(2, 5) = 2, and the excess reaches 0.
        const int cut = std::min(excess, width - link->TextWidth());
        // A hidden link is skipped, and so is one whose text already fills or exceeds its width
        // (cut <= 0).
        if (link->IsShown() && cut > 0) {
            link->SetLayoutWidth(width - cut);
            excess -= cut;
        }
    }
}

// A side of a box's frame: its picture drawn over the whole height that the
// box's panel takes, so the frame stays closed whatever the content's height.
class FrameSide : public wxWindow {
public:
    // The window starts at the picture's size. MinSize keeps a sizer from making it narrower, and
    // wxEXPAND in the row then stretches its height.
    FrameSide(wxWindow* parent, int id, const wxBitmap& bitmap)
        : wxWindow(parent, id, wxDefaultPosition, bitmap.GetSize()),
          image_(bitmap.ConvertToImage()) {
        SetMinSize(bitmap.GetSize());
        Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
            wxPaintDC dc(this);
            wxSize size = GetClientSize();
            // wxImage::Scale needs positive sizes, so a side that is still empty or zero-sized is
            // not drawn.
            if (size.x > 0 && size.y > 0 && image_.IsOk()) {
                dc.DrawBitmap(wxBitmap(image_.Scale(size.x, size.y)), 0, 0);
            }
        });
    }

    // A picture: Tab passes it over.
    bool AcceptsFocus() const override { return false; }

private:
    wxImage image_;
};

// A box's panel: the keyboard goes to its links, and Tab passes over the
// panel itself, also while it shows no link.
class BoxPanel : public wxPanel {
public:
    BoxPanel(wxWindow* parent, int id, const wxSize& size)
        : wxPanel(parent, id, wxDefaultPosition, size, wxTAB_TRAVERSAL) {
        // Turns off the focus that the wxPanel's navigation container would otherwise give the
        // panel itself.
        m_container.DisableSelfFocus();
    }
};

wxWindow* SidePicture(wxWindow* parent, int id, const char* name) {
    // The returned side is added with wxEXPAND, so it stretches to the height of its box's panel.
    return new FrameSide(parent, id, LookupEmbeddedImage(name));
}

wxStaticBitmap* Picture(wxWindow* parent, int id, const char* name) {
    wxBitmap bitmap = LookupEmbeddedImage(name);
    // The picture keeps its own size; unlike a FrameSide, it is never stretched.
    return new wxStaticBitmap(parent, id, bitmap, wxDefaultPosition, bitmap.GetSize());
}

ColouredLink* MenuLink(wxWindow* parent, int id, const wxString& label, int width) {
    auto* link = new ColouredLink(parent, id, label, width,
                                  wxNO_BORDER | wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT);
    // Underlined like every link, which a font of its own would otherwise drop.
    link->SetFont(Tahoma(10, wxFONTWEIGHT_BOLD).Underlined());
    link->SetNormalColour(kBlack);
    link->SetVisitedColour(kBlack);
    link->SetHoverColour(kMenuHover);
    // Measured only after the bold font is set, because the text's width depends on it.
    link->FitWidth();
    return link;
}

ColouredLink* DetailLink(wxWindow* parent, int id, const wxString& label, int width, long align,
                         const wxColour& colour) {
    auto* link = new ColouredLink(parent, id, label, width, wxNO_BORDER | align);
    link->SetNormalColour(colour);
    // The visited colour matches the normal one, so a link that has been clicked keeps its colour.
    link->SetVisitedColour(colour);
    return link;
}

wxStaticText* LabelText(wxWindow* parent, const wxString& text, int width) {
    auto* label = new wxStaticText(parent, wxID_STATIC, text, wxDefaultPosition, wxSize(width, -1));
    label->SetFont(Tahoma(8, wxFONTWEIGHT_BOLD));
    return label;
}

void AddLabelRow(wxWindow& window, wxBoxSizer* mainSizer, wxStaticText* caption,
                 wxStaticText* value) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    mainSizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    auto* inner = new wxBoxSizer(wxHORIZONTAL);
    row->Add(inner, 0, wxALIGN_CENTER_VERTICAL);
    // A fixed 5x5 spacer with a 3 border indents the caption from the window edge.
    inner->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    inner->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    inner->Add(value, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    (void)window;
}

void SetColours(ColouredLink* link, const std::optional<LinkColour>& normal,
                const std::optional<LinkColour>& visited) {
    // An absent colour leaves the link's current colour as it is. A display can therefore change
    // the label without repainting the colours.
    if (normal) {
        link->SetNormalColour(wxColour(normal->red, normal->green, normal->blue));
    }
    if (visited) {
        link->SetVisitedColour(wxColour(visited->red, visited->green, visited->blue));
    }
}

void ApplyLink(ColouredLink* link, const std::optional<LinkDisplay>& display) {
    // An absent display leaves the link exactly as the previous display left it.
    if (!display) {
        return;
    }
    // The label is set before the rows are fitted again in LayOutDetail, so a new label's text
    // width is taken into account.
    link->SetLabel(display->label);
    SetColours(link, display->normalColour, display->visitedColour);
    link->Enable(display->enabled);
    link->Show(display->shown);
}

void ApplyGauge(wxGauge* gauge, const std::optional<GaugeDisplay>& display) {
    if (!display) {
        return;
    }
    gauge->Enable(display->enabled);
    gauge->Show(display->shown);
    // The value is set only when one is given, so a display can show, hide or disable the gauge
    // without resetting its progress.
    if (display->value) {
        gauge->SetValue(*display->value);
    }
}

// The detail box's rows fitted to the links shown: the action link, centred
// in the widest room, spares it first.
void FitDetailRows(MainWindowControls& controls) {
    FitRow(controls.sizerSyncRow, kDetailPanelWidth,
           {controls.linkAction, controls.linkResumeSync, controls.linkPauseSync});
    FitRow(controls.sizerScheduleRow, kDetailPanelWidth,
           {controls.linkDeleteSchedule, controls.linkBadSector});
}

void LayOutDetail(MainWindowControls& controls) {
    // Fitting comes before Layout, so the sizer lays out the links at their newly fitted widths.
    FitDetailRows(controls);
    controls.panelDetail->Layout();
    // The background is erased too, so pixels left by a link that is now hidden or shorter are
    // cleared.
    controls.panelDetail->Refresh(true);
}

}  // namespace

MainWindowControls BuildMainWindowControls(wxDialog& window) {
    MainWindowControls c;
    window.SetBackgroundColour(kWindowBackground);
    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    window.SetSizer(mainSizer);

    // The banner sits at the top with no frame and keeps its picture's size.
    mainSizer->Add(Picture(&window, 10032, "icon/MainDialogBanner.png"), 0);

    // The menu in its frame.
    auto* menuBlock = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(menuBlock, 0, wxALIGN_CENTER_HORIZONTAL);
    menuBlock->Add(Picture(&window, 10033, "icon/menu_top.png"), 0, wxALIGN_CENTER_HORIZONTAL);
    auto* menuRow = new wxBoxSizer(wxHORIZONTAL);
    menuBlock->Add(menuRow, 0, wxEXPAND);
    menuRow->Add(Picture(&window, 10034, "icon/menu_left.png"), 0, wxEXPAND);
    // The menu panel's height is fixed at 22; its width matches the frame's top and bottom
    // pictures.
    auto* menuPanel = new BoxPanel(&window, kIdMenuPanel, wxSize(kMenuPanelWidth, 22));
    menuPanel->SetBackgroundColour(kWhite);
    menuRow->Add(menuPanel, 0, wxEXPAND);
    menuRow->Add(Picture(&window, 10035, "icon/menu_right.png"), 0, wxEXPAND);
    menuBlock->Add(Picture(&window, 10036, "icon/menu_bottom.png"), 0, wxALIGN_CENTER_HORIZONTAL);

    auto* menuSizer = new wxBoxSizer(wxHORIZONTAL);
    menuPanel->SetSizer(menuSizer);
    c.linkBackup = MenuLink(menuPanel, kIdBackupLink, _("Backup"), 70);
    c.linkSettings = MenuLink(menuPanel, kIdSettingsLink, _("Settings"), 70);
    c.linkOptions = MenuLink(menuPanel, kIdOptionsLink, _("Options"), 70);
    c.linkAbout = MenuLink(menuPanel, kIdAboutLink, _("About"), 71);
    const int separators[] = {10026, 10028, 10031};
    ColouredLink* links[] = {c.linkBackup, c.linkSettings, c.linkOptions, c.linkAbout};
    // Links and separators alternate, so the three separators fall only between the four links and
    // never after About.
    for (int i = 0; i < 4; ++i) {
        menuSizer->Add(links[i], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        if (i < 3) {
            menuSizer->Add(new wxStaticLine(menuPanel, separators[i], wxDefaultPosition,
                                            wxDefaultSize, wxLI_VERTICAL),
                           0, wxEXPAND | wxALL, 5);
        }
    }
    // Room is taken first from About, then leftwards to Backup, so the rightmost links shrink
    // before the left ones.
    FitRow(menuSizer, kMenuPanelWidth, {c.linkAbout, c.linkOptions, c.linkSettings, c.linkBackup});

    mainSizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    // The agent's name and its server.
    c.labelAgentName = LabelText(&window, _("Agent Name:"), 130);
    // A width of -1 lets the value take its text's width. The caption's width is fixed at 130, so
    // the values line up.
    c.valueAgentName = LabelText(&window, wxEmptyString, -1);
    AddLabelRow(window, mainSizer, c.labelAgentName, c.valueAgentName);
    c.labelServerAddress = LabelText(&window, _("%P IP Address:"), 130);
    c.valueServerAddress = LabelText(&window, wxEmptyString, -1);
    AddLabelRow(window, mainSizer, c.labelServerAddress, c.valueServerAddress);

    // The status box: banner picture, title and subtitle.
    mainSizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    mainSizer->Add(Picture(&window, 10024, "icon/textbox_top.png"), 0, wxALIGN_CENTER_HORIZONTAL);
    auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
    mainSizer->Add(statusRow, 0, wxALIGN_CENTER_HORIZONTAL);
    statusRow->Add(SidePicture(&window, 10025, "icon/textbox_left.png"), 0, wxEXPAND);
    // wxDefaultSize lets the panel size itself to its content, and the FrameSide pictures around
    // it follow its height.
    c.panelStatus = new BoxPanel(&window, kIdStatusPanel, wxDefaultSize);
    c.panelStatus->SetBackgroundColour(kWhite);
    statusRow->Add(c.panelStatus, 0, wxEXPAND);
    statusRow->Add(SidePicture(&window, 10037, "icon/textbox_right.png"), 0, wxEXPAND);

    auto* statusSizer = new wxBoxSizer(wxHORIZONTAL);
    c.panelStatus->SetSizer(statusSizer);
    c.pictureBanner = new wxStaticBitmap(c.panelStatus, wxID_STATIC, wxNullBitmap,
                                         wxDefaultPosition, wxSize(64, 64));
    statusSizer->Add(c.pictureBanner, 0, wxALIGN_CENTER_VERTICAL);
    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    statusSizer->Add(headerRow, 0, wxEXPAND | wxALL, 5);
    headerRow->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    c.sizerHeader = new wxBoxSizer(wxVERTICAL);
    headerRow->Add(c.sizerHeader, 0, wxALIGN_CENTER_VERTICAL);
    // A fixed width of 254 with free height makes a long title wrap within the box instead of
    // widening it.
    c.textTitle = new wxStaticText(c.panelStatus, kIdTitleText, wxEmptyString, wxDefaultPosition,
                                   wxSize(254, -1));
    c.textTitle->SetFont(Tahoma(14, wxFONTWEIGHT_BOLD));
    c.sizerHeader->Add(c.textTitle, 1, wxALIGN_CENTER_HORIZONTAL);
    c.textSubtitle = new wxStaticText(c.panelStatus, kIdSubtitleText, wxEmptyString,
                                      wxDefaultPosition, wxSize(254, -1));
    c.textSubtitle->SetForegroundColour(kRed);
    c.textSubtitle->SetFont(Tahoma(10, wxFONTWEIGHT_NORMAL));
    c.sizerHeader->Add(c.textSubtitle, 1, wxALIGN_CENTER_HORIZONTAL | wxTOP, 2);

    mainSizer->Add(Picture(&window, 10038, "icon/textbox_bottom.png"), 0,
                   wxALIGN_CENTER_HORIZONTAL);
    mainSizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    // Two spacers in a row give a double gap between the status box and the detail box.
    mainSizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    mainSizer->Add(Picture(&window, 10039, "icon/textbox_top.png"), 0, wxALIGN_CENTER_HORIZONTAL);

    // The detail box: the text, the gauge and the five links.
    auto* detailRow = new wxBoxSizer(wxHORIZONTAL);
    mainSizer->Add(detailRow, 0, wxALIGN_CENTER_HORIZONTAL);
    detailRow->Add(SidePicture(&window, 10040, "icon/textbox_185px_left.png"), 0, wxEXPAND);
    c.panelDetail = new BoxPanel(&window, kIdDetailPanel, wxDefaultSize);
    c.panelDetail->SetBackgroundColour(kWhite);
    detailRow->Add(c.panelDetail, 0, wxEXPAND);
    detailRow->Add(SidePicture(&window, 10041, "icon/textbox_185px_right.png"), 0, wxEXPAND);

    auto* detailSizer = new wxBoxSizer(wxVERTICAL);
    c.panelDetail->SetSizer(detailSizer);
    detailSizer->Add(5, 3, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    c.textDetail = new wxStaticText(c.panelDetail, kIdDetailText, wxEmptyString, wxDefaultPosition,
                                    wxSize(kDetailTextWidth, 112));
    c.textDetail->SetFont(Tahoma(10, wxFONTWEIGHT_NORMAL));
    detailSizer->Add(c.textDetail, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT,
                     kDetailTextMargin);

    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    detailSizer->Add(gaugeRow, 0, wxALIGN_CENTER_HORIZONTAL);
    gaugeRow->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 5);
    // The range is 0 to 100. The gauge starts at 1 and disabled, and a later GaugeDisplay enables
    // it and sets its value.
    c.gaugeProgress = new wxGauge(c.panelDetail, kIdProgressGauge, 100, wxDefaultPosition,
                                  wxSize(305, 10), wxGA_HORIZONTAL | wxGA_SMOOTH);
    c.gaugeProgress->SetValue(1);
    c.gaugeProgress->Enable(false);
    gaugeRow->Add(c.gaugeProgress, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    gaugeRow->Add(5, 5, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, 5);

    auto* syncRow = new wxBoxSizer(wxHORIZONTAL);
    // wxALIGN_RIGHT keeps the row's right end fixed, so hidden links take room away on the left.
    detailSizer->Add(syncRow, 0, wxALIGN_RIGHT);
    c.sizerSyncRow = syncRow;
    c.linkPauseSync =
        DetailLink(c.panelDetail, kIdPauseSyncLink, _("Pause Sync"), 72, wxHL_ALIGN_RIGHT, kBlue);
    c.linkResumeSync =
        DetailLink(c.panelDetail, kIdResumeSyncLink, _("Resume Sync"), 72, wxHL_ALIGN_RIGHT, kBlue);
    c.linkAction =
        DetailLink(c.panelDetail, kIdActionLink, _("Cancel Backup"), 143, wxHL_ALIGN_CENTRE, kBlue);
    // Each link keeps its distance from the one shown before it, whichever
    // are shown (while cancelling, Resume Sync and "Cancelling Protection..."
    // stand side by side); a hidden link takes no room.
    syncRow->Add(c.linkPauseSync, 0, wxALIGN_CENTER_VERTICAL | wxTOP, 5);
    for (ColouredLink* link : {c.linkResumeSync, c.linkAction}) {
        auto* apart = new wxBoxSizer(wxHORIZONTAL);
        apart->Add(link, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 18);
        syncRow->Add(apart, 0, wxALIGN_CENTER_VERTICAL | wxTOP, 5);
    }
    // The trailing spacer keeps the last link shown off the panel's right edge.
    syncRow->Add(10, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* scheduleRow = new wxBoxSizer(wxHORIZONTAL);
    detailSizer->Add(scheduleRow, 0, wxALIGN_RIGHT | wxTOP, 3);
    c.sizerScheduleRow = scheduleRow;
    c.linkBadSector = DetailLink(c.panelDetail, kIdBadSectorLink, _("Bad Sector Warning"), 125,
                                 wxHL_ALIGN_RIGHT, kRed);
    c.linkDeleteSchedule = DetailLink(c.panelDetail, kIdDeleteScheduleLink, _("Delete Schedule"),
                                      125, wxHL_ALIGN_CENTRE, kBlue);
    // The fixed 55 spacer between the two links stays even when either link is hidden.
    scheduleRow->Add(c.linkBadSector, 0, wxALIGN_CENTER_VERTICAL | wxTOP, 3);
    scheduleRow->Add(55, 5, 0, wxALIGN_CENTER_VERTICAL);
    scheduleRow->Add(c.linkDeleteSchedule, 0, wxALIGN_CENTER_VERTICAL | wxTOP, 3);
    scheduleRow->Add(10, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    // Called before the window's first Layout, so the initial layout already uses fitted widths.
    FitDetailRows(c);

    mainSizer->Add(Picture(&window, 10042, "icon/textbox_bottom.png"), 0,
                   wxALIGN_CENTER_HORIZONTAL);
    // This is the only spacer with proportion 1. It takes up any extra window height, keeping the
    // boxes packed at the top.
    mainSizer->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    window.Layout();
    return c;
}

void ShowLoadingDisplay(wxDialog& window, MainWindowControls& c) {
    window.SetBackgroundColour(kWindowBackground);
    window.SetTitle(ExpandTranslated(wxTRANSLATE("%P Agent")));
    // The server caption is set again here, along with the title, after the build.
    c.labelServerAddress->SetLabel(ExpandTranslated(wxTRANSLATE("%P IP Address:")));
    StateDisplay loading;
    loading.header = HeaderDisplay{BannerPicture::Loading, _("Loading Agent..."), wxEmptyString};
    loading.detail = _("Loading Agent, please wait...");
    loading.deleteScheduleLink = HiddenDeleteScheduleLink();
    loading.gauge = HiddenGauge();
    // The action link gets an empty label, is disabled and hidden, and keeps its colours.
    loading.actionLink = LinkDisplay{wxEmptyString, false, false, {}, {}};
    loading.badSectorLink = HiddenBadSectorLink();
    loading.pauseSyncLink = HiddenPauseSyncLink();
    loading.resumeSyncLink = HiddenResumeSyncLink();
    loading.menuLinksEnabled = false;
    // menuLinksEnabled = false makes ApplyStateDisplay grey out and disable Backup, Settings and
    // Options.
    ApplyStateDisplay(c, loading);
    window.Layout();
}

void EnableMenuLinks(MainWindowControls& c, bool enable) {
    for (ColouredLink* link : {c.linkBackup, c.linkSettings, c.linkOptions}) {
        // Only the normal colour switches. The visited colour stays black as MenuLink set it.
        link->SetNormalColour(enable ? kBlack : kMenuGrey);
        link->Enable(enable);
    }
}

void ShowAgentLabels(MainWindowControls& c, const wxString& name, const wxString& server) {
    c.valueServerAddress->SetLabel(server);
    c.valueAgentName->SetLabel(name);
    // Update repaints the labels at once rather than waiting for the event loop.
    c.valueServerAddress->Update();
    c.valueAgentName->Update();
}

void ApplyStateDisplay(MainWindowControls& c, const StateDisplay& display) {
    if (display.header) {
        c.pictureBanner->SetBitmap(BannerBitmap(display.header->picture));
        c.textTitle->SetLabel(display.header->title);
        c.textSubtitle->SetLabel(display.header->subtitle);
        c.textTitle->Update();
        c.textSubtitle->Update();
        // The header sizer is laid out again because the new title and subtitle can change the
        // texts' heights.
        c.sizerHeader->Layout();
    }
    if (display.detail) {
        c.textDetail->SetLabel(*display.detail);
    }
    ApplyLink(c.linkDeleteSchedule, display.deleteScheduleLink);
    ApplyGauge(c.gaugeProgress, display.gauge);
    ApplyLink(c.linkAction, display.actionLink);
    ApplyLink(c.linkBadSector, display.badSectorLink);
    ApplyLink(c.linkPauseSync, display.pauseSyncLink);
    ApplyLink(c.linkResumeSync, display.resumeSyncLink);
    // The links and the gauge are all applied before this single fit and layout.
    LayOutDetail(c);
    if (display.menuLinksEnabled) {
        // Applied last, and outside the detail panel's layout, because the menu is in its own
        // panel.
        EnableMenuLinks(c, *display.menuLinksEnabled);
    }
}

}  // namespace kvagent
