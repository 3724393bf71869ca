// The main window's main state display and the protection refresh.
#include "main_gui.h"

namespace kvagent {

void MainGui::GetMainState() {}

void MainGui::OnCibState(wxCommandEvent& event) {
    (void)event;
}

}  // namespace kvagent
