// The main window's controls with every state display the logic makes, in
// English and in Japanese, under the GUI harness: each display's banner
// picture is the one of its state, its menu links enabled as the agent leaves
// them there, its links lie inside their panels and draw in their colours, and
// each is kept as a screenshot.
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

#include <functional>
#include <map>
#include <sstream>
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
    // The protection display after the backup that started it, in one window.
    {"A1-after-D6", kGreen},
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

// The window's links by id.
constexpr int kBackupLink = 10009;
constexpr int kSettingsLink = 10010;
constexpr int kOptionsLink = 10019;
constexpr int kAboutLink = 10020;
constexpr int kActionLink = 10006;
constexpr int kBadSectorLink = 10027;
constexpr int kPauseSyncLink = 10030;
constexpr int kResumeSyncLink = 10046;

constexpr Rgb kLinkBlack{0, 0, 0};
constexpr Rgb kLinkDisabledGrey{150, 150, 150};
constexpr Rgb kSyncGrey{192, 192, 192};
constexpr Rgb kLinkBlue{0, 0, 255};
constexpr Rgb kLinkRed{255, 0, 0};
constexpr Rgb kLinkHover{255, 102, 0};

struct LinkColour {
    int id;
    Rgb colour;
};

// The colour each link draws its text in, by display (in English).
struct DisplayColours {
    const char* display;
    std::vector<LinkColour> links;
};

const DisplayColours kLinkColours[] = {
    // The menu links greyed until the state is known; About is never switched.
    {"loading",
     {{kBackupLink, kLinkDisabledGrey},
      {kSettingsLink, kLinkDisabledGrey},
      {kOptionsLink, kLinkDisabledGrey},
      {kAboutLink, kLinkBlack}}},
    {"N2",
     {{kBackupLink, kLinkBlack},
      {kSettingsLink, kLinkBlack},
      {kOptionsLink, kLinkBlack},
      {kAboutLink, kLinkBlack},
      {kActionLink, kLinkBlue}}},
    {"N7", {{kActionLink, kLinkBlue}, {kBadSectorLink, kLinkRed}}},
    {"D6", {{kPauseSyncLink, kSyncGrey}, {kResumeSyncLink, kSyncGrey}, {kActionLink, kLinkBlue}}},
    {"P", {{kResumeSyncLink, kLinkBlue}}},
};

class StateWindowTest : public ::testing::Test {
protected:
    explicit StateWindowTest(const kv::testing::GuiOptions& options) : gui_(options) {}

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

    static bool Near(const Rgb& a, const Rgb& b, int tolerance = 16) {
        return abs(a.red - b.red) <= tolerance && abs(a.green - b.green) <= tolerance &&
               abs(a.blue - b.blue) <= tolerance;
    }

    struct Rect {
        int x;
        int y;
        int width;
        int height;
    };

