// The story's steps that a person takes in the agent's windows: the
// settings, a one-time backup scheduled for the next half hour, the log-off
// through the shutdown dialog and the scheduled backup with nobody logged
// on. The product agent (the Run entry's) is used from outside only: its
// windows found on the console display by their captions, X input through
// XTest at places inside them, the tray icon read from the screen. The
// console and clock helpers here serve every step of the story, the later
// ones (story_stage.h) too.
//
// The machine's clock starts a few minutes before a half hour, so that the
// schedule comes due soon after the log-off (the clock runs at the road's
// rate, which the backup's waits on plink and sshd allow).
#pragma once

#include <kvStateDb.h>

#include <functional>
#include <string>
#include <vector>

#include "client_installation_fixture.h"

namespace kvclient::demo {

// What every step of the story uses: the client tests' helpers (kPolls,
// ReadText, RunShell, ShellQuoted...) and the harness's wait.
using namespace kvclient::testing;
using kv::testing::WaitFor;

// A rectangle on the screen, or a part of a window relative to its place.
struct ScreenBox {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int CentreX() const { return left + width / 2; }
    int CentreY() const { return top + height / 2; }
    // This part of a window at the window's place on the screen.
    ScreenBox Within(const ScreenBox& window) const {
        return {window.left + left, window.top + top, width, height};
    }
    bool operator==(const ScreenBox&) const = default;
};

// A window shown on the console display: its rectangle and its X id.
struct ScreenWindow : ScreenBox {
    std::string id;
    bool operator==(const ScreenWindow&) const = default;
};

class ClientStory : public kvclient::testing::ClientInstallation {
protected:
    ClientStory();
    static kv::testing::GuiOptions Desktop();

    // Step 2: Settings opened from the main window, the server's address, the
    // agent's name and password typed, disk 0 ticked, Apply; the backup-type
    // dialog that follows is cancelled. Checks the stored config row and
    // dsk.toc, and that the main window's labels left "Not Configured".
    void ConfigureThroughSettings();

    // Step 3: Backup, Schedule Backup, today (or tomorrow) at the next half
    // hour, one-time, OK, and the saved box answered. Checks ScheduleCfg and
    // that the runner set its timer for that moment.
    void ScheduleOneTimeBackup();

    // Step 4: `winsim logoff`: the agent vetoes and shows the schedule case;
    // "Shut down after backup completed" ticked (`shotOfDialog` runs then),
    // Log off clicked. Checks that the session ended without the agent,
    // that the wish is stored for the service and that the runner stays.
    void LogOffThroughShutdownDialog(const std::function<void()>& shotOfDialog);

    // Step 5, its start: at the scheduled minute, with nobody logged on, the
    // runner starts `kvWinServ -s bstat`. Returns once the runner said so.
    void WaitForTheRunnersBackup();
    // Step 5, its end: 10 s of machine time after the backup completed the
    // service powers the machine off (lifecycle.log), and the machine is
    // started again, as the next morning's power button does.
    void PowerOffAfterBackupThenStartAgain();

    // --- The machine's clock (story_clock.cpp) ---
    // Now on the machine's clock as a person reads it there: "hh:mm:ss".
    static std::string MachineClock();
    // What a person reads on the machine: the line with the machine's time.
    static void Tell(const std::string& text);
    // Waits until `done`, telling each minute of real time that the story
    // still waits for `what`, so that a long wait is never silent; false when
    // `minutes` minutes passed without it (a bound for a fault).
    static bool WaitTellingEachMinute(const std::function<bool()>& done, const std::string& what,
                                      int minutes);
    // Local minus universal time on the machine, in seconds (whole minutes).
    static long long LocalOffsetSeconds();
    // Now on the machine's clock, in universal Unix seconds.
    static UINT64 UnixNow();
    // The first half hour strictly after these seconds (of any count that
    // starts at a half hour, Unix seconds local or universal).
    static UINT64 HalfHourAfter(UINT64 seconds);
    // "YYYY-MM-DD HH:MM:SS" of universal Unix seconds, as machine.ini's clock
    // start takes it.
    static std::string IniTime(UINT64 unixSeconds);
    // Unix seconds in the seconds since 1601 of the state rows.
    static constexpr UINT64 kUnixEpochInFileTimeSeconds = 11644473600;

    // --- The console display (story_console.cpp) ---
    static constexpr const char* kMainWindow = "^Korvane Agent$";
    static constexpr const char* kBackupTypeWindow = "^Korvane Agent: Select Backup Type$";
    // Where trayer shows the agent's icon, the only one in its panel.
    static constexpr int kTrayIconX = 1012;
    static constexpr int kTrayIconY = 16;
    // The icon's lower right pixel: trayer's panel is 32 pixels high with a
    // border of one, at the screen's right edge.
    static constexpr int kTrayIconCornerX = 1022;
    static constexpr int kTrayIconCornerY = 30;

