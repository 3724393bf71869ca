// The main window's link to the schedule runner: the connection, the
// runner's messages and the messages sent to it. Connecting never holds the
// GUI thread: each try is non-blocking, its outcome arrives as a socket
// event, and the pause between tries is a machine-clock timer.
#include <win32/network.h>

#include "agent_log.h"
#include "main_gui.h"
#include "runner_link_files.h"
#include "runner_link_state.h"
#include "runner_link_steps.h"

namespace kvagent {
namespace {

// The machine's own "localhost".
wxString RunnerHost() {
    char text[64] = {};
    if (!KvGetLoopbackAddressA(text, sizeof text)) {
        return "127.0.0.1";
    }
    return text;
}

}  // namespace

bool MainGui::ConnectTaskApp() {
    RunnerLinkState& link = *runnerLink_;
    if (link.connected || link.connecting) {
        return link.connected;
    }
    if (!link.retryTimer) {
        link.retryTimer = std::make_unique<kv::wxwin::MachineTimer>([this] { TryRunnerConnect(); });
        Bind(wxEVT_SOCKET, &MainGui::OnSocketEvent, this, kRunnerSocketId);
    }
    WriteAgentLog("AGENT: KVTASKAPP_SOCKET_CONNECT");
    BeginRunnerConnect(link);
    TryRunnerConnect();
    return false;
}

void MainGui::TryRunnerConnect() {
    RunnerLinkState& link = *runnerLink_;
    BeginRunnerTry(link);
    link.socket.reset(new wxSocketClient(wxSOCKET_NONE));
    link.socket->SetEventHandler(*this, kRunnerSocketId);
    link.socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
    link.socket->Notify(true);
    wxIPV4address address;
    address.Hostname(RunnerHost());
    address.Service(kRunnerPort);
    if (link.socket->Connect(address, false)) {
        OnRunnerConnectEnded(true);
    } else if (link.socket->LastError() != wxSOCKET_WOULDBLOCK) {
        OnRunnerConnectTryFailed();
    }
    // Otherwise the connection or lost event tells the outcome.
}

void MainGui::OnRunnerConnectTryFailed() {
    RunnerLinkState& link = *runnerLink_;
    if (!RunnerTryFailed(link)) {
        OnRunnerConnectEnded(false);
        return;
    }
    link.retryTimer->Start(kRunnerConnectPauseMs, true);
}

void MainGui::OnRunnerConnectEnded(bool connected) {
    const RunnerConnectEnd end = EndRunnerConnect(*runnerLink_, connected);
    for (const wxString& line : end.logLines) {
        WriteAgentLog(line);
    }
    if (end.showLinkError) {
        ShowTaskAppLinkError();
    }
    if (end.startHeartBeat) {
        StartWorkerThread(WorkerKind::HeartBeat);
    }
    if (end.send) {
        WriteRunnerMessage(*end.send);
    }
}

bool MainGui::SendRunnerMessage(unsigned char code) {
    RunnerLinkState& link = *runnerLink_;
    if (RunnerLinkUp(link)) {
        return WriteRunnerMessage(code);
    }
    WriteAgentLog("AGENT: SOCKET_NOT_CONNECTED");
    WriteAgentLog("AGENT: SOCKET_RECONNECT");
    KeepForReconnect(link, code);
    ConnectTaskApp();
    return false;
}

bool MainGui::WriteRunnerMessage(unsigned char code) {
    WriteAgentLog("AGENT: KVTASKAPP_RELOAD_SCHEDULE");
    unsigned char message[kRunnerMessageBytes] = {code, 0, 0, 0, 0, 0};
    wxSocketClient& socket = *runnerLink_->socket;
    // Blocking modes would end the socket's notifications.
    socket.SetFlags(wxSOCKET_WAITALL);
    socket.SetTimeout(kRunnerWriteTimeoutSeconds);
    socket.Write(message, sizeof message);
    if (socket.Error() || socket.LastWriteCount() != sizeof message) {
        WriteAgentLog("AGENT: SOCKET_WRITE_ERROR");
        return false;
    }
    return true;
}

void MainGui::ReadTaskAppMessage() {
    // Never waits: what has arrived is taken, the rest of a message comes
    // with the next input, and a message still short after a few machine
    // seconds is given up.
    RunnerLinkState& link = *runnerLink_;
    wxSocketClient& socket = *link.socket;
    socket.SetFlags(wxSOCKET_NOWAIT);
    unsigned char bytes[kRunnerMessageBytes] = {};
    socket.Read(bytes, kRunnerMessageBytes - link.partial.size());
    switch (AddRunnerBytes(link, bytes, socket.LastReadCount())) {
        case RunnerBytes::Whole:
            if (link.partialTimer) {
                link.partialTimer->Stop();
            }
            OnRunnerMessage();
            return;
        case RunnerBytes::None:
            return;
        case RunnerBytes::Partial:
            break;
    }
    if (!link.partialTimer) {
        link.partialTimer =
            std::make_unique<kv::wxwin::MachineTimer>([this] { OnRunnerMessage(); });
    }
    if (!link.partialTimer->IsRunning()) {
        link.partialTimer->Start(kRunnerMessageWaitMs, true);
    }
}

void MainGui::OnRunnerMessage() {
    RunnerLinkState& link = *runnerLink_;
    const RunnerMessage message = TakeRunnerMessage(link);
    WriteAgentLog(message.logLine);
    if (!message.startedBackup) {
        return;
    }
    // The new state once the service has taken the backup up.
    if (!link.startedBackupTimer) {
        link.startedBackupTimer =
            std::make_unique<kv::wxwin::MachineTimer>([this] { GetMainState(); });
    }
    link.startedBackupTimer->Start(kStartedBackupDelayMs, true);
}

void MainGui::OnSocketEvent(wxEvent& event) {
    auto& socketEvent = static_cast<wxSocketEvent&>(event);
    RunnerLinkState& link = *runnerLink_;
    // Events of a socket already given up are not the link's.
    if (!link.socket || socketEvent.GetSocket() != link.socket.get()) {
        return;
    }
    switch (socketEvent.GetSocketEvent()) {
        case wxSOCKET_INPUT:
            WriteAgentLog("AGENT: SOCKET_INPUT_EVENT");
            ReadTaskAppMessage();
            break;
        case wxSOCKET_CONNECTION:
            if (link.connecting) {
                OnRunnerConnectEnded(true);
            }
            WriteAgentLog("AGENT: SOCKET_CONNECT_EVENT");
            break;
        case wxSOCKET_LOST:
            if (link.connecting) {
                OnRunnerConnectTryFailed();
                break;
            }
            ForgetRunnerSocket(link);
            WriteAgentLog("AGENT: SOCKET_LOST_EVENT");
            WriteAgentLog("AGENT: SOCKET_CLOSED");
            break;
        case wxSOCKET_OUTPUT:
            break;
    }
}

}  // namespace kvagent
