// The main window's link to the schedule runner: the connection, the
// runner's messages and the messages sent to it. Connecting never holds the
// GUI thread: each try is non-blocking, its outcome arrives as a socket
// event, and the pause between tries is a machine-clock timer.
#include <win32/network.h>

#include "agent_log.h"
#include "main_gui.h"
#include "runner_link_files.h"
#include "runner_link_state.h"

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
    RunnerLinkState& link = *runnerLink;
    if (link.connected || link.connecting) {
        return link.connected;
    }
    if (!link.retryTimer) {
        link.retryTimer = std::make_unique<kv::wxwin::MachineTimer>([this] { TryRunnerConnect(); });
        Bind(wxEVT_SOCKET, &MainGui::OnSocketEvent, this, kRunnerSocketId);
    }
    WriteAgentLog("AGENT: KVTASKAPP_SOCKET_CONNECT");
    // Without a message waiting, this is the window build's connect.
    link.forStartup = !link.pending.has_value();
    link.connecting = true;
    link.tries = 0;
    TryRunnerConnect();
    return false;
}

void MainGui::TryRunnerConnect() {
    RunnerLinkState& link = *runnerLink;
    ++link.tries;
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
    RunnerLinkState& link = *runnerLink;
    link.socket.reset();
    if (link.tries >= kRunnerConnectTries) {
        OnRunnerConnectEnded(false);
        return;
    }
    link.retryTimer->Start(kRunnerConnectPauseMs, true);
}

void MainGui::OnRunnerConnectEnded(bool connected) {
    RunnerLinkState& link = *runnerLink;
    link.connecting = false;
    link.connected = connected;
    const bool forStartup = link.forStartup;
    link.forStartup = false;
    std::optional<unsigned char> pending = link.pending;
    link.pending.reset();
    if (!connected) {
        link.socket.reset();
        WriteAgentLog("AGENT: KVTASKAPP_SOCKET_CONNECT FAILED");
        if (forStartup) {
            ShowTaskAppLinkError();
        } else if (pending) {
            WriteAgentLog("AGENT: SOCKET_CONNECT_FAILED");
        }
        return;
    }
    WriteAgentLog("AGENT: KVTASKAPP_SOCKET_CONNECT OK");
    if (forStartup) {
        StartWorkerThread(WorkerKind::HeartBeat);
    }
    if (pending) {
        WriteRunnerMessage(*pending);
    }
}

bool MainGui::SendRunnerMessage(unsigned char code) {
    RunnerLinkState& link = *runnerLink;
    if (link.connected && link.socket && link.socket->IsConnected()) {
        return WriteRunnerMessage(code);
    }
    WriteAgentLog("AGENT: SOCKET_NOT_CONNECTED");
    WriteAgentLog("AGENT: SOCKET_RECONNECT");
    link.connected = false;
    link.pending = code;
    ConnectTaskApp();
    return false;
}

bool MainGui::WriteRunnerMessage(unsigned char code) {
    WriteAgentLog("AGENT: KVTASKAPP_RELOAD_SCHEDULE");
    unsigned char message[kRunnerMessageBytes] = {code, 0, 0, 0, 0, 0};
    wxSocketClient& socket = *runnerLink->socket;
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
    RunnerLinkState& link = *runnerLink;
    wxSocketClient& socket = *link.socket;
    socket.SetFlags(wxSOCKET_NOWAIT);
    unsigned char bytes[kRunnerMessageBytes] = {};
    socket.Read(bytes, kRunnerMessageBytes - link.partial.size());
    link.partial.insert(link.partial.end(), bytes, bytes + socket.LastReadCount());
    if (link.partial.size() == kRunnerMessageBytes) {
        if (link.partialTimer) {
            link.partialTimer->Stop();
        }
        OnRunnerMessage();
        return;
    }
    if (link.partial.empty()) {
        return;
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
    RunnerLinkState& link = *runnerLink;
    const RunnerMessage message = ReadRunnerMessage(link.partial.data(), link.partial.size());
    link.partial.clear();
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
    RunnerLinkState& link = *runnerLink;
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
            link.socket.reset();
            link.connected = false;
            link.partial.clear();
            if (link.partialTimer) {
                link.partialTimer->Stop();
            }
            WriteAgentLog("AGENT: SOCKET_LOST_EVENT");
            WriteAgentLog("AGENT: SOCKET_CLOSED");
            break;
        case wxSOCKET_OUTPUT:
            break;
    }
}

}  // namespace kvagent
