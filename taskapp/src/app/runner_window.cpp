/*
 * A modal dialog that, when started with the timer switch, listens on a fixed loopback port and
 * accepts connections only from the agent of its own folder. It serves one connection at a time
 * and holds later ones in a queue. Two one-minute timers drive the backup schedule and the
 * pre/post schedule. Client messages are six bytes, with the first byte as the code, and they
 * either reload both schedules or stop both timers; a started backup is reported back with a
 * six-byte message. Socket events are matched against the current client and its serial, so events
 * queued for a socket already released are ignored. Closing the window or pressing Ok stops the
 * timers and ends the modal loop.
 */
#include "runner_window.h"

#include "prepost_run.h"
#include "program_paths.h"
#include "schedule_calendar.h"

#include <win32/windows.h>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace kvta {
namespace {

// The dialog itself has id 10000, which the close handler passes on as the result. kServerId and
// kClientId send socket events to their two handlers by id.
constexpr int kOkId = 10001;
constexpr int kServerId = 10018;
constexpr int kClientId = 10019;
constexpr unsigned short kPort = 7321;
// Both timers tick once a minute, and BackupScheduleDue accepts a scheduled minute up to 60
// seconds old, so a tick that lands late still catches the backup.
constexpr uint32_t kTickMs = 60000;

std::string LoopbackAddress() {
    char text[64] = {};
    // When the loopback address cannot be obtained, the IPv4 loopback literal is used instead.
    if (!KvGetLoopbackAddressA(text, sizeof text))
        return "127.0.0.1";
    return text;
}

}  // namespace

RunnerWindow::RunnerWindow(TaskLog& log, bool startTimer)
    : log_(log),
      startTimer_(startTimer),
      backupTimer_([this] { OnBackupTick(); }),
      prePostTimer_([this] { OnPrePostTick(); }) {
    // Blocking events keeps command events from travelling past the dialog to a parent window.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(nullptr, 10000, _("Task Helper App"), wxDefaultPosition, wxSize(400, 300),
                     wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL, "dialog");
    CreateControls();
    // Fits the dialog to the minimum size of its text and button.
    if (GetSizer()) {
        GetSizer()->SetSizeHints(this);
    }
    Centre(wxBOTH);
}

RunnerWindow::~RunnerWindow() {
    // The timers stop first, so no tick runs against a window being torn down. Sockets are
    // released with Destroy rather than delete. The server, held by a unique_ptr, is deleted by
    // its own destructor.
    backupTimer_.Stop();
    prePostTimer_.Stop();
    if (client_)
        client_->Destroy();
    for (wxSocketBase* socket : held_)
        socket->Destroy();
}

void RunnerWindow::Log(const std::string& message) {
    log_.Write(kvschedule::MachineNow(), message);
}

void RunnerWindow::LogAll(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        Log(line);
}

