// The client's day told for a person: a new machine with an NTFS C:, the
// backup server behind real plink and sshd, the client installed on it, and
// then the machine's and the user's day, each step printed in plain words with
// the machine's time, a backup's progress as it streams, the server's image of
// C: listed against the volume's files after each backup and sync, and a short
// summary at the end. It ends with status 1, naming the step and why, when a
// step's check fails.
//
// The installation and its helpers are those of the client's tests
// (ClientInstallation); their checks report through GoogleTest's assertions,
// which this program collects per step instead of running tests.
//
// Every step after the installation is the user's at the console or the
// runner's own start: the settings, the schedule, the log-off and the
// scheduled backup (ClientStory), the protection backup, the options and the
// tray's Exit (StoryStage), the agent's windows driven through X input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <win32/time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client_installation_fixture.h"
#include "story_stage.h"

namespace kvclient::demo {
namespace {

// The assertions' messages (and a skip's reason) since the last Take().
class CheckMessages : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed() || result.skipped()) {
            std::string where = result.file_name() != nullptr ? result.file_name() : "";
            where = where.substr(where.find_last_of('/') + 1);
            const std::string place =
                where.empty() ? ""
                              : " (" + where + ":" + std::to_string(result.line_number()) + ")";
            const std::string message =
                (result.skipped() ? "cannot run: " : "") + std::string(result.message());
            messages_.push_back(message + place);
            headlines_.push_back(Headline(message) + place);
        }
    }
    std::vector<std::string> Take() {
        headlines_.clear();
        return std::exchange(messages_, {});
    }
    // The first failure's opening lines and place, for the summary: its
    // message may carry a whole log.
    std::vector<std::string> TakeHeadlines() { return std::exchange(headlines_, {}); }
    size_t Count() const { return messages_.size(); }

private:
    static std::string Headline(const std::string& message) {
        constexpr int kLines = 6;
        size_t next = 0;
        for (int line = 0; line < kLines; ++line) {
            next = message.find('\n', next);
            if (next == std::string::npos) {
                return message;
            }
            ++next;
        }
        return message.substr(0, next) + "[...]";
    }

    std::vector<std::string> messages_;
    std::vector<std::string> headlines_;
};

// The throttle between two blocks that the settings store (ms).
constexpr UINT32 kBlockPaceMs = 500;

struct StepRecord {
    std::string number;
    std::string title;
    double seconds = 0;
    bool ok = false;
};

class ClientDemo final : public StoryStage {
public:
    explicit ClientDemo(CheckMessages& checks) : checks_(checks) {}

    int Run() {
        const bool whole =
            Step("0", "Installation: a new machine with an NTFS C:, the client installed on it",
                 [&] { Install(); }) &&
            Step("1", "Boot, then the user's log-on", [&] { BootAndLogOn(); }) &&
            Step("2", "Settings: server, agent name and password typed, disk 0 ticked, Apply",
                 [&] {
                     ConfigureThroughSettings();
                     Pace();
                     KeepScreen("client-2.png",
                                "the main window once configured: the agent's name and the "
                                "server's address");
                 }) &&
            Step("3", "A one-time backup scheduled for the next half hour",
                 [&] {
                     ScheduleOneTimeBackup();
                     KeepScreen("client-3.png", "the main window with the schedule");
                 }) &&
            Step("4", "Log off: the shutdown dialog, shut down after the backup",
                 [&] {
                     LogOffThroughShutdownDialog([&] {
                         KeepScreen("client-4.png",
                                    "the shutdown dialog, \"Shut down after backup completed\" "
                                    "ticked, before Log off");
                     });
                 }) &&
            Step("5", "The scheduled full backup with nobody logged on, then the power-off",
                 [&] {
                     WriteFiles("before_backup_", 3, 10);
                     const DbBsiRow before = ReadStateRows().bsi;
                     WaitForTheRunnersBackup();
                     KeepScreen("client-5.png",
                                "the console while nobody is logged on: no window, no icon "
                                "in the tray (black but for the tray's empty panel, top "
                                "right)");
                     if (!HasFatalFailure()) {
                         FollowScheduledBackup(before);
                     }
                     if (!HasFatalFailure()) {
                         PowerOffAfterBackupThenStartAgain();
                     }
                 }) &&
            Step("6", "Boot, log on again, a protection backup from the agent's window",
                 [&] { LogOnAgainAndProtect(); }) &&
            Step("7", "Options: the pre/post scripts daily at the next half hour",
                 [&] { OptionsWithPrePost(); }) &&
            Step("8", "Exit from the tray menu, then shut the machine down",
                 [&] { ExitAndShutDown(); });
        KeepLogs();
        // The summary comes last, after whatever the machine's ending prints.
        TearDown();
        Summary(whole);
        return whole ? 0 : 1;
    }

private:
    void TestBody() override {}

