// The main window's start-up check: the runner's link error, the service's
// answer to the heartbeat (or its silence) and the first state shown.
#include "main_gui.h"

namespace kvagent {

void MainGui::ShowTaskAppLinkError() {}

void MainGui::InitStateCheck() {}

void MainGui::OnServiceReady(wxCommandEvent& event) {
    (void)event;
}

void MainGui::OnServiceLost(wxCommandEvent& event) {
    (void)event;
}

}  // namespace kvagent
