// The GUI test harness (kvtest/gui_harness.h).
#include "kvtest/gui_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <kv/console_fonts.h>

#include "kvtest/child_watch.h"
#include "kvtest/shell_command.h"

// LeakSanitizer suppressions for every program linked with the harness (the
// GUI tests and the wx programs they run as children): GTK, GLib, D-Bus and
// fontconfig keep caches and type registrations for the whole process and
// free them at no exit. Only leaks allocated inside these libraries are
// hidden. LeakSanitizer asks for this list at start-up, under ctest or not.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libgdk_pixbuf-2.0.so\n";
}

namespace kv::testing {

namespace {

// How long the harness waits for the tray, or for a window to take a key:
// polls that each run a small X program, minutes on a loaded machine.
constexpr int kStartPolls = 2400;

bool ToolPresent(const char* name) {
    int status = -1;
    RunShell(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Reads one line from a descriptor (the child's first announcement).
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

void Stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

// The console's fontconfig file (kv/console_fonts.h), the one a logged-on
// session of a machine gets too.
bool WriteFontConfig(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    fputs(kv::kConsoleFontConfig, file);
    return fclose(file) == 0;
}

// The window manager's settings: one desktop, no key bindings of its own (the
// programs' keys reach them), a click into a window focuses and raises it, a
// drag on the caption moves it, its close box asks the window to close, and
// the captions in Tahoma bold as a Windows desktop draws them.
bool WriteWindowManagerConfig(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
        "  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength>"
        "</resistance>\n"
        "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse>"
        "<focusLast>yes</focusLast><underMouse>no</underMouse></focus>\n"
        "  <placement><policy>Smart</policy><center>yes</center></placement>\n"
        "  <theme><name>Clearlooks</name><titleLayout>NLC</titleLayout><keepBorder>yes</keepBorder>"
        "<animateIconify>no</animateIconify>\n"
        "    <font place=\"ActiveWindow\"><name>Tahoma</name><size>8</size><weight>bold</weight>"
        "</font>\n"
        "    <font place=\"InactiveWindow\"><name>Tahoma</name><size>8</size>"
        "<weight>bold</weight></font>\n"
        "  </theme>\n"
        "  <desktops><number>1</number><popupTime>0</popupTime></desktops>\n"
        "  <resize><drawContents>yes</drawContents><popupShow>Never</popupShow></resize>\n"
        "  <keyboard></keyboard>\n"
        "  <mouse><dragThreshold>3</dragThreshold><doubleClickTime>500</doubleClickTime>\n"
        "    <context name=\"Frame\"></context>\n"
        "    <context name=\"Client\">\n"
        "      <mousebind button=\"Left\" action=\"Press\"><action name=\"Focus\"/>"
        "<action name=\"Raise\"/></mousebind>\n"
        "      <mousebind button=\"Right\" action=\"Press\"><action name=\"Focus\"/>"
        "<action name=\"Raise\"/></mousebind>\n"
        "    </context>\n"
        "    <context name=\"Titlebar\">\n"
        "      <mousebind button=\"Left\" action=\"Press\"><action name=\"Focus\"/>"
        "<action name=\"Raise\"/></mousebind>\n"
        "      <mousebind button=\"Left\" action=\"Drag\"><action name=\"Move\"/></mousebind>\n"
        "    </context>\n"
        "    <context name=\"Close\">\n"
        "      <mousebind button=\"Left\" action=\"Press\"><action name=\"Focus\"/>"
        "<action name=\"Raise\"/></mousebind>\n"
        "      <mousebind button=\"Left\" action=\"Click\"><action name=\"Close\"/></mousebind>\n"
        "    </context>\n"
        "  </mouse>\n"
        "  <menu></menu>\n"
        "  <applications></applications>\n"
        "</openbox_config>\n",
        file);
    return fclose(file) == 0;
}

}  // namespace

std::string RunOnDisplay(const std::string& command, int* status) {
    return RunShell(command, status);
}

namespace {

std::string XdotoolOn(const std::string& display) {
    return (display.empty() ? std::string() : "DISPLAY=" + ShellQuoted(display) + " ") + "xdotool ";
}

}  // namespace

std::string PointerMoveCommand(int x, int y, const std::string& display) {
    const std::string xdotool = XdotoolOn(display);
    return "{ " + xdotool + "getmouselocation 2>/dev/null | grep -q '^x:" + std::to_string(x) +
           " y:" + std::to_string(y) + " ' || " + xdotool + "mousemove --sync " +
           std::to_string(x) + " " + std::to_string(y) + "; }";
}

std::string PointerClickCommand(int x, int y, int button, const std::string& display) {
    return PointerMoveCommand(x, y, display) + " && " + XdotoolOn(display) + "click " +
           std::to_string(button);
}

GuiHarness::GuiHarness(const GuiOptions& options) {
    const char* previous = getenv("DISPLAY");
    if (previous != nullptr) {
        hadPrevious_ = true;
        previousDisplay_ = previous;
    }
    for (const char* tool : {"Xvfb", "convert", "xdotool"}) {
        if (!ToolPresent(tool)) {
            error_ = std::string(tool) + " is not installed (scripts/install-deps)";
            return;
        }
    }
    if (options.tray && !ToolPresent("trayer")) {
        error_ = "trayer is not installed (scripts/install-deps)";
        return;
    }
    if (!StartServer(options)) {
        return;
    }
    setenv("DISPLAY", display_.c_str(), 1);
    // Tahoma through the harness's own fontconfig file, for this process and its children.
    if (const char* fonts = getenv("FONTCONFIG_FILE"); fonts != nullptr) {
        hadPreviousFonts_ = true;
        previousFonts_ = fonts;
    }
    // A folder of its own that every account can read: programs of the
    // machine run as its user account.
    char fonts[] = "/tmp/kvfonts-XXXXXX";
    if (mkdtemp(fonts) != nullptr && chmod(fonts, 0755) == 0) {
        fontConfigDir_ = fonts;
        const std::string file = fontConfigDir_ + "/fonts.conf";
        if (WriteFontConfig(file) && chmod(file.c_str(), 0644) == 0) {
            setenv("FONTCONFIG_FILE", file.c_str(), 1);
        }
    }

    if (options.windowManager) {
        if (!StartWindowManager()) {
            return;
        }
    } else if (!StartCheckWindow()) {
        return;
    }

    if (options.tray && !StartTray()) {
        error_ = "trayer did not take the tray selection";
    }
}

bool GuiHarness::StartWindowManager() {
    if (!ToolPresent("openbox")) {
        error_ = "openbox is not installed (scripts/install-deps)";
        return false;
    }
    if (fontConfigDir_.empty()) {
        error_ = "no folder for the window manager's settings";
        return false;
    }
    const std::string config = fontConfigDir_ + "/openbox.xml";
    if (!WriteWindowManagerConfig(config)) {
        error_ = "the window manager's settings could not be written";
        return false;
    }
    const char* argv[] = {"openbox", "--sm-disable", "--config-file", config.c_str(), nullptr};
    windowManager_ = Spawn(argv);
    if (!WaitFor(
            [&] {
                int status = -1;
                RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " managed >/dev/null 2>&1"),
                         &status);
                return status == 0;
            },
            kStartPolls)) {
        error_ = "the window manager did not take the screen";
        return false;
    }
    // The whole screen is the work area until a test publishes a taskbar's.
    return SetWorkArea(0, 0, screenWidth_, screenHeight_);
}

bool GuiHarness::StartCheckWindow() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    wmCheck_ = fork();
    if (wmCheck_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(KV_WM_CHECK_PATH, KV_WM_CHECK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    bool published = ReadLine(out[0]) == "ready";
    close(out[0]);
    if (!published) {
        error_ = "the window-manager check helper did not start";
        return false;
    }
    return true;
}

bool GuiHarness::StartTray() {
    if (trayer_ > 0) {
        return true;
    }
    const char* argv[] = {"trayer",  "--edge",   "top",  "--align",       "right", "--widthtype",
                          "request", "--height", "32",   "--transparent", "false", "--SetDockType",
                          "true",    "--expand", "true", nullptr};
    trayer_ = Spawn(argv);
    return WaitFor(
        [&] {
            int status = -1;
            RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " tray-icons >/dev/null 2>&1"),
                     &status);
            return status == 0;
        },
        kStartPolls);
}

