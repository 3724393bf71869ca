// A service program for the tests: it connects its control dispatcher to the
// machine host over the machine's socket, reports running, and stops on the
// stop or shut-down control. It writes what it was told to stub.log in the
// machine folder.
#include <kv/winsim_protocol.h>
#include <kv/winsim_service_protocol.h>
#include <kv/winsim_socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Connected in main and shared by every Call.
int fd = -1;
std::string logPath;

// Reopens in append mode for each line, so lines written before any exit stay on disk. A failed
// open drops the line.
void Log(const std::string& line) {
    FILE* f = fopen(logPath.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// Truncates each UTF-16 unit to a char, which is enough for the ASCII names and arguments logged
// here.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Sends a request and returns its answer's status and payload.
uint32_t Call(uint32_t kind, const std::vector<uint8_t>& payload, std::vector<uint8_t>* answer) {
    // Request numbers count up across all calls. Answers are not matched against them because each
    // Call waits for its own answer before returning.
    static uint32_t request = 0;
    KvWsHeader h{kind, ++request, 0, static_cast<uint32_t>(payload.size())};
    if (::send(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        (!payload.empty() &&
         ::send(fd, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size()))) {
        // Each transport failure ends the process with its own code: 3 for a send, 4 for the
        // answer header, 5 for the answer payload.
        exit(3);
    }
    KvWsHeader a{};
    if (::recv(fd, &a, sizeof a, MSG_WAITALL) != static_cast<ssize_t>(sizeof a)) {
        exit(4);
    }
    // The buffer is sized to the header's length, so an empty answer leaves it empty.
    answer->resize(a.length);
    if (a.length > 0 &&
        ::recv(fd, answer->data(), a.length, MSG_WAITALL) != static_cast<ssize_t>(a.length)) {
        exit(5);
    }
    return a.status;
}

void ReportState(uint32_t state, uint32_t accepted) {
    kv::wire::WireWriter w;
    w.Str(u"kvWinServ");
    for (uint32_t v : {0x30u, state, accepted, 0u, 0u, 0u, 0u}) {
        w.U32(v);
    }
    std::vector<uint8_t> answer;
    Call(KV_WS_SVC_SET_STATUS, w.Bytes(), &answer);
}

}  // namespace

int main() {
    const char* root = getenv(KV_MACHINE_ROOT_ENV);
    if (root == nullptr) {
        return 2;
    }
    logPath = std::string(root) + "/stub.log";
    sockaddr_un addr;
    int folderFd = -1;
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!kv::wire::MachineSocketAddress(root, addr, folderFd) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Log("no host");
        return 2;
    }
    kv::wire::WireWriter table;
    table.U32(1);
    table.Str(u"kvWinServ");
    std::vector<uint8_t> answer;
    // Announces a one-entry table naming kvWinServ. The host refuses the connect unless this
    // process is the one it launched for a start.
    uint32_t status = Call(KV_WS_SVC_DISPATCHER_CONNECT, table.Bytes(), &answer);
    if (status != 0) {
        Log("connect " + std::to_string(status));
        return 1;
    }
    for (;;) {
        // Each wait blocks until the host has a command. A start is followed by argc strings.
        if (Call(KV_WS_SVC_DISPATCHER_WAIT, {}, &answer) != 0) {
            return 6;
        }
        kv::wire::WireReader r(answer);
        uint32_t command = r.U32();
        std::u16string service = r.Str();
        uint32_t control = r.U32();
        uint32_t argc = r.U32();
        if (command == KV_WS_SVC_COMMAND_START) {
            std::string line = "start";
            for (uint32_t i = 0; i < argc; ++i) {
                line += " " + Narrow(r.Str());
            }
            Log(line);
            ReportState(4 /* running */, 1 | 4 /* stop, shutdown */);
            continue;
        }
        Log("control " + std::to_string(control));
        // Control codes 1 and 5 end the service. Stopped is reported before the control is
        // completed, so the host sees the stopped state first.
        bool stop = control == 1 || control == 5;
        if (stop) {
            ReportState(1 /* stopped */, 0);
        }
        kv::wire::WireWriter done;
        done.Str(service);
        done.U32(control);
        // Every control, stop or not, is acknowledged with the service name and the code.
        Call(KV_WS_SVC_CONTROL_DONE, done.Bytes(), &answer);
        if (stop) {
            return 0;
        }
    }
}
