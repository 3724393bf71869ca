// The user's log-on after the scheduled backup: the machine boots (its clock a
// few minutes before a half hour, for the pre/post schedule that follows), the
// agent's window shows the last backup, and the user starts a protection
// backup from the window's Backup link and the backup-type dialog, after
// copying files onto C:. Its progress shows in the tray's tooltip and the
// window, then protection.
//
// The service writes its progress row (the percent, the bytes, the times)
// every 1,001st block it sends and at each volume's end, and the agent's
// window reads the rows every 11th pass of 800 ms (8.8 s): the files the user
// copies give the volume more than 2,002 used blocks of 64 KB, so the row
// shows a percent between 0 and 100 for the last thousand blocks and more,
// and the pace keeps that phase several of the window's reads long.
//
// From this boot on the clock runs at the real rate. The tray icon blinks
// every 800 ms of machine time while a backup or a sync runs, and each change
// sets the icon's tooltip again, which starts the toolkit's half second of
// rest (real time) before a tooltip shows anew: at twice the rate the blink
// comes first every time, and the tooltip never shows.
#include <signal.h>
#include <win32/time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "story_stage.h"

namespace kvclient::demo {
namespace {

// How long before a half hour the clock starts at the boot: the log-on and the
// protection backup take a few machine minutes, the first sync of protection
// up to two more, the options one more.
constexpr UINT64 kLeadSeconds = 12 * 60;
// Blocks at least 40 ms of machine time apart: the volume's ~2,200 used
// blocks take a minute and a half or more, and the ~1,100 after the service's
// first progress row at least 44 s, five of the window's reads of the rows
// (a loaded computer only makes it longer).
constexpr UINT32 kBlockPaceMs = 40;

// The files the user copies onto C: before the protection backup: 132 MiB,
// 2,112 blocks of 64 KB.
constexpr int kCopiedFiles = 33;
constexpr size_t kCopiedFileBytes = 4 << 20;

// The ends of the main window's progress gauge (its middle row).
constexpr int kGaugeLeftX = 52;
constexpr int kGaugeRightX = 346;
constexpr int kGaugeY = 447;
// Inside the main window's status box: its banner, title and subtitle.
constexpr ScreenBox kStatusBox{20, 178, 355, 86};
// In the detail box of the protected display, its second line right of
// "Last Sync: ": blank while it reads "--", the sync's time once one ended.
constexpr ScreenBox kLastSyncTime{135, 338, 100, 11};

// Places in the main window and the backup-type dialog.
constexpr int kBackupLinkX = 52;
constexpr int kBackupLinkY = 76;
constexpr int kProtectionButtonX = 57;
constexpr int kProtectionButtonY = 237;

bool HostEnded(pid_t host) {
    std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
    std::string pid, command, state;
    return !(stat >> pid >> command >> state) || state == "Z";
}

}  // namespace

void StoryStage::CopyFilesForTheBackup() {
    for (int i = 0; i < kCopiedFiles; ++i) {
        const std::string name = "copied_" + std::to_string(i) + ".bin";
        const std::string content = kvws::RandomBytes(kCopiedFileBytes, 600 + i);
        ASSERT_TRUE(WriteMachineFile(u"C:\\" + kv::ToUtf16(name), content)) << name;
        files_[name] = content;
    }
}

bool StoryStage::ProtectedAtRest(const ScreenWindow& main) const {
    return RedPixelsIn(main, kStatusBox) == 0;
}

bool StoryStage::LastSyncShown(const ScreenWindow& main) const {
    return DarkPixelsIn(main, kLastSyncTime) > 0;
}

bool StoryStage::NoticeShown() const {
    return !ShownWindows("^Notice$").empty();
}

bool StoryStage::GaugePartlyFilled(const ScreenWindow& main) const {
    const std::vector<std::string> ends =
        ColoursAt(main, {{kGaugeLeftX, kGaugeY, 1, 1}, {kGaugeRightX, kGaugeY, 1, 1}});
    return ends.size() == 2 && ends[0] != ends[1] && ends[0] != "FFFFFF";
}

void StoryStage::LogOnAgainAndProtect() {
    // The clock at the boot: the local half hour after the next one, less
    // the lead (the machine clock never runs back, so only forward).
    const long long offset = LocalOffsetSeconds();
    const UINT64 localNow = UnixNow() + offset;
    const UINT64 halfHour = HalfHourAfter(localNow + kLeadSeconds);
    const std::string start = IniTime(halfHour - kLeadSeconds - offset);
    const std::string ini = machine_.Root() + "/machine.ini";
    std::string text = ReadText(ini);
    text = std::regex_replace(text, std::regex("\n(Start|Rate)=[^\n]*"), "");
    text = std::regex_replace(text, std::regex("\\[Clock\\]\n"),
                              "[Clock]\nRate=1\nStart=" + start + "\n");
    std::ofstream(ini, std::ios::trunc) << text;

    if (machine_.HostRunning() && !HostEnded(machine_.HostPid())) {
        ASSERT_TRUE(Boot());
    } else {
        machine_.KillHost();  // the ended host's process, collected
        ASSERT_TRUE(machine_.StartHost());
        ASSERT_TRUE(WaitFor([] { return kv::testing::Reconnected(); }, kPolls));
    }
    ASSERT_TRUE(WaitFor([] { return ServiceState(u"kvWinServ") == SERVICE_RUNNING; }, kPolls))
        << "the backup service did not start";
    ASSERT_TRUE(WaitFor([] { return RunnerPortListener() != 0; }, kPolls))
        << "the schedule runner does not listen\n"
        << RunnerLog();
    Tell("the machine booted (its clock set to " + start +
         " UTC, at the real rate from now on); the services and the schedule runner run");

    ASSERT_FALSE(LogOnUser().empty());
    ASSERT_TRUE(WaitFor([&] { return console_.TrayIconCount() >= 1; }, kPolls / 10)) << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return AgentLogged("AGENT: BSI_STATE_STATIC") > 0; }, kPolls))
        << "the agent does not show the last backup\n"
        << AgentLog();
    ScreenWindow main;
    ASSERT_TRUE(ShowMainWindow(&main)) << AgentLog();
    Tell("User logged on again: the agent's window shows the last backup, completed");
    MovePointerAway();
    KeepScreen("client-6-last-backup.png", "the agent's window with the last backup, completed");

    const auto copyStart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(CopyFilesForTheBackup());
    const auto copySeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - copyStart)
                                 .count();
    Tell("the user copies " + std::to_string(kCopiedFiles) + " files of " +
         std::to_string(kCopiedFileBytes >> 20) + " MiB onto C: (" +
         std::to_string(kCopiedFiles * (kCopiedFileBytes >> 20)) + " MiB, random content, in " +
         std::to_string(copySeconds) + " s)");

    SetPace(kBlockPaceMs, kSyncMinutes);
    Tell("the demo's pace from here: blocks at least " + std::to_string(kBlockPaceMs) +
         " ms apart, a sync every " + std::to_string(kSyncMinutes) +
         " minutes (the options' shortest interval), written into the option and config rows");
    const DbBsiRow before = ReadStateRows().bsi;
    ASSERT_TRUE(ClickIn(main, kBackupLinkX, kBackupLinkY));
    ScreenWindow backupType;
    ASSERT_TRUE(WaitForWindow(kBackupTypeWindow, &backupType))
        << "the Backup link opened no backup-type dialog\n"
        << AgentLog();
    Tell("the window's Backup link opens the backup-type dialog: Continuous Protection Backup");
    ASSERT_TRUE(ClickIn(backupType, kProtectionButtonX, kProtectionButtonY));
    ASSERT_TRUE(WaitFor([&] { return AgentLogged("AGENT: START_BSI_PROTECT_EVT") > 0; }, kPolls))
        << "the agent asked for no protection backup\n"
        << AgentLog();
    // The agent hides its window once it asked; the user opens it again to
    // follow the backup.
    EXPECT_TRUE(WaitUntilGone(kMainWindow));
    ASSERT_TRUE(ShowMainWindow(&main)) << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return ReadStateRows().bsi.state == ZQSDB_STATEBSI_INPROG; }, kPolls))
        << "the service runs no backup\n"
        << Log();
    Tell("the protection backup runs: its progress in the window and the tray's tooltip");

    // Once the service's row shows a percent between 0 and 100, the window
    // shows it at its next read of the rows: its gauge partly filled.
    bool progressShot = false;
    const DbBsiRow bsi = FollowBackupFrom(before, [&](const DbBsiRow& row) {
        if (!GaugePartlyFilled(main)) {
            return false;
        }
        EXPECT_TRUE(ShowTrayTooltip()) << "no tooltip at the tray icon";
        Tell("  the window shows the backup " + std::to_string(row.percent) +
             "% done, its gauge partly filled; the tray's tooltip: backup in progress");
        KeepScreen("client-6-progress.png",
                   "the protection backup " + std::to_string(row.percent) +
                       "% done in the window, the tray's tooltip below the icon");
        progressShot = true;
        return true;
    });
    ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
        << "the backup ended with " << bsi.errcode1 << "/" << bsi.errcode2;
    EXPECT_TRUE(progressShot)
        << "the window never showed the backup's percent between 0 and 100 (its gauge partly "
           "filled) before the backup ended";
    ASSERT_TRUE(WaitFor(
        [&] {
            const kvws::StateRows rows = ReadStateRows();
            return rows.cib.state == ZQSDB_STATECIB_ACT && rows.state.state == ZQSDB_STATEMAN_CIB;
        },
        kPolls))
        << "protection did not take over\n"
        << Log();
    ASSERT_TRUE(WaitFor([&] { return AgentLogged("AGENT: CIB_THREAD_ENTRY") > 0; }, kPolls))
        << AgentLog();
    const UINT64 protectedSince = MachineNowSec();
    Tell("the protection backup completed: the volume is protected");
    ListServerImage();
    // Protected between two syncs: the first sync ended (its time on the
    // window's Last Sync line), the next not started, and the completed
    // backup's notice gone.
    DbCibRow cib{};
    ASSERT_TRUE(WaitForSyncAfter(protectedSince, &cib)) << "no sync ended\n" << Log();
    ASSERT_EQ(cib.errcode1, 0u) << "the sync ended with " << cib.errcode2;
    Tell("the first sync of protection ended at " + kv::ToUtf8(cib.lastsync));
    ASSERT_TRUE(ShowMainWindow(&main)) << AgentLog();
    EXPECT_TRUE(KeepScreenWhile(
        "client-6.png",
        "protected between two syncs, the last sync's time shown, the tray's tooltip below the "
        "icon",
        [&] { return ProtectedAtRest(main) && LastSyncShown(main) && !NoticeShown(); },
        [&] { return ShowTrayTooltip(); }))
        << "the window never showed protection at rest after a sync, with the tray's tooltip";
}

}  // namespace kvclient::demo