    // What the story's later steps (story_stage.h) are given.
    DbBsiRow FollowBackupFrom(const DbBsiRow& before,
                              const std::function<bool(const DbBsiRow&)>& whileMoving) override {
        return FollowBackup(before, whileMoving);
    }
    void ListServerImage() override { ListImage(); }

    // Runs one step: its title with the machine's time, its body, its
    // verdict; false (with the first check's message) when a check failed.
    bool Step(const std::string& number, const std::string& title,
              const std::function<void()>& body) {
        std::printf("\n[%s] Step %s. %s\n", MachineClock().c_str(), number.c_str(), title.c_str());
        std::fflush(stdout);
        checks_.Take();
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::vector<std::string> headlines = checks_.TakeHeadlines();
        const std::vector<std::string> failed = checks_.Take();
        StepRecord record{
            number, title,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            failed.empty()};
        steps_.push_back(record);
        if (failed.empty()) {
            std::printf("[%s]   done in %.0f s\n", MachineClock().c_str(), record.seconds);
        } else {
            failure_ = "step " + number + " (" + title + "): " + headlines.front();
            std::printf("[%s]   FAILED: %s\n", MachineClock().c_str(), failed.front().c_str());
        }
        std::fflush(stdout);
        return failed.empty();
    }

    void Install() {
        SetUp();
        if (IsSkipped()) {
            return;
        }
        Tell("the programs are copied into " + InstallFolder() +
             ", both services installed to start at boot,");
        Tell(
            "the Run entry starts the agent at each log-on; the backup server listens behind sshd "
            "at " +
            testbed_.address());
    }

    void BootAndLogOn() {
        ASSERT_TRUE(Boot());
        ASSERT_TRUE(WaitFor(
            [] {
                return ServiceState(u"kvWinServ") == SERVICE_RUNNING &&
                       ServiceState(u"kvTaskServ") == SERVICE_RUNNING;
            },
            kPolls))
            << "the services did not start";
        Tell("the backup service and the task service run");
        ASSERT_TRUE(WaitFor([] { return RunnerPortListener() != 0; }, kPolls))
            << "the schedule runner does not listen\n"
            << RunnerLog();
        ASSERT_TRUE(WaitFor(
            [&] { return CountRunnerLogged("TASK_SCHED: Socket Server Create Ok") == 1; }, kPolls))
            << RunnerLog();
        Tell("the task service started the schedule runner: \"Socket Server Create Ok\"");
        ASSERT_FALSE(LogOnUser().empty());
        ASSERT_TRUE(WaitFor([&] { return !ProcessesOf("KorvaneAgent.exe").empty(); }, kPolls))
            << "no agent after the log-on";
        ASSERT_TRUE(WaitFor([&] { return console_.TrayIconCount() >= 1; }, kPolls / 10))
            << AgentLog();
        Tell("User logged on: the Run entry started the agent, its icon is in the tray");
        ASSERT_TRUE(WaitFor(
            [&] { return CountRunnerLogged("TASK_SCHED: Client Connection Accepted") >= 1; },
            kPolls))
            << RunnerLog();
        Tell("the runner accepted the agent's link: \"Client Connection Accepted\"");
        ASSERT_TRUE(
            WaitFor([&] { return AgentLogged("AGENT: AGENT_NOT_CONFIGURED") == 1; }, kPolls))
            << AgentLog();
        ASSERT_TRUE(WaitFor([&] { return TrayIconShown() == "systray_inactive"; }, 400))
            << "the tray shows " << TrayIconShown();
        Tell("the agent's start-up check found it not configured");
        ASSERT_TRUE(OpenAgentWindow()) << AgentLog();
        Tell("a click on the icon opens the agent's window");
        KeepScreen("client-1.png", "the agent's window, not configured, and its icon in the tray");
    }

