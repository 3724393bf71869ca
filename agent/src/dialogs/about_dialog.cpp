/*
 * Builds the About box. CreateControls stacks the banner picture, a rule, the bold version text,
 * the notice, a second rule and the OK button in one vertical sizer, then sets the title and the
 * two fixed texts. The default constructor leaves creation to a later Create, while the other
 * constructor calls Create at once; Create goes through CreateDialogWindow, which is handed
 * CreateControls. The two handlers end the modal loop with different ids, so the caller can tell
 * OK from the close box.
 */
#include "about_dialog.h"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>

#include "dialog_results.h"
#include "dialog_setup.h"
#include "picture_store.h"
#include "text_helpers.h"

namespace kvagent {

// Registered for creation by name under the class name the agent core uses.
KV_DIALOG_CLASS_INFO(AboutDialog, "about")

// clang-format off
wxBEGIN_EVENT_TABLE(AboutDialog, wxDialog)
    EVT_BUTTON(kAboutOkId, AboutDialog::OnOkClick)
    EVT_CLOSE(AboutDialog::OnCloseWindow)
wxEND_EVENT_TABLE()
    // clang-format on

    namespace {
    // The banner picture's size in pixels; both rules are given the same width so that they match
    // it.
    constexpr int kBannerWidth = 320;
    constexpr int kBannerHeight = 53;

    // Fixed texts: they name the product and its version whatever the language.
    const char* const kVersionText = "Korvane Agent\n3.6.0\n(build 20130222)";
    const char* const kNoticeText =
        "Korvane is a registered trademark of the Korvane developers\n"
        "in the countries where it is registered.\n\n"
        "All other trademarks are the property\n"
        "of their respective owners.\n\n"
        "Copyright (C) 2013 the Korvane developers.\n"
        "All rights reserved.";

}  // namespace

AboutDialog::AboutDialog() = default;

AboutDialog::AboutDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                         const wxPoint& position, const wxSize& size, long style) {
    Create(parent, id, caption, position, size, style);
}

bool AboutDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                         const wxPoint& position, const wxSize& size, long style) {
    return CreateDialogWindow(*this, parent, id, caption, position, size, style,
                              [this] { CreateControls(); });
}

void AboutDialog::CreateControls() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);
    topSizer->Add(
        new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource("icon/AboutDialogBanner.png"),
                           wxDefaultPosition, wxSize(kBannerWidth, kBannerHeight), 0),
        0, wxALIGN_CENTER_HORIZONTAL | wxALL, 3);
    topSizer->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxSize(kBannerWidth, -1),
                                   wxLI_HORIZONTAL),
                  0, wxALIGN_CENTER_HORIZONTAL, 5);
    // Both texts start empty and get their labels only at the end of CreateControls.
    versionText_ = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                    wxDefaultSize, wxALIGN_CENTRE);
    versionText_->SetFont(
        wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, "Tahoma"));
    topSizer->Add(versionText_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    noticeText_ = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                   wxDefaultSize, wxALIGN_CENTRE);
    // Only the notice has a stretch proportion of 1, so any extra height goes to it.
    topSizer->Add(noticeText_, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    topSizer->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxSize(kBannerWidth, -1),
                                   wxLI_HORIZONTAL),
                  0, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxBOTTOM, 5);
    topSizer->Add(new wxButton(this, kAboutOkId, _("OK")), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    // The title passes through the catalog with the product name put in for %P, but the version
    // and notice texts do not.
    SetTitle(ExpandTranslated("About %P Agent"));
    SetFocus();
    versionText_->SetLabel(kVersionText);
    noticeText_->SetLabel(kNoticeText);
}

void AboutDialog::OnOkClick(wxCommandEvent& /*event*/) {
    EndModal(kAboutOkId);
}

// Handling the close event here ends the dialog with its own id instead of running the default
// close.
void AboutDialog::OnCloseWindow(wxCloseEvent& /*event*/) {
    EndModal(kAboutDialogId);
}

}  // namespace kvagent
