// The GUI harness with the wx programs' library: a wx program of a test
// machine on the harness's X server, its window and tray icon in a
// screenshot, WM_QUIT posted from another process, the machine-clock timer
// and the end of a session.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <kvtest/test_machine.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <win32/windows.h>

#include <optional>
#include <string>

using kv::testing::ChildArgv;
using kv::testing::GuiHarness;
using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::SpawnChild;
using kv::testing::TestMachine;
using kv::testing::WaitChild;
using kv::testing::WaitFor;

namespace {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
constexpr int kStartPolls = 24000;
// Polls that run an X tool each (tens of milliseconds apiece): a few minutes.
constexpr int kToolPolls = 2400;

// argv: thread id, exit code. Posts WM_QUIT; exits 0, or 1 with the error on
// standard error.
KV_TEST_CHILD(post_quit) {
    DWORD thread = static_cast<DWORD>(strtoul(argv[0], nullptr, 10));
    if (!PostThreadMessageA(thread, WM_QUIT, strtoul(argv[1], nullptr, 10), 0)) {
        fprintf(stderr, "PostThreadMessageA: %u\n", GetLastError());
        return 1;
    }
    return 0;
}

class WxHarness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        folder_ = machine_.Root() + "/wx";
        mkdir(folder_.c_str(), 0777);
    }

    pid_t StartProgram(const std::string& mode) {
        return SpawnChild("wx_program", {mode, folder_});
    }

    // The GUI thread's id, once the program has made its queue.
    DWORD GuiThread() {
        EXPECT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/thread").empty(); }, kStartPolls));
        return static_cast<DWORD>(strtoul(ReadText(folder_ + "/thread").c_str(), nullptr, 10));
    }

    // The program's exit status once it ends by itself; one that does not
    // end within the bound is killed and gives -1, so the case fails rather
    // than hangs.
    static int EndOf(pid_t program) {
        int status = 0;
        bool ended =
            WaitFor([&] { return waitpid(program, &status, WNOHANG) == program; }, kStartPolls);
        if (!ended) {
            kill(program, SIGKILL);
            waitpid(program, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int PostQuit(DWORD thread, int code) {
        return WaitChild(SpawnChild("post_quit", {std::to_string(thread), std::to_string(code)}));
    }

    GuiHarness gui_;
    TestMachine machine_{{.clockRate = 50}};
    std::string folder_;
};

// The program's window and its tray icon, as a person sees them.
TEST_F(WxHarness, HarnessScreenshotShowsWindowAndTrayIcon) {
    pid_t program = StartProgram("window");
    DWORD thread = GuiThread();
    ASSERT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/ready").empty(); }, kStartPolls));
    EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown("Korvane harness test"); }, kToolPolls));
    EXPECT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls))
        << "icons in the tray: " << gui_.TrayIconCount();
    // The frame's first drawing comes after it is mapped: look until the
    // window's area shows more than its background.
    std::string shot = folder_ + "/screen.png";
    auto colours = [&] {
        int status = -1;
        std::string out = RunShell(
            "convert " + ShellQuoted(shot) + " -crop 440x240+40+60 -format %k info:", &status);
        return status == 0 ? atoi(out.c_str()) : 0;
    };
    EXPECT_TRUE(WaitFor([&] { return gui_.Screenshot(shot) && colours() > 8; }, kToolPolls / 10))
        << "colours in the window's area: " << colours();
    RunShell("cp " + ShellQuoted(shot) + " " + ShellQuoted(KV_SCREENSHOT_PATH));

    EXPECT_EQ(PostQuit(thread, 0), 0);
    EXPECT_EQ(EndOf(program), 0);
    EXPECT_EQ(ReadText(folder_ + "/exited"), "1");
}

// A desktop keeps an owned window above its owner whatever is raised: the
// program raising its frame, and the frame raised from outside, leave the
// frame's dialog on top (a dialog hidden behind its owner cannot be answered).
// With the console's window manager, which draws the captions, and without
// one, where the programs' layer keeps the order itself.
struct DesktopCase {
    const char* name;
    bool windowManager;
};

// The console of the case's kind, and the test program's frame with a dialog
// it owns, shown.
class WxHarnessDesktop : public ::testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override {
        kv::testing::GuiOptions desktop;
        desktop.windowManager = GetParam().windowManager;
        gui_.emplace(desktop);
        ASSERT_TRUE(gui_->Ready()) << gui_->Error();
        machine_.emplace(kv::testing::MachineOptions{.clockRate = 50});
        folder_ = machine_->Root() + "/wx";
        mkdir(folder_.c_str(), 0777);
        program_ = SpawnChild("wx_program", {"owned", folder_});
        ASSERT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/thread").empty(); }, kStartPolls));
        thread_ = static_cast<DWORD>(strtoul(ReadText(folder_ + "/thread").c_str(), nullptr, 10));
        ASSERT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/ready").empty(); }, kStartPolls));
    }

    // WM_QUIT to the program, which ends.
    void TearDown() override {
        if (program_ <= 0) {
            return;
        }
        EXPECT_EQ(WaitChild(SpawnChild("post_quit", {std::to_string(thread_), "0"})), 0);
        int status = 0;
        EXPECT_TRUE(
            WaitFor([&] { return waitpid(program_, &status, WNOHANG) == program_; }, kStartPolls));
    }

    // The machine after the console that it shows on, and gone before it.
    std::optional<GuiHarness> gui_;
    std::optional<TestMachine> machine_;
    std::string folder_;
    pid_t program_ = -1;
    DWORD thread_ = 0;
};

