// The tests' side of the agent's driven build: asks the driver on its socket
// (agent/driver/driver_protocol.h) and reads the answers into plain values.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvagent::testing {

struct DriverAnswer {
    bool ok = false;
    std::string error;
    std::vector<std::vector<std::string>> records;
};

struct NoticeReport {
    bool shown = false;
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;
    std::string message;
    bool hideTimer = false;
    bool picture = false;
};

struct WindowReport {
    int depth = 0;
    std::string className;
    std::string name;
    std::string label;
    bool shown = false;
    bool enabled = false;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::string> items;
    int rows = -1;  // rows a list shows whole
};

struct BoxReport {
    std::string className;
    std::string title;
    std::string message;
    std::string answer;  // the id it ended with, "open", "closed"
};

class AgentDriverClient {
public:
    explicit AgentDriverClient(std::string socketPath) : path_(std::move(socketPath)) {}

    const std::string& SocketPath() const { return path_; }

    // One request (its fields); waits, bounded, until the agent listens and
    // answers. A failed connection gives ok false and the reason.
    DriverAnswer Ask(const std::vector<std::string>& request) const;

    // The agent answers on its GUI thread (true once it does).
    bool Ping() const { return Ask({"ping"}).ok; }
    std::map<std::string, std::string> Flags() const;
    std::map<std::string, std::string> Tray() const;
    std::vector<NoticeReport> Notices() const;
    std::vector<WindowReport> Windows() const;
    std::vector<BoxReport> Boxes() const;
    bool Notify(int iconCode, int timeoutSeconds, const std::string& title,
                const std::string& message) const;
    // Sets the tray's icon (0 to 8) and tooltip, as a state display does.
    bool SetTrayIcon(int index, const std::string& tooltip) const {
        return Ask({"trayicon", std::to_string(index), tooltip}).ok;
    }
    // The next box ends with the id ("yes", "no", "ok", "cancel") unseen.
    bool AnswerNext(const std::string& id) const { return Ask({"answer", id}).ok; }
    // The open box ends with the id.
    bool Dismiss(const std::string& id) const { return Ask({"dismiss", id}).ok; }
    bool Shot(const std::string& pngPath) const { return Ask({"shot", pngPath}).ok; }
    // Opens a dialog as the main window's link does ("Settings", "About", ...);
    // the answer comes before the dialog shows.
    bool Open(const std::string& dialog) const { return Ask({"open", dialog}).ok; }
    // The result of the dialog opened last under this name: the id it ended
    // with, "open" while it runs, "" when it was never opened.
    std::string OpenedResult(const std::string& dialog) const;

private:
    std::string path_;
};

}  // namespace kvagent::testing