bool GuiHarness::SetWorkArea(int x, int y, int width, int height) const {
    int status = -1;
    RunShell(
        OnDisplay(std::string(KV_WM_CHECK_PATH) + " workarea " + std::to_string(x) + " " +
                  std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height)),
        &status);
    return status == 0;
}

GuiHarness::~GuiHarness() {
    Stop(trayer_);
    Stop(windowManager_);
    Stop(wmCheck_);
    Stop(server_);
    if (!frameBufferDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(frameBufferDir_, ignored);
    }
    if (hadPrevious_) {
        setenv("DISPLAY", previousDisplay_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    if (!fontConfigDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(fontConfigDir_, ignored);
    }
    if (hadPreviousFonts_) {
        setenv("FONTCONFIG_FILE", previousFonts_.c_str(), 1);
    } else {
        unsetenv("FONTCONFIG_FILE");
    }
}

bool GuiHarness::StartServer(const GuiOptions& options) {
    // The server keeps its screen in a file there (XWD format): a screenshot
    // reads it without asking the server, so windows that come and go
    // meanwhile cannot make it fail.
    char folder[] = "/tmp/kvxvfb-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error_ = "mkdtemp failed";
        return false;
    }
    frameBufferDir_ = folder;
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return false;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    std::string screen =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    server_ = fork();
    if (server_ == 0) {
        // Quiet: Xvfb's start-up chatter is not the test's.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
               "0", screen.c_str(), "-fbdir", frameBufferDir_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number = ReadLine(fds[0]);
    close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not start";
        return false;
    }
    display_ = ":" + number;
    screenWidth_ = options.width;
    screenHeight_ = options.height;
    return true;
}

// A tool on the harness's own server: this environment with its DISPLAY.
pid_t GuiHarness::Spawn(const char* const* argv) const {
    std::vector<std::string> entries = {"DISPLAY=" + display_};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "DISPLAY=", 8) != 0) {
            entries.push_back(*entry);
        }
    }
    std::vector<char*> env;
    for (std::string& entry : entries) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvpe(argv[0], const_cast<char* const*>(argv), env.data());
        _exit(127);
    }
    return pid;
}

