// The main window's link to the schedule runner: the connection, the
// runner's messages and the messages sent to it.
#include "main_gui.h"
#include "runner_link_state.h"

namespace kvagent {

bool MainGui::ConnectTaskApp() {
    // Not connected yet: the start-up shows the runner's link error.
    return false;
}

bool MainGui::SendRunnerMessage(unsigned char code) {
    (void)code;
    return false;
}

void MainGui::OnSocketEvent(wxEvent& event) {
    (void)event;
}

}  // namespace kvagent