    void Pace() {
        // Blocks half a second of machine time apart, so that a person sees
        // a backup's progress (the volume's blocks take half a minute), and
        // a sync every minute.
        SetPace(kBlockPaceMs, 1);
        Tell("the demo's pace: blocks sent half a second apart, a sync every minute");
    }

    // The backup the runner started after the row read `before`, to its end.
    void FollowScheduledBackup(const DbBsiRow& before) {
        const DbBsiRow bsi = FollowBackup(before);
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
            << "the backup ended with " << bsi.errcode1 << "/" << bsi.errcode2;
        Tell("the full backup completed");
        ListImage();
    }

    // The progress of the backup started after the row read `before` until it
    // ends, a line each time something changes: the percent the service
    // writes in its row (every thousand blocks and at the end), and what the
    // server has received meanwhile, each MiB of the first few, then every
    // 16 MiB. `whileMoving` as FollowBackupFrom says. The row as it ended
    // (the earlier backup's end is not this one's).
    DbBsiRow FollowBackup(const DbBsiRow& before,
                          const std::function<bool(const DbBsiRow&)>& whileMoving = nullptr) {
        constexpr uintmax_t kMiB = 1024 * 1024;
        constexpr uintmax_t kEachMiBUpTo = 4;
        constexpr uintmax_t kThenEveryMiB = 16;
        UINT32 shown = ~0u;
        uintmax_t toldMiB = 0;
        bool started = false;
        bool moving = static_cast<bool>(whileMoving);
        DbBsiRow bsi{};
        // Bound for a fault: a backup of the demo's volume takes minutes.
        for (int poll = 0; poll < kPolls / 4; ++poll, usleep(100000)) {
            bsi = ReadStateRows().bsi;
            const bool ended =
                bsi.state == ZQSDB_STATEBSI_COMPLETED || bsi.state == ZQSDB_STATEBSI_ERROR;
            started = started || !ended || bsi.lastsnapsec != before.lastsnapsec;
            if (!started || bsi.state == ZQSDB_STATEBSI_NO || bsi.state == ZQSDB_STATEBSI_INIT) {
                continue;
            }
            if (bsi.percent != shown) {
                Tell(shown == ~0u ? "  the backup is under way: the service reports " +
                                        std::to_string(bsi.percent) + "% done"
                     : ended || bsi.percent == 100
                         ? "  the service reports " + std::to_string(bsi.percent) +
                               "% done: every block is sent"
                         : "  the service reports " + std::to_string(bsi.percent) + "% done");
                shown = bsi.percent;
            }
            const uintmax_t arrivedMiB = ImageBytesArriving() / kMiB;
            const uintmax_t nextMiB = toldMiB < kEachMiBUpTo
                                          ? toldMiB + 1
                                          : (toldMiB / kThenEveryMiB + 1) * kThenEveryMiB;
            if (!ended && bsi.state == ZQSDB_STATEBSI_INPROG && arrivedMiB >= nextMiB) {
                toldMiB = arrivedMiB;
                Tell("  the server has received " + std::to_string(arrivedMiB) +
                     " MiB of the image so far");
            }
            if (ended) {
                break;
            }
            if (moving && bsi.state == ZQSDB_STATEBSI_INPROG && bsi.percent > 0 &&
                bsi.percent < 100 && whileMoving(bsi)) {
                moving = false;
            }
        }
        return bsi;
    }