    // The colours of a part of the picture with their pixel counts.
    static std::vector<std::pair<Rgb, int>> ColoursIn(const std::string& png, const Rect& rect) {
        const std::string text =
            RunShell("convert " + ShellQuoted(png) + " -crop " + std::to_string(rect.width) + "x" +
                     std::to_string(rect.height) + "+" + std::to_string(rect.x) + "+" +
                     std::to_string(rect.y) + " +repage -depth 8 -format %c histogram:info:-");
        std::vector<std::pair<Rgb, int>> colours;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            int count = 0;
            Rgb rgb{};
            if (sscanf(line.c_str(), " %d: (%d,%d,%d", &count, &rgb.red, &rgb.green, &rgb.blue) ==
                4) {
                colours.emplace_back(rgb, count);
            }
        }
        return colours;
    }

    // The colour a link's text is drawn in: on the white panel, the pixels
    // farthest from white are the text's own colour (the rest are its edges
    // blended into the white), with the pixels of that colour counted.
    static std::pair<Rgb, int> TextColour(const std::string& png, const Rect& rect) {
        auto fromWhite = [](const Rgb& rgb) {
            return (255 - rgb.red) + (255 - rgb.green) + (255 - rgb.blue);
        };
        std::pair<Rgb, int> text{Rgb{255, 255, 255}, 0};
        for (const auto& [rgb, count] : ColoursIn(png, rect)) {
            if (fromWhite(rgb) > fromWhite(text.first)) {
                text = {rgb, count};
            }
        }
        return text;
    }

    // The links the display shows, by id, with their screen rectangles.
    static std::map<int, Rect> ShownLinks(const std::string& report) {
        std::map<int, Rect> links;
        std::istringstream lines(report);
        std::string line;
        while (std::getline(lines, line)) {
            int id = 0;
            Rect rect{};
            if (sscanf(line.c_str(), "link %d %d %d %d %d", &id, &rect.x, &rect.y, &rect.width,
                       &rect.height) == 5) {
                links[id] = rect;
            }
        }
        return links;
    }

    // A whole line of text's underline at least, in the colour.
    static constexpr int kTextPixels = 20;

    // The pixels of a part of the picture in (or within 3 of) a colour.
    static int PixelsIn(const std::string& png, const Rect& rect, const Rgb& colour) {
        int pixels = 0;
        for (const auto& [rgb, count] : ColoursIn(png, rect)) {
            pixels += Near(rgb, colour, 3) ? count : 0;
        }
        return pixels;
    }

    // An enabled menu link turns orange under the pointer and back when the
    // pointer leaves it. The pointer comes in from its left, as a hand moves
    // it, not in one jump; the picture shows the pointer too, so the text's
    // orange is counted.
    void ExpectHoverColour(const std::string& shot, const Rect& link) {
        for (int x : {link.x - 8, link.x + 2, link.x + 8}) {
            ASSERT_TRUE(MovePointer(x, link.y + link.height / 2));
        }
        int orange = 0;
        auto orangeIs = [&](const std::function<bool(int)>& wanted) {
            return WaitFor(
                [&] {
                    if (!gui_.Screenshot(shot)) {
                        return false;
                    }
                    orange = PixelsIn(shot, link, kLinkHover);
                    return wanted(orange);
                },
                kToolPolls / 10);
        };
        EXPECT_TRUE(orangeIs([](int pixels) { return pixels >= kTextPixels; }))
            << "under the pointer " << orange << " orange pixels";
        ASSERT_TRUE(MovePointer(0, 0));
        EXPECT_TRUE(orangeIs([](int pixels) { return pixels == 0; }))
            << "pointer gone " << orange << " orange pixels";
        auto [colour, count] = TextColour(shot, link);
        EXPECT_TRUE(Near(colour, kLinkBlack, 3) && count >= kTextPixels)
            << "pointer gone " << colour.red << "," << colour.green << "," << colour.blue;
    }

    // A menu link clicked to open a box, the pointer moved off onto the box
    // while it is open, the box closed: the link shows its colour at rest,
    // though the box took the pointer and the link heard no leave.
    void ExpectRestColourAfterBox(const std::string& shot, const Rect& link,
                                  const std::string& ready) {
        ASSERT_TRUE(MovePointer(link.x + 2, link.y + link.height / 2));
        int status = -1;
        RunShell("xdotool click 1", &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(
            WaitFor([&] { return access((ready + ".opened").c_str(), F_OK) == 0; }, kStartPolls))
            << "no box opened";
        ASSERT_TRUE(MovePointer(0, 0));
        FILE* close = fopen((ready + ".close").c_str(), "w");
        ASSERT_NE(close, nullptr);
        fclose(close);
        ASSERT_TRUE(
            WaitFor([&] { return access((ready + ".closed").c_str(), F_OK) == 0; }, kStartPolls))
            << "the box did not close";
        // The window drawn again after the box: black, and no orange.
        std::pair<Rgb, int> text{};
        int orange = -1;
        const bool atRest = WaitFor(
            [&] {
                if (!gui_.Screenshot(shot)) {
                    return false;
                }
                orange = PixelsIn(shot, link, kLinkHover);
                text = TextColour(shot, link);
                return orange == 0 && Near(text.first, kLinkBlack, 3) && text.second >= kTextPixels;
            },
            kToolPolls / 10);
        EXPECT_TRUE(atRest) << "after the box " << orange << " orange pixels, text "
                            << text.first.red << "," << text.first.green << "," << text.first.blue;
    }

    // The id of the window the keyboard is on, as the program last wrote it
    // (0 before it wrote any).
    static int Focused(const std::string& ready) {
        return atoi(ReadText(ready + ".focus").c_str());
    }

    // The ids of the links' events so far, in order.
    static std::vector<int> LinkEvents(const std::string& ready) {
        std::vector<int> events;
        std::istringstream lines(ReadText(ready + ".events"));
        std::string line;
        while (std::getline(lines, line)) {
            events.push_back(atoi(line.c_str()));
        }
        return events;
    }

    // One Tab, until the keyboard moved on (the report before it must be the
    // keyboard's place already: a later report counts as this Tab's).
    bool Tab(const std::string& ready) {
        const int before = Focused(ready);
        return gui_.Key("Tab") && WaitFor([&] { return Focused(ready) != before; }, kStartPolls);
    }

    // Tab until the keyboard is on the link, as a person tabs through the
    // window: each Tab lands on one of the shown links, where the person
    // sees it, never on a picture or a box.
    bool TabTo(const std::string& ready, const std::map<int, Rect>& links, int link) {
        for (int tabs = 0; tabs < 16; ++tabs) {
            if (Focused(ready) == link) {
                return true;
            }
            if (!Tab(ready)) {
                return false;
            }
            EXPECT_EQ(links.count(Focused(ready)), 1u) << "Tab landed on window " << Focused(ready);
        }
        return Focused(ready) == link;
    }

    // A menu link and a detail link, each reached with Tab, run their
    // command for Space, Return and keypad Enter, once a press.
    void ExpectKeyboardLinks(const std::string& ready, const std::map<int, Rect>& links) {
        int status = -1;
        std::string window = RunShell(
            "xdotool search --onlyvisible --pid " + std::to_string(child_) + " | head -n 1",
            &status);
        window = window.substr(0, window.find('\n'));
        ASSERT_FALSE(window.empty()) << "the window is not found";
        RunShell("xdotool windowfocus --sync " + window, &status);
        ASSERT_EQ(status, 0);
        // The window reports the link the keyboard landed on before the
        // first Tab: a Tab pressed while the report still lags would be
        // counted from the link before it, one behind the keyboard.
        ASSERT_TRUE(WaitFor([&] { return links.count(Focused(ready)) == 1; }, kStartPolls))
            << "no shown link took the keyboard; it is on window " << Focused(ready);
        std::vector<int> expected;
        for (int link : {kSettingsLink, kActionLink}) {
            SCOPED_TRACE("link " + std::to_string(link));
            ASSERT_TRUE(TabTo(ready, links, link)) << "Tab never reached it";
            for (const char* key : {"space", "Return", "KP_Enter"}) {
                const size_t before = LinkEvents(ready).size();
                ASSERT_TRUE(gui_.Key(key));
                EXPECT_TRUE(WaitFor([&] { return LinkEvents(ready).size() > before; }, kStartPolls))
                    << key << " ran nothing";
                expected.push_back(link);
            }
        }
        // The keys' events are in before the keyboard moves on once more.
        ASSERT_TRUE(Tab(ready));
        EXPECT_EQ(LinkEvents(ready), expected)
            << "one event a press, of the link the keyboard is on";
    }

    static void ExpectLinkColours(const std::string& shot, const std::string& report,
                                  const std::vector<LinkColour>& expected) {
        const std::map<int, Rect> links = ShownLinks(report);
        for (const LinkColour& link : expected) {
            SCOPED_TRACE("link " + std::to_string(link.id));
            auto found = links.find(link.id);
            ASSERT_NE(found, links.end()) << "not shown";
            auto [colour, count] = TextColour(shot, found->second);
            EXPECT_TRUE(Near(colour, link.colour, 3))
                << "text drawn in " << colour.red << "," << colour.green << "," << colour.blue;
            EXPECT_GE(count, kTextPixels);
        }
    }

    // One display on screen: its banner drawn, the window kept as a picture.
    void TakeDisplay(const Display& display, int index, const std::string& language) {
        const std::string ready = folder_ + "/" + std::to_string(index);
        ASSERT_TRUE(WaitFor([&] { return !ReadText(ready).empty(); }, kStartPolls));
        const std::string report = ReadText(ready);
        int windowX = 0, windowY = 0, bannerX = 0, bannerY = 0;
        char unreadable[512] = "";
        char outside[512] = "";
        sscanf(report.c_str(), "%d %d %d %d %511[^\n] %511[^\n]", &windowX, &windowY, &bannerX,
               &bannerY, unreadable, outside);
        // Every link of the display whole and apart from the others.
        EXPECT_STREQ(unreadable, "-") << "links a person cannot read";
        const std::string menu = ReadText(ready + ".menu");
        EXPECT_EQ(menu.substr(0, menu.find('\n')), EnabledMenuLinksOf(display.name))
            << "the menu links enabled";
        // Every link inside its panel, and the panel inside its frame.
        EXPECT_STREQ(outside, "-") << "links outside their panel";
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
        if (checkColours_) {
            for (const DisplayColours& colours : kLinkColours) {
                if (language == "en" && std::string(colours.display) == display.name) {
                    ExpectLinkColours(shot, report, colours.links);
                }
            }
            if (std::string(display.name) == "N2") {
                ExpectHoverColour(shot, ShownLinks(report)[kBackupLink]);
                ExpectRestColourAfterBox(shot, ShownLinks(report)[kBackupLink], ready);
            }
        }
        if (checkKeys_ && std::string(display.name) == "N2") {
            ExpectKeyboardLinks(ready, ShownLinks(report));
        }
        if (keepPictures_) {
            const std::string shots = KV_SCREENSHOT_DIR;
            RunShell("convert " + ShellQuoted(shot) + " -crop 400x550+" + std::to_string(windowX) +
                     "+" + std::to_string(windowY) + " +repage " +
                     ShellQuoted(shots + "/agent-" + display.name + "-" + language + ".png"));
        }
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
            for (const char* box : {".opened", ".close", ".closed", ".events", ".focus"}) {
                unlink((folder_ + "/" + std::to_string(index) + box).c_str());
            }
        }
        pid_t child = Start(language, displays);
        ASSERT_GT(child, 0);
        child_ = child;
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

    // The pointer away from every window, so that no link shows its hover
    // colour but where a case puts it.
    static bool MovePointer(int x, int y) {
        int status = -1;
        RunShell(kv::testing::PointerMoveCommand(x, y), &status);
        return status == 0;
    }

    GuiHarness gui_;
    std::string folder_;
    // The program of the displays while it runs.
    pid_t child_ = -1;
    // Whether the displays of kLinkColours are checked for their links' colours.
    bool checkColours_ = false;
    // Whether the links of N2 are run from the keyboard.
    bool checkKeys_ = false;
    // Whether each display is kept as agent-<display>-<language>.png (the
    // cases that show the same displays again leave the pictures alone).
    bool keepPictures_ = true;
};

