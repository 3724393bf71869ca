// The later part of the client's day as a person lives it on the console: the
// user's log-on after the scheduled backup and a protection backup started from
// the agent's window (story_protection.cpp), the options with the pre/post
// scripts (story_options.cpp), and the tray's Exit and the shut-down
// (story_exit.cpp). The product agent is driven from outside only, through
// the console helpers that the whole story shares (client_story.h).
//
// The demo program gives what it tells a person of a backup (its progress
// and the listing of the server's image).
#pragma once

#include <functional>
#include <string>

#include "client_story.h"

namespace kvclient::demo {

class StoryStage : public ClientStory {
protected:
    // --- What the demo program gives ---
    // The backup started after the row read `before` followed to its end,
    // its progress told; the row as it ended. While the service's row shows
    // the backup in progress with a percent strictly between 0 and 100,
    // `whileMoving` (when given) is called with the row at each poll, until it
    // returns true; the following goes on meanwhile.
    virtual DbBsiRow FollowBackupFrom(const DbBsiRow& before,
                                      const std::function<bool(const DbBsiRow&)>& whileMoving) = 0;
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

    // C: large enough for the files the user copies before the protection
    // backup (CopyFilesForTheBackup).
    int VolumeMiB() const override { return 192; }

    // The sync interval from step 6 on (minutes): the options' shortest, so
    // that the options' Apply in step 7 keeps it.
    static constexpr UINT32 kSyncMinutes = 2;

private:
    // The user copies files of random content onto C: before the protection
    // backup, remembered for the listing of the server's image: enough used
    // blocks that the service writes its progress row (every 1,001st block)
    // twice before the end, so the window shows the percent moving.
    void CopyFilesForTheBackup();
    // Whether the main window's gauge is drawn partly filled: its left end in
    // another colour than its right end (the trough).
    bool GaugePartlyFilled(const ScreenWindow& main) const;
    // Whether the main window shows protection at rest: its status box
    // without red (no sync's red arrow on the banner, no red subtitle). A
    // sync comes every two minutes and the window shows it while it runs.
    bool ProtectedAtRest(const ScreenWindow& main) const;
    // Whether the protected display's Last Sync line shows a sync's time
    // (not "--").
    bool LastSyncShown(const ScreenWindow& main) const;
    // Whether one of the agent's notices is on the screen.
    bool NoticeShown() const;
};

}  // namespace kvclient::demo