    // The shown windows of this title (an xdotool pattern).
    std::vector<ScreenWindow> ShownWindows(const std::string& title) const;
    // Waits until a window of this title is shown at a steady place; false
    // when it never shows.
    bool WaitForWindow(const std::string& title, ScreenWindow* window) const;
    // Clicks a place of the window that opens another, of this title; clicks
    // again (a few times at most) while none opened after a generous wait: a
    // click just after a window showed can be lost on a busy computer.
    bool ClickToOpen(const ScreenWindow& window, int dx, int dy, const std::string& title,
                     ScreenWindow* opened) const;
    bool WaitUntilGone(const std::string& title) const;
    // A left click at a place inside the window: a negative offset counts
    // from its right or bottom edge.
    bool ClickIn(const ScreenWindow& window, int dx, int dy) const;
    // Turns the mouse wheel one notch down `notches` times over a place of the
    // window (a choice takes its next item for each).
    bool ScrollDownIn(const ScreenWindow& window, int dx, int dy, int notches) const;
    // Picks item `index` of a choice (a drop-down list) at (dx, dy) in the
    // window: a click gives it the keyboard, Home and Down then pick.
    bool PickInChoice(const ScreenWindow& window, int dx, int dy, int index) const;
    // The pointer off the windows, to the screen's empty bottom, before a
    // screenshot.
    void MovePointerAway() const;
    // The agent's main window on the screen (opened from the tray icon when
    // it is not shown), steady.
    bool ShowMainWindow(ScreenWindow* window);
    // The pointer rests on the tray icon until its tooltip is drawn below it.
    bool ShowTrayTooltip();
    // Right-clicks the tray icon until its menu is drawn below it.
    bool OpenTrayMenu();
    // The rectangle of the pure blue (a link's colour) inside the window;
    // false when none is drawn.
    bool BlueDrawnIn(const ScreenWindow& window, ScreenBox* box) const;
    // Answers the agent's information box with its OK button.
    bool AnswerInformationBox() const;
    // A part of the window (its place relative to the window's) as the screen
    // shows it now, as a digest of its pixels; "" when it cannot be read.
    std::string ScreenPart(const ScreenWindow& window, const ScreenBox& part) const;
    // How many dark pixels (below half intensity) a part of the window shows.
    int DarkPixelsIn(const ScreenWindow& window, const ScreenBox& part) const;
    // How many red pixels (a strong red, as the displays' warnings are drawn)
    // a part of the window shows.
    int RedPixelsIn(const ScreenWindow& window, const ScreenBox& part) const;
    // How many colours the screen shows in this rectangle; 0 when it cannot
    // be read.
    int ColoursShown(const ScreenBox& box) const;
    // The picture the tray shows: the name of the installed icon it matches
    // ("systray_inactive"...), "" when none.
    std::string TrayIconShown() const;

    // --- The pictures (story_screen.cpp) ---
    // The console's screen kept as `name` (agent/screenshots of the build
    // folder), told with what it shows, and listed in the summary.
    void KeepScreen(const std::string& name, const std::string& shows);
    // The same while what it shows holds: once `shown` is true (waited for),
    // `ready` readies the screen (a pointer moved, a tooltip called up), and
    // the picture is kept when `shown` is still true after it, else taken
    // again (a display that changed as it was taken). False when it never
    // held around a picture.
    bool KeepScreenWhile(const std::string& name, const std::string& shows,
                         const std::function<bool()>& shown, const std::function<bool()>& ready);
    // The pictures kept so far, in the order they were taken.
    const std::vector<std::string>& ScreensKept() const { return screensKept_; }

    // --- What the machine holds ---
    // How many lines of the agent's log hold exactly this message.
    int AgentLogged(const std::string& message) const;
    DbConfigRow StoredConfig() const;
    // A private value of the service's table as stored: "(unset)" when
    // there is none, "(unreadable)" when the database cannot be opened.
    std::string StoredPrivate(const WCHAR* name) const;
    static std::string Narrow(const WCHAR* text);
    // The lines of lifecycle.log whose kind is this one.
    std::vector<std::string> LifecycleRecords(const std::string& kind) const;
    std::string ScheduleFile() const { return DataFolder() + "/ScheduleCfg"; }

    // The colours ("RRGGBB") the screen shows now at these places of the
    // window (offsets from its top left), read from one screenshot; empty
    // when the screen cannot be read.
    std::vector<std::string> ColoursAt(const ScreenWindow& window,
                                       const std::vector<ScreenBox>& places) const;

    // The moment step 3 scheduled, as ScheduleCfg holds it ("" before).
    std::string scheduledLine_;
    // The machine's orderly shut-downs before the scheduled backup.
    size_t orderlyShutDownsBefore_ = 0;

private:
    std::vector<std::string> screensKept_;
};

}  // namespace kvclient::demo