void RunnerWindow::CreateControls() {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    auto* text = new wxStaticText(this, wxID_STATIC, _("This is a Task Helper App"),
                                  wxDefaultPosition, wxDefaultSize, 0, "staticText");
    sizer->Add(text, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);
    auto* ok = new wxButton(this, kOkId, _("Ok"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button");
    sizer->Add(ok, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    // The close box and Ok both go through EndRunner, with 10000 or kOkId as the result.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndRunner(10000); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndRunner(kOkId); }, kOkId);
    Bind(wxEVT_SOCKET, &RunnerWindow::OnServerEvent, this, kServerId);
    Bind(wxEVT_SOCKET, &RunnerWindow::OnSocketEvent, this, kClientId);

    Log("TASK_SCHED: Startup");
    // Without the switch only these lines are logged: no server and no timer is started, and the
    // application never shows the window.
    if (!startTimer_) {
        Log("TASK_SCHED: Invalid Option");
        Log("TASK_SCHED: EvtTimer Not Started");
        Log("TASK_SCHED: Exited");
        return;
    }
    StartServer();
}

void RunnerWindow::StartServer() {
    wxIPV4address address;
    address.Hostname(LoopbackAddress());
    address.Service(kPort);
    // Address reuse lets a restarted runner listen while the last connection
    // of the one before lingers; a second live listener is still refused.
    server_ = std::make_unique<wxSocketServer>(address, wxSOCKET_REUSEADDR);
    if (!server_->IsOk()) {
        server_.reset();
        Log("TASK_SCHED: Socket Server Create Failed");
        Log("TASK_SCHED: EvtTimer Not Started");
        return;
    }
    Log("TASK_SCHED: Socket Server Create Ok");
    // Connection events reach OnServerEvent under kServerId; input is enabled per socket only once
    // that socket is served.
    server_->SetEventHandler(*this, kServerId);
    server_->SetNotify(wxSOCKET_CONNECTION_FLAG);
    server_->Notify(true);
    // The schedules load only after the server is up, so a failed server leaves both timers
    // unstarted.
    LoadBackupSchedule();
    LoadPrePostSchedule();
}

void RunnerWindow::LoadBackupSchedule() {
    // The file name is relative, and startup has made the data folder the current directory.
    backup_ = kvta::LoadBackupSchedule(ReadStoredFile("ScheduleCfg"), kvschedule::MachineNow());
    LogAll(backup_.log);
    if (!backup_.valid)
        return;
    // Only a valid schedule starts the timer. An invalid one leaves the timer as it was, which is
    // why HandleMessage stops it before reloading.
    if (backupTimer_.Start(kTickMs)) {
        Log("TASK_SCHED: StartBSISchedTimer OK");
        Log("TASK_SCHED: BSI EvtTimer Started");
    } else {
        Log("TASK_SCHED: StartBSISchedTimer Failed");
        Log("TASK_SCHED: BSI EvtTimer Not Started");
    }
}

void RunnerWindow::LoadPrePostSchedule() {
    prePost_ = LoadPrePostConfig(ReadStoredFile(kPrePostConfigName));
    LogAll(prePost_.log);
    if (!prePost_.valid)
        return;
    if (prePostTimer_.Start(kTickMs)) {
        Log("TASK_SCHED: StartPPSchedTimer OK");
        Log("TASK_SCHED: PrePost EvtTimer Started");
    } else {
        Log("TASK_SCHED: StartPPSchedTimer Failed");
        Log("TASK_SCHED: PrePost EvtTimer Not Started");
    }
}

void RunnerWindow::OnBackupTick() {
    // Checked on every tick: nothing happens until the scheduled minute is the current minute or
    // at most one minute before it.
    if (!BackupScheduleDue(backup_.when, kvschedule::MachineNow()))
        return;
    Log("TASK_SCHED: BSI EvtTimer - BSI Scheduled Task Started");
    // Stopping the timer before the start keeps the same schedule from firing again on the next
    // tick. It stays stopped, even after a failed start, until the next load.
    if (backupTimer_.IsRunning()) {
        backupTimer_.Stop();
        Log("TASK_SCHED: BSI EvtTimer Stopped");
    }
    const char* mode = BackupModeArgument(backup_.type);
    if (!mode) {
        Log("TASK_SCHED: Unknown Backup Type");
        return;
    }
    Log(std::string("TASK_SCHED: BSI Scheduled Backup Type - ") +
        (backup_.type == BackupType::OneTime ? "OTB" : "CPB"));
    // The schedule file goes only once the backup program runs: after a failed
    // start it stays, so the agent shows the schedule as lapsed.
    if (!StartBackupProgram(mode)) {
        Log(BackupStartFailedLine(backup_.type));
        return;
    }
    std::remove("ScheduleCfg");
    SendBackupStarted();
}

void RunnerWindow::OnPrePostTick() {
    std::vector<std::string> lines;
    // The tick works in the current folder and hands back its log lines through lines.
    RunPrePostTick(".", kvschedule::MachineNow(), prePost_, lines);
    LogAll(lines);
}

void RunnerWindow::OnServerEvent(wxSocketEvent&) {
    Log("TASK_SCHED: Socket Connection Event");
    if (!AcceptWaiting())
        Log("TASK_SCHED: Couldn't Accept Client Connection");
}

bool RunnerWindow::AcceptWaiting() {
    if (!server_)
        return false;
    // Accept(false) does not wait, so it returns null when no connection is pending.
    wxSocketBase* socket = server_->Accept(false);
    if (!socket)
        return false;
    wxIPV4address peer;
    wxIPV4address local;
    socket->GetPeer(peer);
    socket->GetLocal(local);
    // The peer's and the runner's ports pick out the connection row in the system table, and that
    // row gives the peer's program image.
    if (!IsOwnAgent(PeerProgram(peer.Service(), local.Service()))) {
        // Only the agent of this installation may hold the one link.
        socket->Destroy();
        Log("TASK_SCHED: Socket Connection Refused");
        return true;
    }
    if (client_) {
        // One client at a time: the agent's next connection waits, silent,
        // until the one served now is lost.
        socket->Notify(false);
        // With notification off, the held socket raises no events; whatever it receives waits in
        // the socket until it is served.
        held_.push_back(socket);
        return true;
    }
    Serve(socket);
    return true;
}

void RunnerWindow::Serve(wxSocketBase* socket) {
    Log("TASK_SCHED: Client Connection Accepted");
    client_ = socket;
    // The serial counts up from 1 for each socket served, so 0 means no client. It is stored as
    // the socket's client data, so each event carries it back.
    clientSerial_ = ++nextSerial_;
    pending_.clear();
    Log("TASK_SCHED: Current Num Of Client: 1");
    socket->SetClientData(reinterpret_cast<void*>(clientSerial_));
    socket->SetEventHandler(*this, kClientId);
    socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG);
    socket->Notify(true);
}

void RunnerWindow::OnSocketEvent(wxSocketEvent& event) {
    // Compared, never followed: the socket of a stale event may be gone.
    if (!client_ || event.GetSocket() != client_ ||
        reinterpret_cast<uintptr_t>(event.GetClientData()) != clientSerial_)
        return;
    // A lost connection is handled before input, and every other event kind is ignored.
    if (event.GetSocketEvent() == wxSOCKET_LOST) {
        DropClient(client_);
        return;
    }
    if (event.GetSocketEvent() != wxSOCKET_INPUT)
        return;
    Log("TASK_SCHED: Socket Input Event");
    ReadInput(client_);
}

void RunnerWindow::ReadInput(wxSocketBase* socket) {
    // Reads what has arrived without waiting, so no event is dispatched during
    // the read; every complete six bytes are one message, a partial one waits
    // for its rest.
    socket->SetFlags(wxSOCKET_NOWAIT);
    char buffer[512];
    bool lost = false;
    for (;;) {
        // A full 512-byte read may leave more behind, so the loop reads again; a short read ends
        // it.
        socket->Read(buffer, sizeof buffer);
        const wxUint32 got = socket->LastReadCount();
        // Reading nothing means either that nothing more is waiting or that the connection closed
        // or failed; only the second counts as lost.
        if (got == 0) {
            lost = socket->IsClosed() ||
                   (socket->Error() && socket->LastError() != wxSOCKET_WOULDBLOCK);
            break;
        }
        pending_.append(buffer, got);
        if (got < sizeof buffer)
            break;
    }
    // Only the first byte of each six selects the action. For example, 13 pending bytes are
    // handled as two messages and leave one byte waiting. The loop stops if this socket is no
    // longer the client.
    while (pending_.size() >= 6 && client_ == socket) {
        const unsigned char code = static_cast<unsigned char>(pending_[0]);
        pending_.erase(0, 6);
        HandleMessage(code);
    }
    // A loss seen by the read is handled once the messages before it are.
    if (lost && client_ == socket)
        DropClient(socket);
}

void RunnerWindow::HandleMessage(unsigned char code) {
    // 0x50 reloads both schedule files and restarts whichever timer gets a valid schedule; 0x60
    // stops both timers; any other code is only logged.
    if (code == 0x50) {
        Log("TASK_SCHED: Socket Msg - Load BSI Schedule Config File");
        backupTimer_.Stop();
        LoadBackupSchedule();
        Log("TASK_SCHED: Socket Msg - Load PrePost Config File");
        prePostTimer_.Stop();
        LoadPrePostSchedule();
    } else if (code == 0x60) {
        Log("TASK_SCHED: Socket Msg - Stop All Schedule Timer");
        backupTimer_.Stop();
        prePostTimer_.Stop();
    } else {
        Log("TASK_SCHED: Socket Msg - Unknown Invalid");
    }
}

void RunnerWindow::DropClient(wxSocketBase* socket) {
    Log("TASK_SCHED: Socket Connection Closed");
    // Client state is cleared only when the socket is the one being served.
    if (socket == client_) {
        client_ = nullptr;
        clientSerial_ = 0;
        pending_.clear();
        Log("TASK_SCHED: Socket Removed From Connection List");
    }
    Log("TASK_SCHED: Current Num Of Client: 0");
    // Notification is turned off before Destroy, so no further event is queued for this socket.
    socket->Notify(false);
    socket->Destroy();
    if (!held_.empty()) {
        // The agent's connection that waited is served next; what it sent
        // meanwhile raised no event, so it is read at once.
        wxSocketBase* next = held_.front();
        held_.pop_front();
        Serve(next);
        // The serial is captured so the deferred read runs only if the same connection is still
        // being served when the call arrives.
        const uintptr_t serial = clientSerial_;
        CallAfter([this, next, serial] {
            if (client_ == next && clientSerial_ == serial)
                ReadInput(next);
        });
    }
}

void RunnerWindow::SendBackupStarted() {
    if (!client_)
        return;
    // A client that is not connected is only logged, and nothing is written to it.
    if (!client_->IsConnected()) {
        Log("TASK_SCHED: Socket Not Connected");
        return;
    }
    const char message[6] = {0x40, 0, 0, 0, 0, 0};
    // The flags are set again on every send because ReadInput leaves this socket at NOWAIT;
    // WAITALL makes the write of all six bytes finish or fail within this call.
    client_->SetFlags(wxSOCKET_WAITALL);
    client_->Write(message, sizeof message);
    Log("TASK_SCHED: Socket Write - Schedule_Bsi_Start");
    if (client_->Error())
        Log("TASK_SCHED: Socket Write Error");
}

void RunnerWindow::EndRunner(int result) {
    Log("TASK_SCHED: Exiting");
    if (backupTimer_.IsRunning()) {
        backupTimer_.Stop();
        Log("TASK_SCHED: BSI EvtTimer Stopped");
    }
    if (prePostTimer_.IsRunning()) {
        prePostTimer_.Stop();
        Log("TASK_SCHED: PrePost EvtTimer Stopped");
    }
    Log("TASK_SCHED: Exited");
    // The modal loop is ended only when it is running; when the window was never shown, there is
    // no loop to end.
    if (IsModal())
        EndModal(result);
}

}  // namespace kvta
