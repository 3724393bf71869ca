// The main window's controls with every state display the logic makes, in
// English and in Japanese, under the GUI harness: each display's banner
// picture is the one of its state, its menu links enabled as the agent leaves
// them there, and each is kept as a screenshot.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/shell_command.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_spawn.h"

using kv::testing::GuiHarness;
using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::WaitFor;

namespace {

// Polls of 5 ms: two minutes for a GUI program to start on a loaded machine.
constexpr int kStartPolls = 24000;
// Polls that run an X tool each: a few minutes.
constexpr int kToolPolls = 2400;

struct Rgb {
    int red;
    int green;
    int blue;
};

// The banner pictures' fill colours.
constexpr Rgb kBlue{60, 120, 220};
constexpr Rgb kGreen{40, 170, 70};
constexpr Rgb kRed{220, 40, 40};
constexpr Rgb kYellow{245, 200, 0};
constexpr Rgb kGrey{150, 150, 150};

struct Display {
    const char* name;
    Rgb banner;
};

const Display kDisplays[] = {
    {"loading", kBlue},
    {"init-error", kYellow},
    {"N1", kRed},
    {"N2", kRed},
    {"N3", kRed},
    {"N4", kRed},
    {"N5", kRed},
    {"N6", kRed},
    {"N7", kRed},
    {"D0", kGreen},
    {"D2", kGreen},
    {"D3", kGreen},
    {"D4", kRed},
    {"D5", kRed},
    {"D6", kGreen},
    {"D7", kRed},
    {"P", kRed},
    {"A1", kGreen},
    {"A1-error", kGreen},
    {"A2", kYellow},
    {"A3", kGreen},
    {"C", kBlue},
    {"X", kRed},
    {"F", kRed},
    {"schedule-enabled", kGrey},
    {"schedule-lapsed", kYellow},
    {"schedule-unknown", kYellow},
    // The commands' displays keep the banner of the display they change.
    {"settings-saved", kRed},
    {"cancelling-backup", kGreen},
    {"cancelling-protection", kGreen},
};

// The menu links each display leaves enabled, as the agent reaches it: none
// while it loads or cannot read its state; Options not while a backup is
// being prepared or runs (the progress thread's start disables it until the
// backup's final display); all three otherwise, the protection displays
// included (the protection refresher's first display enables them).
std::string EnabledMenuLinksOf(const std::string& display) {
    for (const char* none : {"loading", "init-error"}) {
        if (display == none) {
            return "-";
        }
    }
    for (const char* backupRuns : {"D0", "D2", "D3", "cancelling-backup"}) {
        if (display == backupRuns) {
            return "Backup Settings";
        }
    }
    return "Backup Settings Options";
}

class AgentStateWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        char folder[] = "/tmp/agent_state_window_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // The system's fonts and the Tahoma of the Windows font package.
        FILE* fonts = fopen((folder_ + "/fonts.conf").c_str(), "w");
        ASSERT_NE(fonts, nullptr);
        fputs(
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
            "<fontconfig>\n"
            "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
            "  <dir>/usr/share/wine/fonts</dir>\n"
            "</fontconfig>\n",
            fonts);
        fclose(fonts);
    }
    void TearDown() override { RunShell("rm -rf " + ShellQuoted(folder_)); }

    // The program of the displays, drawn with the Tahoma metrics that the
    // window's fonts are made for.
    pid_t Start(const std::string& language, const std::vector<Display>& displays) {
        std::vector<std::string> args = {KV_STATE_WINDOW_PATH, language, folder_};
        for (const Display& display : displays) {
            args.push_back(display.name);
        }
        // The toolkit's libraries keep what they allocated until the end.
        return kvagent_testing::SpawnWithEnvironment(
            args, {"FONTCONFIG_FILE=" + folder_ + "/fonts.conf",
                   kvagent_testing::LeakSuppressionsEntry(folder_ + "/lsan-suppressions.txt")});
    }

    // The program's exit status; one that does not end within the bound is
    // killed and gives -1.
    static int EndOf(pid_t child) {
        int status = 0;
        if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, kStartPolls)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static Rgb PixelAt(const std::string& png, int x, int y) {
        const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
        std::string text =
            RunShell("convert " + ShellQuoted(png) + " -format '%[fx:int(255*" + at +
                     ".r)] %[fx:int(255*" + at + ".g)] %[fx:int(255*" + at + ".b)]' info:");
        Rgb rgb{-1, -1, -1};
        sscanf(text.c_str(), "%d %d %d", &rgb.red, &rgb.green, &rgb.blue);
        return rgb;
    }

    static bool Near(const Rgb& a, const Rgb& b) {
        return abs(a.red - b.red) <= 16 && abs(a.green - b.green) <= 16 &&
               abs(a.blue - b.blue) <= 16;
    }

    // One display on screen: its banner drawn, the window kept as a picture.
    void TakeDisplay(const Display& display, int index, const std::string& language) {
        const std::string ready = folder_ + "/" + std::to_string(index);
        ASSERT_TRUE(WaitFor([&] { return !ReadText(ready).empty(); }, kStartPolls));
        int windowX = 0, windowY = 0, bannerX = 0, bannerY = 0;
        char unreadable[512] = "";
        sscanf(ReadText(ready).c_str(), "%d %d %d %d %511[^\n]", &windowX, &windowY, &bannerX,
               &bannerY, unreadable);
        // Every link of the display whole and apart from the others.
        EXPECT_STREQ(unreadable, "-") << "links a person cannot read";
        const std::string menu = ReadText(ready + ".menu");
        EXPECT_EQ(menu.substr(0, menu.find('\n')), EnabledMenuLinksOf(display.name))
            << "the menu links enabled";
        const std::string shot = folder_ + "/screen.png";
        Rgb seen{};
        // Inside the banner's circle, above its symbol.
        bool drawn = WaitFor(
            [&] {
                if (!gui_.Screenshot(shot)) {
                    return false;
                }
                seen = PixelAt(shot, bannerX + 32, bannerY + 9);
                return Near(seen, display.banner);
            },
            kToolPolls / 10);
        EXPECT_TRUE(drawn) << "banner colour " << seen.red << "," << seen.green << "," << seen.blue;
        const std::string shots = KV_SCREENSHOT_DIR;
        RunShell("convert " + ShellQuoted(shot) + " -crop 400x550+" + std::to_string(windowX) +
                 "+" + std::to_string(windowY) + " +repage " +
                 ShellQuoted(shots + "/agent-" + display.name + "-" + language + ".png"));
        FILE* done = fopen((ready + ".done").c_str(), "w");
        ASSERT_NE(done, nullptr);
        fclose(done);
    }

    void ShowEveryDisplay(const std::string& language) {
        ShowDisplays(language, std::vector<Display>(std::begin(kDisplays), std::end(kDisplays)));
    }

    void ShowDisplays(const std::string& language, const std::vector<Display>& displays) {
        // A run before this one left its reports: the program numbers afresh.
        for (size_t index = 0; index < displays.size(); ++index) {
            unlink((folder_ + "/" + std::to_string(index)).c_str());
            unlink((folder_ + "/" + std::to_string(index) + ".menu").c_str());
            unlink((folder_ + "/" + std::to_string(index) + ".done").c_str());
        }
        pid_t child = Start(language, displays);
        ASSERT_GT(child, 0);
        int index = 0;
        for (const Display& display : displays) {
            SCOPED_TRACE(display.name);
            TakeDisplay(display, index++, language);
            if (HasFatalFailure()) {
                kill(child, SIGKILL);
                break;
            }
        }
        EXPECT_EQ(EndOf(child), HasFatalFailure() ? 128 + SIGKILL : 0);
    }

    GuiHarness gui_{kv::testing::GuiOptions{.tray = false}};
    std::string folder_;
};

TEST_F(AgentStateWindow, EveryDisplayInEnglish) {
    ShowEveryDisplay("en");
}

TEST_F(AgentStateWindow, EveryDisplayInJapanese) {
    ShowEveryDisplay("ja_JP");
}

// The displays whose detail box shows two links side by side or a long one:
// each link whole and apart from the others, in both languages.
TEST_F(AgentStateWindow, FitsTheScreenTheDetailLinksOfEachDisplayReadable) {
    std::vector<Display> linked;
    for (const Display& display : kDisplays) {
        for (const char* name : {"C", "P", "A1", "A3", "D2", "D3", "N7", "schedule-enabled",
                                 "cancelling-protection"}) {
            if (std::string(display.name) == name) {
                linked.push_back(display);
            }
        }
    }
    for (const char* language : {"en", "ja_JP"}) {
        SCOPED_TRACE(language);
        ShowDisplays(language, linked);
    }
}

}  // namespace