TEST_P(WxHarnessDesktop, OwnedWindowStaysAboveItsOwner) {
    GuiHarness& gui = *gui_;
    ASSERT_TRUE(WaitFor([&] { return gui.WindowShown("^Owned dialog$"); }, kToolPolls));
    ASSERT_TRUE(WaitFor([&] { return gui.WindowShown("^Korvane harness test$"); }, kToolPolls));
    const std::string frame = gui.FindWindow("^Korvane harness test$");
    const std::string dialog = gui.FindWindow("^Owned dialog$");
    ASSERT_FALSE(frame.empty());
    ASSERT_FALSE(dialog.empty());
    // The program raised its frame: the dialog still shows above it.
    EXPECT_TRUE(WaitFor([&] { return gui.ShowsAbove(dialog, frame); }, kToolPolls / 10))
        << "the frame raised by its program hides its dialog";
    // Raised from outside, as another program raises it.
    RunShell("xdotool windowraise " + ShellQuoted(frame));
    EXPECT_TRUE(WaitFor([&] { return gui.ShowsAbove(dialog, frame); }, kToolPolls / 10))
        << "the frame raised from outside hides its dialog";
    if (GetParam().windowManager) {
        // The caption a desktop draws: the frame around the dialog is higher
        // than the dialog.
        int x = 0, y = 0, width = 0, height = 0;
        ASSERT_TRUE(gui.ShownRectangle("^Owned dialog$", &x, &y, &width, &height));
        const std::string geometry =
            RunShell("xdotool getwindowgeometry --shell " + ShellQuoted(dialog));
        const size_t found = geometry.find("HEIGHT=");
        ASSERT_NE(found, std::string::npos) << geometry;
        EXPECT_GT(height, atoi(geometry.c_str() + found + 7) + 10) << "no caption drawn";
        std::string shot = folder_ + "/desktop.png";
        if (gui.Screenshot(shot)) {
            RunShell("cp " + ShellQuoted(shot) + " " +
                     ShellQuoted(std::string(KV_SCREENSHOT_PATH)
                                     .substr(0, std::string(KV_SCREENSHOT_PATH).rfind('/')) +
                                 "/harness-desktop.png"));
        }
    }
}