    // The bytes written so far into the image the server is receiving (its
    // ".part" file, sparse: the volume's size from the start).
    uintmax_t ImageBytesArriving() const {
        const std::string folder = testbed_.ImagePath(kvws::kClient, "");
        uintmax_t bytes = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            struct stat info {};
            if (entry.path().extension() == ".part" && stat(entry.path().c_str(), &info) == 0) {
                bytes += static_cast<uintmax_t>(info.st_blocks) * 512;
            }
        }
        return bytes;
    }

    // The server's image of C: against the volume's files (the road tests'
    // listing), and whether it holds every one of them byte for byte.
    void ListImage() {
        const size_t before = checks_.Count();
        ExpectImageHoldsTheFiles();
        const size_t after = checks_.Count();
        imageHolds_ = after == before ? "all " + std::to_string(files_.size()) +
                                            " files of the volume, byte for byte"
                                      : "NOT every file of the volume";
        Tell("the server's image of C: holds " + imageHolds_);
    }

    // Files of random content written whole on C:, remembered for the listing.
    void WriteFiles(const std::string& prefix, int count, unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i) + ".bin";
            const std::string content =
                kvws::RandomBytes(4096 * (4 + random() % 32), seed * 16 + i);
            ASSERT_TRUE(WriteMachineFile(u"C:\\" + kv::ToUtf16(name), content)) << name;
            files_[name] = content;
        }
    }

    // The logs of the machine's programs and of the server, kept beside this
    // program: the machine's folder goes with the machine.
    void KeepLogs() {
        std::filesystem::create_directories(KV_DEMO_LOG_DIR);
        const std::vector<std::pair<std::string, std::string>> logs = {
            {Installed("kvTaskServ.log"), "kvTaskServ.log"},
            {DataFolder() + "/kvWinServ.log", "kvWinServ.log"},
            {DataFolder() + "/kvTaskApp.log", "kvTaskApp.log"},
            {DataFolder() + "/kvagent.log", "kvagent.log"},
            {machine_.Root() + "/services.log", "services.log"},
        };
        for (const auto& [from, name] : logs) {
            RunShell("cp " + ShellQuoted(from) + " " +
                     ShellQuoted(std::string(KV_DEMO_LOG_DIR) + "/" + name) + " 2>/dev/null");
        }
        std::ofstream(std::string(KV_DEMO_LOG_DIR) + "/server-commands.log")
            << testbed_.CommandLog();
        // The server's image of C:, for ntfs-3g's tools (ntfsls, ntfscat).
        const std::string image = ServerImage();
        const std::string kept = std::string(KV_DEMO_LOG_DIR) + "/server-image-C.img";
        std::filesystem::remove(kept);
        if (!image.empty()) {
            int status = -1;
            RunShell("cp --sparse=always " + ShellQuoted(image) + " " + ShellQuoted(kept), &status);
            if (status == 0) {
                image_ = kept;
            }
        }
    }

    void Summary(bool whole) {
        std::printf("\n=== Summary ===\n");
        std::printf("Server image: %s\n",
                    imageHolds_.empty() ? "none yet" : ("holds " + imageHolds_).c_str());
        if (!image_.empty()) {
            std::printf("Server image kept: %s\n", image_.c_str());
        }
        std::printf(
            "Steps (seconds of real time; the machine's clock runs twice as fast until step 6):\n");
        for (const StepRecord& step : steps_) {
            std::printf("Step %s: %-6s %5.0f s  %s\n", step.number.c_str(),
                        step.ok ? "ok" : "FAILED", step.seconds, step.title.c_str());
        }
        std::string shots;
        for (const std::string& shot : ScreensKept()) {
            shots += " " + shot;
        }
        std::printf("Screenshots: %s:%s\n", KV_SCREENSHOT_DIR, shots.c_str());
        std::printf("Logs: %s\n", KV_DEMO_LOG_DIR);
        if (whole) {
            std::printf("Result: the story ran to its end\n");
        } else {
            std::printf("Result: FAILED at %s\n", failure_.c_str());
        }
        std::fflush(stdout);
    }

    CheckMessages& checks_;
    std::vector<StepRecord> steps_;
    std::string image_;
    std::string imageHolds_;
    std::string failure_;
};

}  // namespace
}  // namespace kvclient::demo

int main() {
    // The listings of the server's image, as the road tests print them.
    setenv("KVWS_ROAD_SHOW", "1", 1);
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    auto* checks = new kvclient::demo::CheckMessages;
    listeners.Append(checks);  // the listeners own it
    kvclient::demo::ClientDemo demo(*checks);
    return demo.Run();
}
