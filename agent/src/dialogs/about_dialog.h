// The About box (run-time class "about"): the banner, the product name with
// its version and build, and the notice, closed with OK (10011) or the close
// box (10005, its own id). The name, version and notice are fixed English
// texts; only the title and the button follow the catalog.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>

namespace kvagent {

class AboutDialog : public wxDialog {
public:
    AboutDialog();
    AboutDialog(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU);

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU);

    wxStaticText* VersionText() const { return versionText_; }
    wxStaticText* NoticeText() const { return noticeText_; }

private:
    void CreateControls();
    void OnOkClick(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    wxStaticText* versionText_ = nullptr;
    wxStaticText* noticeText_ = nullptr;

    wxDECLARE_DYNAMIC_CLASS(AboutDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
