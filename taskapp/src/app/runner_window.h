// The runner's one window: while it is shown modally the runner serves the
// agent on the loopback port, runs the backup schedule and the pre/post
// schedule, and logs every step.
#pragma once

#include "prepost_schedule.h"
#include "backup_schedule.h"
#include "task_log.h"

#include <wx/dialog.h>
#include <wx/socket.h>
#include <wxwin/machine_time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvta {

class RunnerWindow : public wxDialog {
public:
    RunnerWindow(TaskLog& log, bool startTimer);
    ~RunnerWindow() override;

    // False when the switch was missing: the window is not to be shown.
    bool Serving() const { return startTimer_; }

private:
    void Log(const std::string& message);
    void LogAll(const std::vector<std::string>& lines);
    void CreateControls();
    void StartServer();
    void LoadBackupSchedule();
    void LoadPrePostSchedule();
    void OnBackupTick();
    void OnPrePostTick();
    void OnServerEvent(wxSocketEvent& event);
    // Accepts a waiting connection: a foreign program is closed at once, the
    // agent is served, or held while another connection is served. False when
    // none was waiting.
    bool AcceptWaiting();
    void Serve(wxSocketBase* socket);
    void OnSocketEvent(wxSocketEvent& event);
    // Reads what the client sent without waiting and handles every complete
    // message; a connection found lost is dropped.
    void ReadInput(wxSocketBase* socket);
    void HandleMessage(unsigned char code);
    void DropClient(wxSocketBase* socket);
    void SendBackupStarted();
    void EndRunner(int result);

    TaskLog& log_;
    bool startTimer_;
    BackupSchedule backup_;
    PrePostConfig prePost_;
    kv::wxwin::MachineTimer backupTimer_;
    kv::wxwin::MachineTimer prePostTimer_;
    std::unique_ptr<wxSocketServer> server_;
    wxSocketBase* client_ = nullptr;
    // Events carry the number their socket was accepted under: an event queued
    // for a socket since released never reaches the one served now.
    uintptr_t clientSerial_ = 0;
    uintptr_t nextSerial_ = 0;
    std::deque<wxSocketBase*> held_;  // the agent's later connections, oldest first
    std::string pending_;             // bytes of the client's message not complete yet
};

}  // namespace kvta
