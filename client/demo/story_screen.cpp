// What the story's GUI steps share: the machine's clock start, the console
// display read and driven from outside (xdotool, ImageMagick), and what the
// steps check in the machine's files.
#include <time.h>
#include <win32/time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client_story.h"

namespace kvclient::demo {
namespace {

using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::WaitFor;

// Polls that run an X tool each (tens of milliseconds apiece): minutes on a
// loaded machine, a bound for a fault.
constexpr int kToolPolls = 2400;

// How long before a half hour the machine's clock starts (minutes of machine
// time): the installation, the boot, the log-on, the settings and the
// schedule take about half of it, the log-off a little more.
constexpr int kClockStartBeforeHalfHour = 8;

// The machine's clock start (UTC): a half hour less the lead above, the first
// such moment after now (a start before now would not be kept: the machine
// takes the later of its start and the time it recorded).
std::string ClockStart() {
    constexpr time_t kHalfHour = 30 * 60;
    constexpr time_t kLead = kClockStartBeforeHalfHour * 60;
    const time_t now = time(nullptr);
    time_t halfHour = (now / kHalfHour + 1) * kHalfHour;
    if (halfHour - kLead <= now) {
        halfHour += kHalfHour;
    }
    const time_t start = halfHour - kLead;
    tm utc{};
    gmtime_r(&start, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    return text;
}

std::string Narrow(const WCHAR* text) {
    return kv::ToUtf8(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

ClientStory::ClientStory() {
    // Read when the host starts (after this): the last value of a key wins.
    std::ofstream(machine_.Root() + "/machine.ini", std::ios::app)
        << "[Clock]\nStart=" << ClockStart() << "\n";
    // A clock this process set going before the start was written would be
    // taken as the machine's last time at its first boot: it goes, and this
    // process's clock follows the start from now on.
    std::filesystem::remove(machine_.Root() + "/clock");
    KvMachineReload();
}

void ClientStory::Tell(const std::string& text) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::printf("[%02u:%02u:%02u]   %s\n", static_cast<unsigned>(now.wHour),
                static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond),
                text.c_str());
    std::fflush(stdout);
}

std::vector<ScreenWindow> ClientStory::ShownWindows(const std::string& title) const {
    std::vector<ScreenWindow> windows;
    const std::string found = kv::testing::RunOnDisplay("DISPLAY=" + console_.Display() +
                                                        " xdotool search --onlyvisible --name " +
                                                        ShellQuoted(title) + " 2>/dev/null");
    std::istringstream ids(found);
    for (std::string id; ids >> id;) {
        const std::string shell =
            kv::testing::RunOnDisplay("DISPLAY=" + console_.Display() +
                                      " xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
        ScreenWindow window;
        window.id = id;
        if (std::sscanf(shell.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &window.x,
                        &window.y, &window.width, &window.height) == 4 &&
            window.width > 1 && window.height > 1) {
            windows.push_back(window);
        }
    }
    return windows;
}

bool ClientStory::WaitForWindow(const std::string& title, ScreenWindow* window) const {
    ScreenWindow last;
    // The toolkit lays a dialog out once it is mapped: the same place twice
    // in a row.
    return WaitFor(
        [&] {
            const std::vector<ScreenWindow> shown = ShownWindows(title);
            if (shown.empty()) {
                return false;
            }
            const ScreenWindow& now = shown.back();
            const bool steady = now.id == last.id && now.x == last.x && now.y == last.y &&
                                now.width == last.width && now.height == last.height;
            last = now;
            if (steady) {
                *window = now;
            }
            return steady;
        },
        kToolPolls);
}

bool ClientStory::ClickToOpen(const ScreenWindow& window, int dx, int dy, const std::string& title,
                              ScreenWindow* opened) const {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!ClickIn(window, dx, dy)) {
            return false;
        }
        if (WaitFor([&] { return !ShownWindows(title).empty(); }, kToolPolls / 8)) {
            return WaitForWindow(title, opened);
        }
    }
    return false;
}

bool ClientStory::WaitUntilGone(const std::string& title) const {
    return WaitFor([&] { return ShownWindows(title).empty(); }, kToolPolls);
}

bool ClientStory::ClickIn(const ScreenWindow& window, int dx, int dy) const {
    return console_.Click(window.x + (dx >= 0 ? dx : window.width + dx),
                          window.y + (dy >= 0 ? dy : window.height + dy));
}

bool ClientStory::ScrollDownIn(const ScreenWindow& window, int dx, int dy, int notches) const {
    if (notches <= 0) {
        return true;
    }
    int status = -1;
    kv::testing::RunOnDisplay("DISPLAY=" + console_.Display() + " xdotool mousemove --sync " +
                                  std::to_string(window.x + dx) + " " +
                                  std::to_string(window.y + dy) + " click --repeat " +
                                  std::to_string(notches) + " --delay 150 5",
                              &status);
    return status == 0;
}

void ClientStory::MovePointerAway() const {
    kv::testing::RunOnDisplay("DISPLAY=" + console_.Display() +
                              " xdotool mousemove --sync 600 700");
}

bool ClientStory::BlueDrawnIn(const ScreenWindow& window, ScreenBox* box) const {
    const std::string shot = machine_.Root() + "/blue.png";
    if (!console_.Screenshot(shot)) {
        return false;
    }
    // Everything but the pure blue made black: the trimmed box is the blue's.
    int status = -1;
    const std::string trim =
        RunShell("convert " + ShellQuoted(shot) + " -crop " + std::to_string(window.width) + "x" +
                     std::to_string(window.height) + "+" + std::to_string(window.x) + "+" +
                     std::to_string(window.y) +
                     " +repage -fill black +opaque '#0000FF' -format %@ info: 2>/dev/null",
                 &status);
    int width = 0, height = 0, left = 0, top = 0;
    if (status != 0 ||
        std::sscanf(trim.c_str(), "%dx%d+%d+%d", &width, &height, &left, &top) != 4 ||
        width >= window.width || height >= window.height || width < 4) {
        return false;
    }
    *box = ScreenBox{window.x + left, window.y + top, width, height};
    return true;
}

std::string ClientStory::ScreenPart(const ScreenWindow& window, const ScreenBox& part) const {
    const std::string shot = machine_.Root() + "/part.png";
    if (!console_.Screenshot(shot)) {
        return "";
    }
    int status = -1;
    const std::string pixels = RunShell(
        "convert " + ShellQuoted(shot) + " -crop " + std::to_string(part.width) + "x" +
            std::to_string(part.height) + "+" + std::to_string(window.x + part.left) + "+" +
            std::to_string(window.y + part.top) + " +repage rgb:- 2>/dev/null | md5sum",
        &status);
    return status == 0 ? pixels : std::string();
}

int ClientStory::DarkPixelsIn(const ScreenWindow& window, const ScreenBox& part) const {
    const std::string shot = machine_.Root() + "/dark.png";
    if (!console_.Screenshot(shot)) {
        return 0;
    }
    int status = -1;
    const std::string count = RunShell(
        "convert " + ShellQuoted(shot) + " -crop " + std::to_string(part.width) + "x" +
            std::to_string(part.height) + "+" + std::to_string(window.x + part.left) + "+" +
            std::to_string(window.y + part.top) +
            " +repage -colorspace gray -threshold 50% -format '%[fx:round(w*h*(1-mean))]' info: "
            "2>/dev/null",
        &status);
    return status == 0 ? std::atoi(count.c_str()) : 0;
}

bool ClientStory::AnswerInformationBox() const {
    ScreenWindow box;
    const std::string title = "^Korvane Agent: Information$";
    return WaitForWindow(title, &box) && ClickIn(box, -50, -28) && WaitUntilGone(title);
}

std::string ClientStory::TrayIconShown() const {
    // trayer holds the one icon at the top right, 22 pixels square.
    const std::string shot = machine_.Root() + "/tray-now.png";
    const std::string icon = machine_.Root() + "/tray-icon.png";
    int status = -1;
    if (!console_.Screenshot(shot)) {
        return "";
    }
    RunShell("convert " + ShellQuoted(shot) + " -crop 22x22+1001+5 +repage " + ShellQuoted(icon),
             &status);
    if (status != 0) {
        return "";
    }
    const std::string background =
        RunShell("convert " + ShellQuoted(shot) + " -format '%[pixel:p{1000,1}]' info:", &status);
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(DataFolder() + "/resource", error)) {
        if (entry.path().extension() != ".ico") {
            continue;
        }
        // The icon as trayer draws it: on the panel's colour.
        const std::string drawn =
            machine_.Root() + "/tray-" + entry.path().stem().string() + ".png";
        if (!std::filesystem::exists(drawn)) {
            RunShell("convert " + ShellQuoted(entry.path().string() + "[0]") + " -background " +
                     ShellQuoted(background) + " -flatten " + ShellQuoted(drawn));
        }
        const std::string differing = RunShell(
            "compare -metric AE " + ShellQuoted(icon) + " " + ShellQuoted(drawn) + " null: 2>&1",
            &status);
        if (status == 0 && std::atoi(differing.c_str()) == 0) {
            return entry.path().stem().string();
        }
    }
    return "";
}

int ClientStory::AgentLogged(const std::string& message) const {
    return static_cast<int>(kvws::CountOf(AgentLog(), " - " + message + "\r\n"));
}

DbConfigRow ClientStory::StoredConfig() const {
    DbConfigRow config{};
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        return config;
    }
    ZQSDB_getconfig(db, &config);
    ZQSDB_closeDB(&db);
    return config;
}

std::string ClientStory::StoredShutDownWish() const {
    std::string wish;
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        return wish;
    }
    WCHAR text[ZQSDB_TEXT_CHARS] = {};
    if (ZQSDB_getprivate(db, ZQSDB_TABLE_WINSERV, KVW_BSI_SHUTDOWN, text) == ZQSDB_SUCCESS) {
        wish = Narrow(text);
    }
    ZQSDB_closeDB(&db);
    return wish;
}

std::vector<std::string> ClientStory::LifecycleRecords(const std::string& kind) const {
    std::istringstream lines(ReadText(machine_.Root() + "/lifecycle.log"));
    std::vector<std::string> records;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, kind.size() + 1, kind + " ") == 0) {
            records.push_back(line);
        }
    }
    return records;
}

}  // namespace kvclient::demo
