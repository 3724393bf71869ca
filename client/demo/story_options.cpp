// The options with the pre/post scripts while protection is active: the user
// ticks Enable, picks the next half hour and Daily, and applies. The dialog
// leaves the request (KVW_VSS_PREPOST) to the schedule runner, which sets it
// at that minute and records the next day's moment; the next sync runs the
// pre script before its snapshot and the post script after it.
#include <kvStateDb.h>
#include <win32/time.h>

#include <cstdio>
#include <string>

#include "story_stage.h"

namespace kvclient::demo {
namespace {

constexpr const char* kOptions = "^Korvane Agent: Options$";
// Places in the main window and in the options dialog with its pre/post
// column.
constexpr int kOptionsLinkX = 237;
constexpr int kOptionsLinkY = 76;
constexpr int kEnableX = 369;
constexpr int kEnableY = 47;
constexpr int kHourX = 390;
constexpr int kHourY = 132;
constexpr int kMinuteX = 458;
constexpr int kMinuteY = 132;
constexpr int kDailyX = 374;
constexpr int kDailyY = 229;
// The Apply button, from the dialog's bottom right.
constexpr int kApplyFromRight = 88;
constexpr int kApplyFromBottom = 28;

// Machine seconds the dialog takes at most to be filled in: a nearer half
// hour would pass before the schedule is applied.
constexpr UINT64 kFillInSeconds = 150;

// The waits for the scripts' minute (at most half an hour ahead, minutes
// here) and for the sync that runs them (the sync interval step 6 set, and
// the sync itself), told each minute; bounds for a fault, never a measure.
constexpr int kFlagWaitMinutes = 12;
constexpr int kScriptsWaitMinutes = 6;

}  // namespace

void StoryStage::OptionsWithPrePost() {
    // The administrator offers the pre/post function: the options dialog
    // shows its column only where a pre/post schedule file exists (empty:
    // offered, not enabled).
    const std::string schedule = DataFolder() + "/PPScheduleCfg";
    if (!std::filesystem::exists(schedule)) {
        HANDLE file = CreateFileW(kv::ToUtf16(schedule).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(file);
        Tell("the administrator offers the pre/post scripts (an empty PPScheduleCfg)");
    }

    // The next local half hour that leaves time to fill the dialog in.
    const long long offset = LocalOffsetSeconds();
    const UINT64 localNow = UnixNow() + offset;
    const UINT64 localMoment = HalfHourAfter(localNow + kFillInSeconds);
    const int hour = static_cast<int>(localMoment / 3600 % 24);
    const int minute = static_cast<int>(localMoment / 60 % 60);
    const UINT64 moment = localMoment - offset;  // Unix seconds
    char line[16];
    std::snprintf(line, sizeof line, "%02d:%02d:D:0", hour, minute);

    ScreenWindow main;
    ASSERT_TRUE(ShowMainWindow(&main)) << AgentLog();
    ASSERT_TRUE(ClickIn(main, kOptionsLinkX, kOptionsLinkY));
    ScreenWindow dialog;
    ASSERT_TRUE(WaitForWindow(kOptions, &dialog)) << "the Options link opened no options dialog\n"
                                                  << AgentLog();
    ASSERT_TRUE(ClickIn(dialog, kEnableX, kEnableY));
    ASSERT_TRUE(PickInChoice(dialog, kHourX, kHourY, hour));
    ASSERT_TRUE(PickInChoice(dialog, kMinuteX, kMinuteY, minute == 30 ? 1 : 0));
    ASSERT_TRUE(ClickIn(dialog, kDailyX, kDailyY));
    // The pointer off the dialog, so that the screenshot shows its choices,
    // and no notice beside it.
    MovePointerAway();
    EXPECT_TRUE(WaitFor([&] { return !NoticeShown(); }, kPolls)) << "a notice stays on the screen";
    Tell(std::string("Options: pre/post Enable ticked, ") + line +
         " (daily at the next half hour), Apply");
    KeepScreen("client-7-options.png", std::string("the options, pre/post enabled at ") +
                                           std::string(line, 5) + " daily, before Apply");
    ASSERT_TRUE(ClickIn(dialog, -kApplyFromRight, -kApplyFromBottom));
    ASSERT_TRUE(WaitUntilGone(kOptions)) << "the options dialog stays open";
    ASSERT_LT(UnixNow(), moment) << "the half hour passed while the dialog was filled in";
    ASSERT_TRUE(WaitFor(
        [&] { return AgentLogged(std::string("AGENT: KV_OPTIONS - PPSCHEDULE - ") + line) > 0; },
        kPolls / 10))
        << AgentLog();
    EXPECT_EQ(ReadText(schedule), std::string(line) + "\r\n");
    EXPECT_EQ(StoredPrivate(KVW_VSS_PREPOST), "(unset)")
        << "the dialog asked for the scripts while protection is active";
    ASSERT_TRUE(WaitFor(
        [&] {
            return CountRunnerLogged(std::string("TASK_SCHED: PrePost Schedule Config - ") +
                                     line) >= 1;
        },
        kPolls))
        << "the runner did not reload the pre/post schedule\n"
        << RunnerLog();
    Tell("the dialog stored the schedule and left KVW_VSS_PREPOST unset; the runner reloaded it");

    // Files written meanwhile, for the syncs to carry.
    const int postsBefore = static_cast<int>(kvws::CountOf(Log(), "MakeSnap_PostScr: End"));
    for (int i = 0; i < 3; ++i) {
        const std::string name = "prepost_" + std::to_string(i) + ".bin";
        const std::string content = kvws::RandomBytes(4096 * (4 + i), 700 + i);
        ASSERT_TRUE(WriteMachineFile(u"C:\\" + kv::ToUtf16(name), content)) << name;
        files_[name] = content;
    }
    Tell("3 files written on C:; waiting for " + std::string(line, 5));

    // At the minute, the runner asks for the scripts and records the next
    // day's moment.
    const int flagsBefore = CountRunnerLogged("TASK_SCHED: PrePost EvtTimer - Set PrePost Flag OK");
    ASSERT_TRUE(WaitTellingEachMinute(
        [&] {
            return CountRunnerLogged("TASK_SCHED: PrePost EvtTimer - Set PrePost Flag OK") >
                   flagsBefore;
        },
        "the runner to ask for the scripts at " + std::string(line, 5), kFlagWaitMinutes))
        << "the runner did not ask for the scripts at " << line << "\n"
        << RunnerLog();
    Tell("the runner set KVW_VSS_PREPOST at the minute");
    EXPECT_EQ(ReadText(DataFolder() + "/NextRunPPSched"),
              std::to_string(moment + 24 * 3600) + "\r\n")
        << "not the next day's moment";

    // The next sync runs the scripts around its snapshot.
    ASSERT_TRUE(WaitTellingEachMinute(
        [&] {
            return static_cast<int>(kvws::CountOf(Log(), "MakeSnap_PostScr: End")) > postsBefore;
        },
        "the next sync, which runs the scripts: one comes every " + std::to_string(kSyncMinutes) +
            " minutes",
        kScriptsWaitMinutes))
        << "no sync ran the scripts\n"
        << Log();
    const std::string log = Log();
    const size_t pre = log.rfind("MakeSnap_PreScr: End");
    const size_t post = log.rfind("MakeSnap_PostScr: Start");
    EXPECT_LT(pre, post) << "the post script ran before the pre script ended";
    EXPECT_FALSE(ReadText(SyncScriptMarker("presync")).empty());
    EXPECT_FALSE(ReadText(SyncScriptMarker("postsync")).empty());
    Tell(
        "the sync ran presync.cmd before its snapshot and postsync.cmd after it "
        "(presync.ran, postsync.ran)");
    DbCibRow cib{};
    // A sync that started at the minute or later.
    ASSERT_TRUE(WaitForSyncAfter(moment + kUnixEpochInFileTimeSeconds - 1, &cib))
        << "no sync ended\n"
        << Log();
    ASSERT_EQ(cib.errcode1, 0u) << "the sync ended with " << cib.errcode2;
    Tell("a sync ended at " + kv::ToUtf8(cib.lastsync));
    ListServerImage();
    ASSERT_TRUE(ShowMainWindow(&main)) << AgentLog();
    EXPECT_TRUE(KeepScreenWhile(
        "client-7.png", "protected, once the sync that ran the scripts ended",
        [&] { return ProtectedAtRest(main); },
        [&] {
            MovePointerAway();
            return true;
        }))
        << "the window never showed protection at rest";
}

}  // namespace kvclient::demo