// A desktop shows a window where its program put it: the frame at (40, 60)
// and its dialog centred on it, at (130, 120), the first windows the program
// shows (a window manager's frame included, as a Windows desktop counts a
// window's caption in its position).
TEST_P(WxHarnessDesktop, WindowsLandWhereTheirProgramPutsThem) {
    GuiHarness& gui = *gui_;
    struct Expected {
        const char* title;
        int x;
        int y;
    };
    for (const Expected& window :
         {Expected{"^Korvane harness test$", 40, 60}, Expected{"^Owned dialog$", 130, 120}}) {
        int x = -1, y = -1, width = 0, height = 0;
        EXPECT_TRUE(WaitFor(
            [&] {
                return gui.ShownRectangle(window.title, &x, &y, &width, &height) && x == window.x &&
                       y == window.y;
            },
            kToolPolls / 10))
            << window.title << " shown at " << x << "," << y << " instead of " << window.x << ","
            << window.y;
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, WxHarnessDesktop,
                         ::testing::Values(DesktopCase{"WindowManager", true},
                                           DesktopCase{"NoWindowManager", false}),
                         [](const ::testing::TestParamInfo<DesktopCase>& console) {
                             return std::string(console.param.name);
                         });

// A box asked for with an icon shows it: exclamation, question and warning.
TEST_F(WxHarness, HarnessFitsTheScreenMessageBoxesShowTheirIcons) {
    pid_t program = StartProgram("boxes");
    EXPECT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/boxes").empty(); }, kStartPolls));
    // Exclamation, question and warning: each with its icon, each answer Yes.
    EXPECT_EQ(ReadText(folder_ + "/boxes"), "icon yes\nicon yes\nicon yes\n");
    EXPECT_EQ(EndOf(program), 0);
}

// XTest input reaches the program's window: typed text lands in the focused
// text field, which the screenshot's pixels show changed.
TEST_F(WxHarness, HarnessInputReachesTheWindow) {
    pid_t program = StartProgram("window");
    DWORD thread = GuiThread();
    ASSERT_TRUE(WaitFor([&] { return gui_.WindowShown("Korvane harness test"); }, kToolPolls));
    std::string before = folder_ + "/before.png";
    std::string after = folder_ + "/after.png";
    ASSERT_TRUE(gui_.Screenshot(before));
    EXPECT_TRUE(gui_.Click(200, 100));
    EXPECT_TRUE(gui_.Type("XYZ typed"));
    auto differs = [&] {
        int status = -1;
        std::string out = RunShell(
            "compare -metric AE " + ShellQuoted(before) + " " + ShellQuoted(after) + " null: 2>&1",
            &status);
        return atoi(out.c_str()) > 0;
    };
    EXPECT_TRUE(WaitFor([&] { return gui_.Screenshot(after) && differs(); }, kToolPolls / 10));
    EXPECT_EQ(PostQuit(thread, 0), 0);
    EXPECT_EQ(EndOf(program), 0);
}

// PostThreadMessageA(WM_QUIT) from another process ends the program's main
// loop with the message's exit code; the program runs its OnExit.
TEST_F(WxHarness, HarnessQuitFromAnotherProcessEndsTheLoop) {
    pid_t program = StartProgram("window");
    DWORD thread = GuiThread();
    ASSERT_NE(thread, 0u);
    ASSERT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/ready").empty(); }, kStartPolls));
    EXPECT_EQ(PostQuit(thread, 7), 0);
    EXPECT_EQ(EndOf(program), 7);
    EXPECT_EQ(ReadText(folder_ + "/exited"), "1");
    // The queue went with the program.
    EXPECT_NE(PostQuit(thread, 0), 0);
}

// WM_QUIT while a modal dialog runs ends the dialog's loop and then the main
// loop, as a nested loop passes the quit on.
TEST_F(WxHarness, HarnessQuitEndsModalAndMainLoop) {
    pid_t program = StartProgram("modal");
    DWORD thread = GuiThread();
    ASSERT_TRUE(WaitFor([&] { return !ReadText(folder_ + "/ready").empty(); }, kStartPolls));
    EXPECT_EQ(PostQuit(thread, 3), 0);
    EXPECT_EQ(EndOf(program), 3);
    EXPECT_EQ(ReadText(folder_ + "/modal-ended"), "1");
}

// A timer of 60 machine seconds on a clock at 50 times real time fires once
// the machine clock has passed them, long before 60 real seconds.
TEST_F(WxHarness, HarnessMachineTimerFiresOnTheMachineClock) {
    pid_t program = StartProgram("timer");
    EXPECT_EQ(EndOf(program), 0);
    std::string fired = ReadText(folder_ + "/fired");
    ASSERT_FALSE(fired.empty());
    long machineMs = 0;
    long realMs = 0;
    ASSERT_EQ(sscanf(fired.c_str(), "%ld %ld", &machineMs, &realMs), 2);
    EXPECT_GE(machineMs, 60000);
    EXPECT_LT(realMs, 60000);
}

// The end-of-session entry points with wxMSW's default handling.
TEST_F(WxHarness, HarnessEndSessionDefaultHandling) {
    pid_t program = StartProgram("end-session");
    EXPECT_EQ(EndOf(program), 5);  // OnExit's result
    EXPECT_EQ(ReadText(folder_ + "/answers"),
              "top-refuses=veto\n"
              "top-refuses-forced=consent\n"
              "top-closes=consent\n"
              "top-closed=yes\n"
              "handler-vetoes=veto\n"
              "handler-forced=consent\n"
              "not-ending=returned\n");
    EXPECT_EQ(ReadText(folder_ + "/exited"), "1");
    EXPECT_EQ(ReadText(folder_ + "/end-returned"), "");
}

// With a second harness (which names itself in DISPLAY), the first one's
// calls still reach its own server: its tray (trayer, no icons) and its
// pointer, while the second server has neither tray nor click.
TEST_F(WxHarness, HarnessCallsReachItsOwnServerBesideAnother) {
    kv::testing::GuiOptions noTray;
    noTray.tray = false;
    GuiHarness second(noTray);
    ASSERT_TRUE(second.Ready()) << second.Error();
    ASSERT_NE(second.Display(), gui_.Display());
    EXPECT_EQ(gui_.TrayIconCount(), 0);
    EXPECT_EQ(second.TrayIconCount(), -1);
    auto pointer = [](const GuiHarness& harness) {
        return RunShell("DISPLAY=" + ShellQuoted(harness.Display()) +
                        " xdotool getmouselocation --shell 2>/dev/null | head -2");
    };
    const std::string secondBefore = pointer(second);
    ASSERT_TRUE(gui_.Click(123, 234));
    EXPECT_EQ(pointer(gui_), "X=123\nY=234\n");
    EXPECT_EQ(pointer(second), secondBefore);
}

}  // namespace