class AgentStateWindow : public StateWindowTest {
protected:
    AgentStateWindow() : StateWindowTest(kv::testing::GuiOptions{.tray = false}) {}
};

// The same windows with and without the window manager (the demo's console
// runs one): the window gets a frame, and its size what is left inside it.
class AgentStateWindowLinks : public StateWindowTest, public ::testing::WithParamInterface<bool> {
protected:
    AgentStateWindowLinks()
        : StateWindowTest(kv::testing::GuiOptions{.tray = false, .windowManager = GetParam()}) {
        keepPictures_ = false;
    }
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
        for (const char* name : {"C", "P", "A1", "A3", "D2", "D3", "D6", "N7", "schedule-enabled",
                                 "cancelling-protection", "A1-after-D6"}) {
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

// Backup, Settings and Options black when enabled and grey when not, About
// black, orange under the pointer and black again once it leaves, also after
// a box that the click opened took the pointer away; the detail links in their own colours
// (the sync links grey where they are shown greyed).
TEST_F(AgentStateWindow, MenuLinksAndDetailLinksDrawnInTheirColours) {
    ASSERT_TRUE(MovePointer(0, 0));
    std::vector<Display> coloured;
    for (const DisplayColours& colours : kLinkColours) {
        for (const Display& display : kDisplays) {
            if (std::string(display.name) == colours.display) {
                coloured.push_back(display);
            }
        }
    }
    checkColours_ = true;
    keepPictures_ = false;
    ShowDisplays("en", coloured);
}

// Space, Return and keypad Enter on the link the keyboard is on run its
// command, once a press, for a menu link and a detail link reached with Tab.
TEST_F(AgentStateWindow, KeyboardLinksRunOnSpaceReturnAndKeypadEnter) {
    ASSERT_TRUE(MovePointer(0, 0));
    checkKeys_ = true;
    keepPictures_ = false;
    for (const Display& display : kDisplays) {
        if (std::string(display.name) == "N2") {
            ShowDisplays("en", {display});
        }
    }
}

// Every display's links inside their panel and every panel inside its
// frame, in both languages.
TEST_P(AgentStateWindowLinks, MenuLinksOfEveryDisplayInsideTheirPanels) {
    for (const char* language : {"en", "ja_JP"}) {
        SCOPED_TRACE(language);
        ShowEveryDisplay(language);
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManager, AgentStateWindowLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Framed") : std::string("Bare");
                         });

}  // namespace
