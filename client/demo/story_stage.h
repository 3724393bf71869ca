// The later part of the client's day as a person lives it on the console: the
// user's log-on after the scheduled backup and a protection backup started from
// the agent's window (story_protection.cpp), the options with the pre/post
// scripts (story_options.cpp), and the tray's Exit and the shut-down
// (story_exit.cpp). The product agent is driven from outside only: its windows
// are found on the console's screen by their captions and clicked at places in
// them through X input (XTest), its tray icon at trayer's place.
//
// The demo program gives what it tells a person and keeps (its lines, its
// screenshots, a backup's progress and the listing of the server's image).
#pragma once

#include <string>

#include "client_story.h"

namespace kvclient::demo {

class StoryStage : public ClientStory {
protected:
    // --- What the demo program gives ---
    // A line for the person, with the machine's time.
    virtual void Tell(const std::string& text) = 0;
    // The console's screenshot client-<step>.png, kept and told.
    virtual void KeepShot(const std::string& step) = 0;
    // The backup started after the row read `before` followed to its end,
    // its progress told; the row as it ended.
    virtual DbBsiRow FollowBackupFrom(const DbBsiRow& before) = 0;
    // The server's image of C: listed against the volume's files.
    virtual void ListServerImage() = 0;

    // --- The story's steps ---
    // Boot (the clock a few minutes before a half hour) and log on again: the
    // window shows the last backup; Backup, Continuous Protection; progress
    // in the tray's tooltip and the window, then protected.
    void LogOnAgainAndProtect();
    // Options: pre/post enabled, daily at the next half hour; the runner asks
    // for the scripts at that minute and the next sync runs them around its
    // snapshot.
    void OptionsWithPrePost();
    // Exit from the tray menu, then the machine's shut-down.
    void ExitAndShutDown();

    // --- The console, as a person sees and uses it ---
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // A shown window's rectangle by its caption (a pattern); false when none
    // is on the screen.
    bool WindowRect(const std::string& caption, Rect* rect) const;
    // Waits until a window of the caption is on the screen and stays in
    // place; false when it never shows.
    bool WaitForWindow(const std::string& caption, Rect* rect) const;
    // A left click at (dx, dy) in the window of the caption.
    bool ClickInWindow(const std::string& caption, int dx, int dy) const;
    // The agent's main window on the screen, opened from the tray icon.
    bool ShowMainWindow();
    // The pointer rests on the tray icon until its tooltip is drawn below it.
    bool ShowTrayTooltip();
    // Right-clicks the tray icon until its menu is drawn below it.
    bool OpenTrayMenu();
    // The pointer moved off the windows, to the screen's empty bottom left.
    void MovePointerAway() const;
    // Picks item `index` of a choice (a drop-down list) at (dx, dy) in the
    // window of the caption: a click gives it the keyboard, Home and Down
    // then pick.
    bool PickInChoice(const std::string& caption, int dx, int dy, int index) const;
    // Whether a line of the agent's log holds exactly this message.
    bool AgentLogged(const std::string& message) const;

    // --- The machine's clock (story_clock.cpp) ---
    // Local minus universal time on the machine, in seconds (whole minutes).
    static long long LocalOffsetSeconds();
    // Now on the machine's clock, in universal Unix seconds.
    static UINT64 UnixNow();
    // Unix seconds in the seconds since 1601 of the state rows.
    static constexpr UINT64 kUnixEpochInFileTimeSeconds = 11644473600;

    static constexpr const char* kMainWindow = "^Korvane Agent$";
    // Where trayer shows the agent's icon, the only one in its panel.
    static constexpr int kTrayIconX = 1012;
    static constexpr int kTrayIconY = 16;
};

}  // namespace kvclient::demo
