// The shutdown dialog (run-time class "ShutDownDialog"): opened without a
// parent when the agent vetoed a log-off, restart or shutdown because a
// backup is scheduled or a full backup runs. It tells what the request means
// for the schedule or the backup and offers Shut down, Restart and Log off
// (the last with "Shut down after backup completed"); a choice asks Windows
// again with the agent's leave (EndSessionAllowed). Modeless: each of its
// handlers ends by destroying the dialog, and it returns nothing.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "shutdown_rules.h"
#include "shutdown_session.h"

class wxHyperlinkEvent;

namespace kvagent {

inline constexpr long kShutdownDialogStyle =
    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL;

class ShutdownDialog : public wxDialog {
public:
    // The path of creation by class name: no window, and flags of its own
    // until SetSession.
    ShutdownDialog();
    ShutdownDialog(const ShutdownSession& session, wxWindow* parent, wxWindowID id,
                   const wxString& caption, const wxPoint& position = wxDefaultPosition,
                   const wxSize& size = wxSize(400, 390), long style = kShutdownDialogStyle);

    void SetSession(const ShutdownSession& session);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(400, 390),
                long style = kShutdownDialogStyle);

    wxStaticText* TitleText() const { return titleText_; }
    wxStaticText* DetailText() const { return detailText_; }
    wxStaticText* NoticeText() const { return noticeText_; }
    wxCheckBox* AutoShutdownCheck() const { return autoShutdownCheck_; }
    bool ShutDownRowShown() const;
    bool RestartRowShown() const;

private:
    void CreateControls();
    void ChooseTexts();
    void OnCloseWindow(wxCloseEvent& event);
    void OnShutDownLink(wxHyperlinkEvent& event);
    void OnRestartLink(wxHyperlinkEvent& event);
    void OnLogOffLink(wxHyperlinkEvent& event);
    void OnCancelClick(wxCommandEvent& event);
    // Does what the choice asks (shutdown_rules.h), shows its box and
    // destroys the dialog.
    void Choose(ShutdownChoice choice);

    ShutdownSession session_;
    int ownEndSessionAllowed_ = 0;
    int ownLogoffRequested_ = 0;

    wxBoxSizer* panelSizer_ = nullptr;
    wxStaticText* titleText_ = nullptr;
    wxStaticText* detailText_ = nullptr;
    wxBoxSizer* shutDownRow_ = nullptr;
    wxBoxSizer* restartRow_ = nullptr;
    wxCheckBox* autoShutdownCheck_ = nullptr;
    wxBoxSizer* noticeRow_ = nullptr;
    wxStaticText* noticeText_ = nullptr;

    wxDECLARE_DYNAMIC_CLASS(ShutdownDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace kvagent
