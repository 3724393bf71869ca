// The console as a person sees and uses it: windows found on the screen by
// their captions, clicks at places in them, the tray icon's tooltip and menu.
#include <kvtest/gui_harness.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "story_stage.h"

namespace kvclient::demo {

using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::WaitFor;
using kvclient::testing::kPolls;

namespace {

// The X tool's command line for the display's screen.
std::string OnScreen(const kv::testing::GuiHarness& display, const std::string& command) {
    return "DISPLAY=" + ShellQuoted(display.Display()) + " " + command;
}

}  // namespace

bool StoryStage::WindowRect(const std::string& caption, Rect* rect) const {
    const std::string out =
        RunShell(OnScreen(console_, "xdotool search --onlyvisible --name " + ShellQuoted(caption) +
                                        " getwindowgeometry --shell 2>/dev/null | head -6"));
    return std::sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &rect->x, &rect->y,
                       &rect->width, &rect->height) == 4 &&
           rect->width > 1;
}

bool StoryStage::WaitForWindow(const std::string& caption, Rect* rect) const {
    if (!WaitFor([&] { return WindowRect(caption, rect); }, kPolls / 20)) {
        return false;
    }
    // Placed and sized: the same rectangle twice in a row.
    Rect last = *rect;
    return WaitFor(
        [&] {
            if (!WindowRect(caption, rect)) {
                return false;
            }
            const bool same = rect->x == last.x && rect->y == last.y && rect->width == last.width &&
                              rect->height == last.height;
            last = *rect;
            return same;
        },
        kPolls / 20);
}

bool StoryStage::ClickInWindow(const std::string& caption, int dx, int dy) const {
    Rect rect;
    return WaitForWindow(caption, &rect) && console_.Click(rect.x + dx, rect.y + dy);
}

bool StoryStage::ShowMainWindow() {
    Rect rect;
    return OpenAgentWindow(kMainWindow) && WaitForWindow(kMainWindow, &rect);
}

bool StoryStage::ShowTrayTooltip() {
    // Away first, so that the tooltip comes anew when the pointer enters.
    RunShell(OnScreen(console_, "xdotool mousemove --sync 700 700"));
    RunShell(OnScreen(console_, "xdotool mousemove --sync " + std::to_string(kTrayIconX - 2) + " " +
                                    std::to_string(kTrayIconY - 2) + " mousemove --sync " +
                                    std::to_string(kTrayIconX) + " " + std::to_string(kTrayIconY)));
    // The tooltip is drawn below the panel, at the screen's right edge.
    const std::string shot = machine_.Root() + "/tooltip.png";
    return WaitFor(
        [&] {
            int status = -1;
            const std::string colours = console_.Screenshot(shot)
                                            ? RunShell("convert " + ShellQuoted(shot) +
                                                           " -crop 200x40+824+34 -format %k info:",
                                                       &status)
                                            : std::string();
            return status == 0 && std::atoi(colours.c_str()) > 2;
        },
        kPolls / 100);
}

bool StoryStage::OpenTrayMenu() {
    const std::string shot = machine_.Root() + "/menu.png";
    const auto drawn = [&] {
        int status = -1;
        const std::string colours =
            console_.Screenshot(shot)
                ? RunShell("convert " + ShellQuoted(shot) + " -crop 160x90+860+20 -format %k info:",
                           &status)
                : std::string();
        return status == 0 && std::atoi(colours.c_str()) > 2;
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        int clicked = -1;
        RunShell(OnScreen(console_, "xdotool mousemove --sync " + std::to_string(kTrayIconX) + " " +
                                        std::to_string(kTrayIconY) + " click 3"),
                 &clicked);
        if (clicked == 0 && WaitFor(drawn, kPolls / 100)) {
            return true;
        }
    }
    return false;
}

void StoryStage::MovePointerAway() const {
    RunShell(OnScreen(console_, "xdotool mousemove --sync 700 700"));
}

bool StoryStage::PickInChoice(const std::string& caption, int dx, int dy, int index) const {
    // The click gives the choice the keyboard (and may open its list, which
    // Escape closes; the choice takes Escape itself when no list is open).
    if (!ClickInWindow(caption, dx, dy) || !console_.Key("Escape") || !console_.Key("Home")) {
        return false;
    }
    for (int i = 0; i < index; ++i) {
        if (!console_.Key("Down")) {
            return false;
        }
    }
    return true;
}

bool StoryStage::AgentLogged(const std::string& message) const {
    return AgentLog().find(" - " + message + "\r\n") != std::string::npos;
}

}  // namespace kvclient::demo
