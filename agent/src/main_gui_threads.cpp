// The main window's worker threads (heartbeat, backup progress, protection)
// and the events they post.
#include "main_gui.h"
#include "worker_threads_state.h"

namespace kvagent {

int MainGui::StartWorkerThread(WorkerKind kind) {
    (void)kind;
    return 0;
}

bool MainGui::StopCibThread(std::uint32_t boundMs) {
    (void)boundMs;
    return true;
}

void MainGui::StopAllWorkerThreads() {}

bool MainGui::CibThreadRunning() const {
    return false;
}

void MainGui::OnReshowBalloon(wxCommandEvent& event) {
    (void)event;
}

void MainGui::OnStartCib(wxCommandEvent& event) {
    (void)event;
}

void MainGui::OnRestartBalloonTimer(wxCommandEvent& event) {
    (void)event;
}

void MainGui::OnUngracefulShutdown(wxCommandEvent& event) {
    (void)event;
}

}  // namespace kvagent