// The harness's own server, whichever harness names itself in DISPLAY now.
std::string GuiHarness::OnDisplay(const std::string& command) const {
    return "DISPLAY=" + ShellQuoted(display_) + " " + command;
}

bool GuiHarness::Screenshot(const std::string& pngPath) const {
    int status = -1;
    RunShell("convert xwd:" + ShellQuoted(frameBufferDir_ + "/Xvfb_screen0") +
                 " png:" + ShellQuoted(pngPath),
             &status);
    return status == 0;
}

bool GuiHarness::WindowShown(const std::string& title) const {
    int status = -1;
    RunShell(
        OnDisplay("xdotool search --onlyvisible --name " + ShellQuoted(title) + " >/dev/null 2>&1"),
        &status);
    return status == 0;
}

int GuiHarness::TrayIconCount() const {
    int status = -1;
    std::string out =
        RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " tray-icons 2>/dev/null"), &status);
    return status == 0 ? atoi(out.c_str()) : -1;
}

bool GuiHarness::ClickCloseBox(const std::string& title) const {
    int status = -1;
    const std::string window = RunShell(OnDisplay("xdotool search --onlyvisible --name " +
                                                  ShellQuoted(title) + " 2>/dev/null | head -n 1"),
                                        &status);
    if (status != 0 || window.empty()) {
        return false;
    }
    RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " close " +
                       ShellQuoted(window.substr(0, window.find('\n')))),
             &status);
    return status == 0;
}

bool GuiHarness::PressButton(const std::string& title, char mnemonic) const {
    // A window just shown can still refuse the focus (xdotool then stops
    // before the key, so nothing was pressed): it is tried again until it
    // takes it, as a person clicks into a box that has only begun to appear,
    // for as long as a loaded machine may take to show it.
    return WaitFor(
        [&] {
            const std::string window = FindWindow(title);
            if (window.empty()) {
                return false;
            }
            // One connection: the focus is the server's before the key arrives.
            int status = -1;
            RunShell(
                OnDisplay("xdotool windowfocus " + ShellQuoted(window) + " key --clearmodifiers " +
                          ShellQuoted(std::string("alt+") + mnemonic)),
                &status);
            return status == 0;
        },
        kStartPolls);
}

std::string GuiHarness::FindWindow(const std::string& title) const {
    int status = -1;
    const std::string windows = RunShell(
        OnDisplay("xdotool search --onlyvisible --name " + ShellQuoted(title) + " 2>/dev/null"),
        &status);
    return status == 0 ? windows.substr(0, windows.find('\n')) : std::string();
}

bool GuiHarness::ShownRectangle(const std::string& title, int* x, int* y, int* width,
                                int* height) const {
    const std::string window = FindWindow(title);
    if (window.empty()) {
        return false;
    }
    int status = -1;
    const std::string out = RunShell(
        OnDisplay(std::string(KV_WM_CHECK_PATH) + " frame " + ShellQuoted(window)), &status);
    return status == 0 && sscanf(out.c_str(), "%d %d %d %d", x, y, width, height) == 4;
}

bool GuiHarness::ShowsAbove(const std::string& upper, const std::string& lower) const {
    int status = -1;
    RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " above " + ShellQuoted(upper) + " " +
                       ShellQuoted(lower)),
             &status);
    return status == 0;
}

std::vector<ScreenRect> GuiHarness::ShownTooltips() const {
    int status = -1;
    std::istringstream lines(
        RunShell(OnDisplay(std::string(KV_WM_CHECK_PATH) + " tooltips"), &status));
    std::vector<ScreenRect> tooltips;
    std::string line;
    while (status == 0 && std::getline(lines, line)) {
        ScreenRect rect;
        if (sscanf(line.c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.width, &rect.height) == 4) {
            tooltips.push_back(rect);
        }
    }
    return tooltips;
}

bool GuiHarness::Click(int x, int y) const {
    int status = -1;
    RunShell(PointerClickCommand(x, y, 1, display_), &status);
    return status == 0;
}

bool GuiHarness::Key(const std::string& keys) const {
    int status = -1;
    RunShell(OnDisplay("xdotool key " + ShellQuoted(keys)), &status);
    return status == 0;
}

bool GuiHarness::Type(const std::string& text) const {
    int status = -1;
    RunShell(OnDisplay("xdotool type -- " + ShellQuoted(text)), &status);
    return status == 0;
}

}  // namespace kv::testing
