/*
 * Moves the runner link's state through a connect. BeginRunnerConnect opens one, BeginRunnerTry
 * and RunnerTryFailed count tries against kRunnerConnectTries, and EndRunnerConnect closes it and
 * says what the window must log and do. KeepForReconnect parks one message code, which the
 * connect's end hands back to send. AddRunnerBytes and TakeRunnerMessage gather one fixed-size
 * message from pieces. Each step only changes RunnerLinkState or returns values; the socket and
 * timers are left to the caller.
 */
#include "runner_link_steps.h"

#include <algorithm>

namespace kvagent {

bool BeginRunnerConnect(RunnerLinkState& link) {
    if (link.connected || link.connecting) {
        return false;
    }
    // A connect begun with a message parked is a reconnect; without one it is the start-up
    // connect, whose failure shows the link error.
    link.forStartup = !link.pending.has_value();
    link.connecting = true;
    link.tries = 0;
    return true;
}

void BeginRunnerTry(RunnerLinkState& link) {
    ++link.tries;
}

bool RunnerTryFailed(RunnerLinkState& link) {
    link.socket.reset();
    // The try is counted before this check: with 21 tries, the 21st failure returns false.
    return link.tries < kRunnerConnectTries;
}

RunnerConnectEnd EndRunnerConnect(RunnerLinkState& link, bool connected) {
    link.connecting = false;
    link.connected = connected;
    const bool forStartup = link.forStartup;
    link.forStartup = false;
    // The start-up mark and the parked message are both taken and cleared before branching, so a
    // failed reconnect drops its message instead of keeping it for a later connect.
    const std::optional<unsigned char> pending = link.pending;
    link.pending.reset();
    RunnerConnectEnd end;
    if (!connected) {
        link.socket.reset();
        end.logLines.push_back("AGENT: KVTASKAPP_SOCKET_CONNECT FAILED");
        if (forStartup) {
            end.showLinkError = true;
        } else if (pending) {
            end.logLines.push_back("AGENT: SOCKET_CONNECT_FAILED");
        }
        return end;
    }
    end.logLines.push_back("AGENT: KVTASKAPP_SOCKET_CONNECT OK");
    end.startHeartBeat = forStartup;
    end.send = pending;
    return end;
}

bool RunnerLinkUp(const RunnerLinkState& link) {
    return link.connected && link.socket && link.socket->IsConnected();
}

void KeepForReconnect(RunnerLinkState& link, unsigned char code) {
    link.connected = false;
    link.pending = code;
}

RunnerBytes AddRunnerBytes(RunnerLinkState& link, const unsigned char* bytes, size_t count) {
    // Takes no more than the message still lacks: with 3 bytes held, at most kRunnerMessageBytes
    // minus 3 are added, and the rest of the read is left out.
    count = std::min(count, kRunnerMessageBytes - link.partial.size());
    link.partial.insert(link.partial.end(), bytes, bytes + count);
    if (link.partial.size() == kRunnerMessageBytes) {
        return RunnerBytes::Whole;
    }
    // None only when nothing is held after the add, e.g. a count of 0 on an empty buffer.
    return link.partial.empty() ? RunnerBytes::None : RunnerBytes::Partial;
}

RunnerMessage TakeRunnerMessage(RunnerLinkState& link) {
    // Reads whatever is held, which may be short when the caller gives up after
    // kRunnerMessageWaitMs; ReadRunnerMessage is given the actual size.
    const RunnerMessage message = ReadRunnerMessage(link.partial.data(), link.partial.size());
    link.partial.clear();
    return message;
}

void ForgetRunnerSocket(RunnerLinkState& link) {
    link.socket.reset();
    link.connected = false;
    link.partial.clear();
    // The wait for the rest of a message ends with the bytes it was waiting for.
    if (link.partialTimer) {
        link.partialTimer->Stop();
    }
}

}  // namespace kvagent
