// The GUI test harness: a private X server (Xvfb on a free display), a small
// window manager when asked for (openbox: captions and frames, owned windows
// kept above their owners, as a desktop keeps them) or else a window
// manager's check window and work area, trayer as the notification-area host,
// screenshots and X input through XTest. While a harness lives, DISPLAY names
// its server and FONTCONFIG_FILE its fonts (the system's and Wine's free
// Tahoma), so this process and every child it starts draw there with them
// (with two harnesses, the one made last). A harness's own calls (input,
// windows, the tray) always reach its own server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::testing {

// A rectangle of the screen.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct GuiOptions {
    int width = 1024;
    int height = 768;
    bool tray = true;  // run trayer as the tray host
    // Run the window manager (captions, frames, owned windows above their
    // owners, as on a desktop: the demo's console). Without it only a check
    // window and the work area are published; windows have neither frames
    // nor stacking rules and stay exactly where their programs put them.
    bool windowManager = false;
};

class GuiHarness {
public:
    explicit GuiHarness(const GuiOptions& options = {});
    ~GuiHarness();
    GuiHarness(const GuiHarness&) = delete;
    GuiHarness& operator=(const GuiHarness&) = delete;

    // False when a tool is missing or the server did not start (Error() says why).
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    // ":N", as DISPLAY takes it.
    const std::string& Display() const { return display_; }

    // Writes the whole screen to a PNG file; false when it failed.
    bool Screenshot(const std::string& pngPath) const;
    // Whether a mapped window has this title (xdotool's --name pattern).
    bool WindowShown(const std::string& title) const;
    // The number of icons trayer holds (windows embedded in its tray).
    int TrayIconCount() const;
    // Starts trayer as the tray host (when the options had none) and waits
    // until it holds the tray selection; false when it did not.
    bool StartTray();
    // Publishes the root's work area (the screen without a taskbar).
    bool SetWorkArea(int x, int y, int width, int height) const;
    // XTest input: a click of the first button at a screen point, a key
    // ("Return", "alt+F4") and typed text.
    bool Click(int x, int y) const;
    bool Key(const std::string& keys) const;
    bool Type(const std::string& text) const;
    // Presses the button of the first mapped window with this title whose
    // label underlines this letter ("y" for "_Yes", "o" for "_OK", in any
    // language the toolkit words them): the window takes the keyboard and
    // gets Alt with the letter, as a person presses a button by its label.
    bool PressButton(const std::string& title, char mnemonic) const;
    // The close box of the first mapped window with this title, as a window
    // manager reports its click: WM_DELETE_WINDOW sent to the window.
    bool ClickCloseBox(const std::string& title) const;
    // The first mapped window with this title ("" when none).
    std::string FindWindow(const std::string& title) const;
    // The screen's rectangle of the first mapped window with this title as a
    // person sees it: with the frame and caption a window manager drew
    // around it. False when there is no such window.
    bool ShownRectangle(const std::string& title, int* x, int* y, int* width, int* height) const;
    // Whether the window `upper` shows above the window `lower` (X ids).
    bool ShowsAbove(const std::string& upper, const std::string& lower) const;
    // The tooltips on the screen (windows of the tooltip type), as shown.
    std::vector<ScreenRect> ShownTooltips() const;

private:
    bool StartServer(const GuiOptions& options);
    pid_t Spawn(const char* const* argv) const;
    // The shell command run with DISPLAY naming this harness's server.
    std::string OnDisplay(const std::string& command) const;

    std::string error_;
    std::string display_;
    std::string frameBufferDir_;  // the server's screen as a file
    std::string previousDisplay_;
    bool hadPrevious_ = false;
    std::string previousFonts_;  // FONTCONFIG_FILE before the harness set its own
    bool hadPreviousFonts_ = false;
    std::string fontConfigDir_;  // the harness's fontconfig file lives there
    pid_t server_ = -1;
    bool StartWindowManager();
    bool StartCheckWindow();
    int screenWidth_ = 0;
    int screenHeight_ = 0;

    pid_t wmCheck_ = -1;
    pid_t windowManager_ = -1;
    pid_t trayer_ = -1;
};

// Runs an X tool (or any shell command) against the harness display; its
// standard output, the exit status in *status.
std::string RunOnDisplay(const std::string& command, int* status = nullptr);

// A shell command that puts the pointer at a screen point and ends once it is
// there, on `display` (empty: the environment's DISPLAY). xdotool's wait for
// the pointer to move waits its whole 15 s when the pointer is over a window at
// that point already, so only a pointer that is elsewhere is moved.
std::string PointerMoveCommand(int x, int y, const std::string& display = "");
// The same, then a click of the button there.
std::string PointerClickCommand(int x, int y, int button, const std::string& display = "");

}  // namespace kv::testing
