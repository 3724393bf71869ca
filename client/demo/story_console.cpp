// The console as a person sees and uses it, read and driven from outside
// (xdotool, ImageMagick): windows found on the screen by their captions,
// clicks and the wheel at places in them, the tray icon's picture, tooltip
// and menu, and what the screen shows in a part of a window.
#include <kvtest/gui_harness.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// Polls that run an X tool each (tens of milliseconds apiece): minutes on a
// loaded machine, a bound for a fault.
constexpr int kToolPolls = 2400;

// xdotool with these arguments on the display's screen: its output, its exit
// status in *status.
std::string Xdotool(const kv::testing::GuiHarness& display, const std::string& arguments,
                    int* status = nullptr) {
    return kv::testing::RunOnDisplay("DISPLAY=" + display.Display() + " xdotool " + arguments,
                                     status);
}

// ImageMagick's command line that cuts this rectangle out of a screenshot,
// for the operations that follow it.
std::string Cropped(const std::string& shot, const ScreenBox& box) {
    return "convert " + ShellQuoted(shot) + " -crop " + std::to_string(box.width) + "x" +
           std::to_string(box.height) + "+" + std::to_string(box.left) + "+" +
           std::to_string(box.top) + " +repage";
}

}  // namespace

std::vector<ScreenWindow> ClientStory::ShownWindows(const std::string& title) const {
    std::vector<ScreenWindow> windows;
    const std::string found =
        Xdotool(console_, "search --onlyvisible --name " + ShellQuoted(title) + " 2>/dev/null");
    std::istringstream ids(found);
    for (std::string id; ids >> id;) {
        // The window's own area on the screen (inside the caption and frame
        // that a window manager draws): xwininfo's absolute corner and size.
        const std::string info = kv::testing::RunOnDisplay(
            "DISPLAY=" + console_.Display() + " xwininfo -id " + id +
            " 2>/dev/null | sed -n 's/^ *\\(Absolute upper-left [XY]\\|Width\\|Height\\): *//p'");
        ScreenWindow window;
        window.id = id;
        if (std::sscanf(info.c_str(), "%d %d %d %d", &window.left, &window.top, &window.width,
                        &window.height) == 4 &&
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
            const bool steady = now == last;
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
    return console_.Click(window.left + (dx >= 0 ? dx : window.width + dx),
                          window.top + (dy >= 0 ? dy : window.height + dy));
}

bool ClientStory::ScrollDownIn(const ScreenWindow& window, int dx, int dy, int notches) const {
    if (notches <= 0) {
        return true;
    }
    int status = -1;
    kv::testing::RunOnDisplay(
        kv::testing::PointerMoveCommand(window.left + dx, window.top + dy, console_.Display()) +
            " && DISPLAY=" + ShellQuoted(console_.Display()) + " xdotool click --repeat " +
            std::to_string(notches) + " --delay 150 5",
        &status);
    return status == 0;
}

void ClientStory::MovePointerAway() const {
    kv::testing::RunOnDisplay(kv::testing::PointerMoveCommand(600, 700, console_.Display()));
}

bool ClientStory::PickInChoice(const ScreenWindow& window, int dx, int dy, int index) const {
    // The click gives the choice the keyboard (and may open its list, which
    // Escape closes; the choice takes Escape itself when no list is open).
    if (!ClickIn(window, dx, dy) || !console_.Key("Escape") || !console_.Key("Home")) {
        return false;
    }
    for (int i = 0; i < index; ++i) {
        if (!console_.Key("Down")) {
            return false;
        }
    }
    return true;
}

bool ClientStory::ShowMainWindow(ScreenWindow* window) {
    return OpenAgentWindow(kMainWindow) && WaitForWindow(kMainWindow, window);
}

bool ClientStory::ShowTrayTooltip() {
    // The tooltip is drawn below the panel, at the screen's right edge; the
    // part looked at leaves out the pointer resting at the icon's corner
    // (the window manager's pointer is drawn smooth, in more than two
    // colours).
    const auto drawn = [&] { return ColoursShown({824, 34, 190, 40}) > 2; };
    // A tooltip comes when the pointer enters and rests; an icon redrawn
    // meanwhile (the agent refreshes it as the state changes) can take the
    // rest away, and the person points again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Away first, so that the tooltip comes anew when the pointer enters.
        // It rests on the icon's lower right pixel: its arrow, drawn right of
        // and below that point, falls beyond the screen's edge and the panel
        // and leaves the icon to be seen.
        MovePointerAway();
        kv::testing::RunOnDisplay(
            kv::testing::PointerMoveCommand(kTrayIconX - 2, kTrayIconY - 2, console_.Display()) +
            " && " +
            kv::testing::PointerMoveCommand(kTrayIconCornerX, kTrayIconCornerY,
                                            console_.Display()));
        if (WaitFor(drawn, kPolls / 100)) {
            return true;
        }
    }
    return false;
}

bool ClientStory::OpenTrayMenu() {
    // The menu is drawn below the icon, to its left; the part looked at
    // leaves out the pointer on the icon.
    const auto drawn = [&] { return ColoursShown({860, 40, 140, 70}) > 2; };
    for (int attempt = 0; attempt < 4; ++attempt) {
        int clicked = -1;
        kv::testing::RunOnDisplay(
            kv::testing::PointerClickCommand(kTrayIconX, kTrayIconY, 3, console_.Display()),
            &clicked);
        if (clicked == 0 && WaitFor(drawn, kPolls / 100)) {
            return true;
        }
    }
    return false;
}

bool ClientStory::BlueDrawnIn(const ScreenWindow& window, ScreenBox* box) const {
    const std::string shot = machine_.Root() + "/blue.png";
    if (!console_.Screenshot(shot)) {
        return false;
    }
    // Everything but the pure blue made black: the trimmed box is the blue's.
    int status = -1;
    const std::string trim = RunShell(
        Cropped(shot, window) + " -fill black +opaque '#0000FF' -format %@ info: 2>/dev/null",
        &status);
    int width = 0, height = 0, left = 0, top = 0;
    if (status != 0 ||
        std::sscanf(trim.c_str(), "%dx%d+%d+%d", &width, &height, &left, &top) != 4 ||
        width >= window.width || height >= window.height || width < 4) {
        return false;
    }
    *box = ScreenBox{left, top, width, height}.Within(window);
    return true;
}

std::string ClientStory::ScreenPart(const ScreenWindow& window, const ScreenBox& part) const {
    const std::string shot = machine_.Root() + "/part.png";
    if (!console_.Screenshot(shot)) {
        return "";
    }
    int status = -1;
    const std::string pixels =
        RunShell(Cropped(shot, part.Within(window)) + " rgb:- 2>/dev/null | md5sum", &status);
    return status == 0 ? pixels : std::string();
}

int ClientStory::DarkPixelsIn(const ScreenWindow& window, const ScreenBox& part) const {
    const std::string shot = machine_.Root() + "/dark.png";
    if (!console_.Screenshot(shot)) {
        return 0;
    }
    int status = -1;
    const std::string count =
        RunShell(Cropped(shot, part.Within(window)) +
                     " -colorspace gray -threshold 50% -format '%[fx:round(w*h*(1-mean))]' info: "
                     "2>/dev/null",
                 &status);
    return status == 0 ? std::atoi(count.c_str()) : 0;
}

int ClientStory::RedPixelsIn(const ScreenWindow& window, const ScreenBox& part) const {
    const std::string shot = machine_.Root() + "/red.png";
    if (!console_.Screenshot(shot)) {
        return 0;
    }
    int status = -1;
    const std::string count = RunShell(
        Cropped(shot, part.Within(window)) +
            " -fx 'r>0.6&&g<0.35&&b<0.35' -format '%[fx:round(w*h*mean)]' info: 2>/dev/null",
        &status);
    return status == 0 ? std::atoi(count.c_str()) : 0;
}

int ClientStory::ColoursShown(const ScreenBox& box) const {
    const std::string shot = machine_.Root() + "/colours.png";
    if (!console_.Screenshot(shot)) {
        return 0;
    }
    int status = -1;
    const std::string colours = RunShell(Cropped(shot, box) + " -format %k info:", &status);
    return status == 0 ? std::atoi(colours.c_str()) : 0;
}

bool ClientStory::AnswerInformationBox() const {
    ScreenWindow box;
    const std::string title = "^Korvane Agent: Information$";
    return WaitForWindow(title, &box) && console_.PressButton(title, 'o') && WaitUntilGone(title);
}

std::string ClientStory::TrayIconShown() const {
    // trayer holds the one icon at the top right, 22 pixels square. The
    // pointer, when it rests there, would hide part of it.
    const std::string shot = machine_.Root() + "/tray-now.png";
    const std::string icon = machine_.Root() + "/tray-icon.png";
    int status = -1;
    MovePointerAway();
    if (!console_.Screenshot(shot)) {
        return "";
    }
    RunShell(Cropped(shot, {1001, 5, 22, 22}) + " " + ShellQuoted(icon), &status);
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

std::vector<std::string> ClientStory::ColoursAt(const ScreenWindow& window,
                                                const std::vector<ScreenBox>& places) const {
    const std::string shot = machine_.Root() + "/pixels.png";
    if (!console_.Screenshot(shot)) {
        return {};
    }
    std::string format;
    for (const ScreenBox& place : places) {
        const ScreenBox at = place.Within(window);
        format += "%[hex:p{" + std::to_string(at.left) + "," + std::to_string(at.top) + "}]\n";
    }
    int status = -1;
    std::istringstream read(RunShell(
        "convert " + ShellQuoted(shot) + " -format " + ShellQuoted(format) + " info: 2>/dev/null",
        &status));
    std::vector<std::string> colours;
    for (std::string colour; std::getline(read, colour);) {
        colours.push_back(colour.substr(0, 6));
    }
    if (status != 0 || colours.size() != places.size()) {
        return {};
    }
    return colours;
}

}  // namespace kvclient::demo
