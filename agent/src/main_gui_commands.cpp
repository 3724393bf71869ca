// The main window's links: backup, schedule removal, cancel, pause and
// resume, settings, options, about and the bad-sector notice; its close box.
#include <wx/hyperlink.h>

#include "main_gui.h"

namespace kvagent {

void MainGui::OnMainWindowClose(wxCloseEvent& event) {
    // The close box only hides the window: the agent lives on in the tray,
    // and a session's end asking the window to close is not refused by it.
    (void)event;
    Hide();
}

void MainGui::OnBackupLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnSettingsLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnOptionsLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnAboutLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnPauseSync(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnResumeSync(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnActionLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnBadSectorLink(wxHyperlinkEvent& event) {
    (void)event;
}

void MainGui::OnDeleteSchedule(wxHyperlinkEvent& event) {
    (void)event;
}

}  // namespace kvagent
