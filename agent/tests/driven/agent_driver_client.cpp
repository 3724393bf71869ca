/*
 * Sends each request to the driven agent on a new connection to its Unix socket and turns the
 * answer lines into plain values. Ask does the exchange for all the other methods: it retries the
 * connection until the agent listens, sends one line of fields, collects each "* " line as a
 * record, and stops at the first other line, which is "ok" or an escaped error. The report methods
 * then keep only the records with the field count their struct needs, and skip the rest.
 */
#include "agent_driver_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver_protocol.h"

namespace kvagent::testing {
namespace {

// Connection tries 5 ms apart: two minutes for an agent to start listening
// on a loaded machine.
constexpr int kConnectTries = 24000;
// An answer waits for the agent's GUI thread, which may be busy for a while
// (setting its tray icon takes seconds): a bound only against a hung agent.
constexpr int kAnswerSeconds = 180;

// Returns a connected descriptor with a receive bound of kAnswerSeconds, or -1 when the path is
// too long, a socket cannot be made, or no try of kConnectTries succeeds.
int Connect(const std::string& path) {
    sockaddr_un address{};
    // The address is zeroed and the path must be shorter than sun_path, so the copied path always
    // keeps a terminating zero.
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    // A refused connection closes its socket and waits 5 ms before the next try; 24000 tries at 5
    // ms is 120 s.
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            timeval bound{kAnswerSeconds, 0};
            // Without this bound, recv in Ask would wait forever on an agent that never answers.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            return fd;
        }
        close(fd);
        usleep(5000);
    }
    return -1;
}

int ToInt(const std::string& text) {
    return atoi(text.c_str());
}

}  // namespace

DriverAnswer AgentDriverClient::Ask(const std::vector<std::string>& request) const {
    DriverAnswer answer;
    int fd = Connect(path_);
    if (fd < 0) {
        answer.error = "cannot connect to " + path_;
        return answer;
    }
    // The agent reads one line per request, so the joined fields end with a newline.
    std::string line = driver::JoinFields(request) + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        answer.error = "cannot send";
        return answer;
    }
    std::string pending;
    char buffer[4096];
    for (;;) {
        size_t end;
        // Splits buffered bytes into whole lines; a partial line stays in pending until the next
        // recv completes it.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string got = pending.substr(0, end);
            pending.erase(0, end + 1);
            // "* a b" becomes one record of split fields; any other line ends the answer and
            // closes the socket.
            if (got.rfind("* ", 0) == 0) {
                answer.records.push_back(driver::SplitFields(got.substr(2)));
            } else {
                answer.ok = got == "ok";
                if (!answer.ok) {
                    answer.error = driver::UnescapeField(got);
                }
                close(fd);
                return answer;
            }
        }
        ssize_t read = recv(fd, buffer, sizeof buffer, 0);
        // A closed connection or the receive time-out before the final line gives ok false with
        // "no answer".
        if (read <= 0) {
            close(fd);
            answer.error = "no answer";
            return answer;
        }
        pending.append(buffer, static_cast<size_t>(read));
    }
}

std::map<std::string, std::string> AgentDriverClient::Flags() const {
    std::map<std::string, std::string> flags;
    for (const auto& record : Ask({"flags"}).records) {
        if (record.size() == 2) {
            flags[record[0]] = record[1];
        }
    }
    return flags;
}

std::map<std::string, std::string> AgentDriverClient::Tray() const {
    std::map<std::string, std::string> tray;
    for (const auto& record : Ask({"tray"}).records) {
        if (record.size() == 2) {
            tray[record[0]] = record[1];
        }
    }
    return tray;
}

std::vector<NoticeReport> AgentDriverClient::Notices() const {
    std::vector<NoticeReport> notices;
    // Records of another length are dropped, so a malformed record makes a notice disappear from
    // the list instead of failing.
    for (const auto& r : Ask({"notices"}).records) {
        if (r.size() == 9) {
            notices.push_back({r[0] == "1", ToInt(r[1]), ToInt(r[2]), ToInt(r[3]), ToInt(r[4]),
                               r[5], r[6], r[7] == "1", r[8] == "1"});
        }
    }
    return notices;
}

std::vector<WindowReport> AgentDriverClient::Windows() const {
    std::vector<WindowReport> windows;
    for (const auto& r : Ask({"windows"}).records) {
        if (r.size() != 12) {
            continue;
        }
        WindowReport window{ToInt(r[0]), r[1],        r[2],        r[3],
                            r[4] == "1", r[5] == "1", ToInt(r[6]), ToInt(r[7]),
                            ToInt(r[8]), ToInt(r[9]), {},          ToInt(r[11])};
        // Field 10 holds a list's items joined by newlines: "a\nb" gives two items, "a\n" gives
        // "a" and "", and an empty field gives none.
        size_t start = 0;
        while (!r[10].empty() && start <= r[10].size()) {
            size_t end = r[10].find('\n', start);
            window.items.push_back(r[10].substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        windows.push_back(window);
    }
    return windows;
}

std::vector<BoxReport> AgentDriverClient::Boxes() const {
    std::vector<BoxReport> boxes;
    for (const auto& r : Ask({"boxes"}).records) {
        if (r.size() == 4) {
            boxes.push_back({r[0], r[1], r[2], r[3]});
        }
    }
    return boxes;
}

std::string AgentDriverClient::OpenedResult(const std::string& dialog) const {
    std::string result;
    // When several records name the dialog, the last one wins.
    for (const auto& r : Ask({"opened"}).records) {
        if (r.size() == 2 && r[0] == dialog) {
            result = r[1];
        }
    }
    return result;
}

bool AgentDriverClient::Notify(int iconCode, int timeoutSeconds, const std::string& title,
                               const std::string& message) const {
    return Ask({"notify", std::to_string(iconCode), std::to_string(timeoutSeconds), title, message})
        .ok;
}

}  // namespace kvagent::testing
