// The agent's balloon notices, asked for through the driven build's driver
// and handled with real X input: their texts and place, the time-out, the
// hold under the pointer, the click that opens the main window.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/shell_command.h>

#include <string>
#include <vector>

#include "driven_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
// trayer's bar at the top of the screen.
constexpr int kTrayBarHeight = 32;

class AgentNotice : public DrivenAgentTest {
protected:
    AgentDriverClient StartWithTray() {
        AgentDriverClient agent = StartAgent();
        EXPECT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentToolPolls)) << Log();
        EXPECT_TRUE(agent.Ping());
        return agent;
    }

    // The notices on screen, once there are as many as expected.
    static std::vector<NoticeReport> WaitForNotices(const AgentDriverClient& agent, size_t count) {
        std::vector<NoticeReport> notices;
        WaitFor(
            [&] {
                notices = agent.Notices();
                size_t shown = 0;
                for (const NoticeReport& notice : notices) {
                    shown += notice.shown ? 1 : 0;
                }
                return shown == count && notices.size() == count;
            },
            kAgentToolPolls);
        return notices;
    }

    // Waits until the machine clock has passed the moment.
    static void WaitUntilMachineMs(unsigned long long moment) {
        WaitFor([&] { return MachineMs() >= moment; }, kAgentStartPolls);
    }

    static std::string Flag(const AgentDriverClient& agent, const std::string& name) {
        return agent.Flags()[name];
    }

    static int CentreX(const NoticeReport& notice) { return notice.x + notice.width / 2; }
    static int CentreY(const NoticeReport& notice) { return notice.y + notice.height / 2; }
};

// The texts of a notice: the bold title, then the message one line below;
// only the "=" that joins title and message splits them. The notice sits
// 20 px from the right and 5 px above the bottom of the work area; it goes
// by itself once 10 s have passed on the machine clock, and is destroyed.
TEST_F(AgentNotice, AgentNoticeTextsPlaceAndTimeOut) {
    AgentDriverClient agent = StartWithTray();
    const struct {
        int iconCode;
        std::string title;
        std::string message;
        std::string shownTitle;
        std::string shownMessage;
        bool picture;
    } kCases[] = {
        {1003, "Korvane Agent: Alert", "Backup failed.\nClick here.", "Korvane Agent: Alert",
         "\nBackup failed.\nClick here.", true},
        {1000, "Korvane Agent", "a=b", "Korvane Agent", "\na=b", true},
        {0, "", "Only a message", "", "\nOnly a message", false},
        {0x900, "Title alone", "", "Title alone", "\n", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title + " / " + c.message);
        unsigned long long asked = MachineMs();
        ASSERT_TRUE(agent.Notify(c.iconCode, 10, c.title, c.message));
        std::vector<NoticeReport> notices = WaitForNotices(agent, 1);
        ASSERT_EQ(notices.size(), 1u);
        const NoticeReport& notice = notices[0];
        EXPECT_EQ(notice.title, c.shownTitle);
        EXPECT_EQ(notice.message, c.shownMessage);
        EXPECT_EQ(notice.picture, c.picture);
        EXPECT_EQ(notice.x + notice.width, kScreenWidth - 20);
        EXPECT_EQ(notice.y + notice.height, kScreenHeight - 5);
        EXPECT_EQ(Flag(agent, "BalloonVisible"), "1");
        EXPECT_EQ(Flag(agent, "BalloonTimer"), "1") << "the two-hourly repetition runs";
        if (c.iconCode == 1003) {
            Shot("agent-notice.png");
        }
        ASSERT_TRUE(WaitFor([&] { return agent.Notices().empty(); }, kAgentStartPolls));
        EXPECT_GE(MachineMs() - asked, 10000u) << "gone before its time";
        EXPECT_EQ(Flag(agent, "BalloonVisible"), "0");
    }
    EXPECT_NE(Log().find(" - AGENT: NOTIFY_MSGBOX_START\r\n"), std::string::npos) << Log();
}

// The pointer on the notice holds it; 5 s after the pointer left it goes.
TEST_F(AgentNotice, AgentNoticeHeldUnderPointer) {
    AgentDriverClient agent = StartWithTray();
    ASSERT_TRUE(PointerTo(10, kScreenHeight / 2));
    // A long time-out: the pointer reaches the notice in time on a loaded machine.
    ASSERT_TRUE(agent.Notify(1000, 30, "Korvane Agent", "Backup finished."));
    std::vector<NoticeReport> notices = WaitForNotices(agent, 1);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_TRUE(notices[0].hideTimer);
    ASSERT_TRUE(PointerTo(CentreX(notices[0]), CentreY(notices[0])));
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<NoticeReport> now = agent.Notices();
            return now.size() == 1 && !now[0].hideTimer;
        },
        kAgentToolPolls))
        << "the pointer stops the time-out";
    // Held past its own time-out.
    WaitUntilMachineMs(MachineMs() + 32000);
    notices = agent.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].shown);

    unsigned long long left = MachineMs();
    ASSERT_TRUE(PointerTo(10, kScreenHeight / 2));
    ASSERT_TRUE(WaitFor([&] { return agent.Notices().empty(); }, kAgentStartPolls));
    EXPECT_GE(MachineMs() - left, 5000u);
    EXPECT_EQ(Flag(agent, "BalloonVisible"), "0");
    EXPECT_EQ(Flag(agent, "BalloonTimer"), "1") << "leaving is not a click";
}

// A click on the notice shows the main window, stops the two-hourly
// repetition and closes the notice.
TEST_F(AgentNotice, AgentNoticeClickOpensWindow) {
    AgentDriverClient agent = StartWithTray();
    ASSERT_TRUE(agent.Notify(1001, 60, "Korvane Agent: System not Protected", "No backup yet."));
    std::vector<NoticeReport> notices = WaitForNotices(agent, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(gui_.WindowShown("^Korvane Agent$"));
    ASSERT_EQ(Flag(agent, "BalloonTimer"), "1");
    ASSERT_TRUE(ClickAt(CentreX(notices[0]), CentreY(notices[0])));
    EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown("^Korvane Agent$"); }, kAgentToolPolls));
    EXPECT_TRUE(WaitFor([&] { return agent.Notices().empty(); }, kAgentToolPolls));
    EXPECT_EQ(Flag(agent, "BalloonTimer"), "0");
    EXPECT_EQ(Flag(agent, "BalloonVisible"), "0");
    std::string log = Log();
    size_t started = log.find(" - AGENT: NOTIFY_MSGBOX_START\r\n");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find(" - AGENT: NOTIFY_MSGBOX_STOP\r\n", started), std::string::npos) << log;
}

// With the taskbar at the top the notice sits 5 px below the work area's top.
// A notice without a time-out stays until it is clicked, also after its
// request is gone.
class AgentNoticeTopTaskbar : public AgentNotice {
protected:
    void SetUp() override {
        AgentNotice::SetUp();
        ASSERT_TRUE(
            gui_.SetWorkArea(0, kTrayBarHeight, kScreenWidth, kScreenHeight - kTrayBarHeight));
    }
};

TEST_F(AgentNoticeTopTaskbar, AgentNoticeBelowTopTaskbarStaysWithoutTimeout) {
    AgentDriverClient agent = StartWithTray();
    unsigned long long asked = MachineMs();
    ASSERT_TRUE(agent.Notify(1007, 0, "Korvane Agent", "Backup scheduled."));
    std::vector<NoticeReport> notices = WaitForNotices(agent, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].y, kTrayBarHeight + 5);
    EXPECT_EQ(notices[0].x + notices[0].width, kScreenWidth - 20);
    EXPECT_FALSE(notices[0].hideTimer);
    Shot("agent-notice-top.png");
    // Well past the usual 10 s it is still there.
    WaitUntilMachineMs(asked + 15000);
    notices = agent.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].shown);
    EXPECT_EQ(Flag(agent, "BalloonVisible"), "1");
    ASSERT_TRUE(ClickAt(CentreX(notices[0]), CentreY(notices[0])));
    EXPECT_TRUE(WaitFor([&] { return agent.Notices().empty(); }, kAgentToolPolls));
    EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown("^Korvane Agent$"); }, kAgentToolPolls));
}

// A notice above the windows and a tooltip on the screen, on the tests'
// console and on the demo's desktop with its window manager: a notice shown
// where the main window stands is drawn above it, and stays so when the
// main window is brought up again; the tray icon's tooltip at the screen's
// edge stays wholly on the screen when its text grows while it shows.
class AgentNoticeAbove : public DrivenAgentTest, public ::testing::WithParamInterface<bool> {
protected:
    AgentNoticeAbove() : DrivenAgentTest(kv::testing::GuiOptions{.windowManager = GetParam()}) {}

    // The shown top-level window of the name or title and its children
    // (empty when there is none).
    static std::vector<WindowReport> TopLevel(const AgentDriverClient& agent,
                                              const std::string& nameOrTitle) {
        std::vector<WindowReport> found;
        for (const WindowReport& window : agent.Windows()) {
            if (window.depth == 0) {
                if (!found.empty()) {
                    break;
                }
                if (window.shown && (window.name == nameOrTitle || window.label == nameOrTitle)) {
                    found.push_back(window);
                }
            } else if (!found.empty()) {
                found.push_back(window);
            }
        }
        return found;
    }

    // The icon file drawn on the notice's colour, as the notice shows it.
    std::string IconAsShown(const std::string& icon) const {
        const std::string drawn = data_ + "/icon-shown.png";
        kv::testing::RunShell("convert " + kv::testing::ShellQuoted(icon) +
                              " -background 'rgb(255,183,29)' -flatten " +
                              kv::testing::ShellQuoted(drawn));
        return drawn;
    }

    // The pixels of the screenshot's part that differ from the picture;
    // -1 when they could not be compared.
    static int PixelsUnlike(const std::string& shot, const WindowReport& part,
                            const std::string& picture) {
        // compare prints the count of differing pixels on its error output.
        const std::string differing = kv::testing::RunShell(
            "convert " + kv::testing::ShellQuoted(shot) + " -crop " + std::to_string(part.width) +
            "x" + std::to_string(part.height) + "+" + std::to_string(part.x) + "+" +
            std::to_string(part.y) + " +repage png:- | compare -metric AE -fuzz 4% - " +
            kv::testing::ShellQuoted(picture) + " null: 2>&1");
        return differing.empty() ? -1 : atoi(differing.c_str());
    }

    // The pointer brought to rest on the tray icon, from away from it (the
    // tooltip of a click on it gone first), until its tooltip shows: the
    // icon drawn anew as the pointer enters takes the rest away, and the
    // person points again. The tooltips then shown.
    bool PointAtTrayIconUntilTooltip(std::vector<kv::testing::ScreenRect>* tooltips) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!PointerTo(10, kScreenHeight / 2) ||
                !WaitFor([&] { return gui_.ShownTooltips().empty(); }, kAgentToolPolls) ||
                !PointerTo(1000, 10) || !PointerTo(1012, 16)) {
                return false;
            }
            if (WaitFor(
                    [&] {
                        *tooltips = gui_.ShownTooltips();
                        return tooltips->size() == 1;
                    },
                    kAgentToolPolls / 10)) {
                return true;
            }
        }
        return false;
    }

    // The pixels of the notice's colour inside a rectangle of the screenshot;
    // -1 when they could not be counted.
    static int NoticeColouredPixels(const std::string& shot, const kv::testing::ScreenRect& part) {
        int status = -1;
        const std::string count = kv::testing::RunShell(
            "convert " + kv::testing::ShellQuoted(shot) + " -crop " + std::to_string(part.width) +
                "x" + std::to_string(part.height) + "+" + std::to_string(part.x) + "+" +
                std::to_string(part.y) +
                " +repage -fuzz 4% -fill black +opaque 'rgb(255,183,29)' -fill white -opaque"
                " 'rgb(255,183,29)' -format '%[fx:round(w*h*mean)]' info:",
            &status);
        return status == 0 && !count.empty() ? atoi(count.c_str()) : -1;
    }

    static bool OnScreen(const kv::testing::ScreenRect& rect) {
        return rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= kScreenWidth &&
               rect.y + rect.height <= kScreenHeight;
    }
};

TEST_P(AgentNoticeAbove, NoticeAboveTheWindowsTooltipOnTheScreen) {
    AgentDriverClient agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentToolPolls)) << Log();
    // The tray icon's state, whose tooltip is looked at last.
    ASSERT_TRUE(agent.SetTrayIcon(2, "Korvane Agent\nSystem Protected"));
    // The main window, moved to the screen's bottom right corner, where the
    // notice shows.
    ASSERT_TRUE(ClickAt(1012, 16));
    std::string main;
    ASSERT_TRUE(WaitFor(
        [&] {
            main = gui_.FindWindow("^Korvane Agent$");
            return !main.empty() && !TopLevel(agent, "Korvane Agent").empty();
        },
        kAgentToolPolls));
    const WindowReport mainShown = TopLevel(agent, "Korvane Agent")[0];
    int status = -1;
    kv::testing::RunOnDisplay("xdotool windowmove --sync " + main + " " +
                                  std::to_string(kScreenWidth - mainShown.width) + " " +
                                  std::to_string(kScreenHeight - mainShown.height),
                              &status);
    ASSERT_EQ(status, 0);

    ASSERT_TRUE(agent.Notify(1003, 60, "Korvane Agent: Alert", "Backup failed."));
    std::vector<WindowReport> notice;
    ASSERT_TRUE(WaitFor(
        [&] {
            notice = TopLevel(agent, "frame");
            return notice.size() > 1 && gui_.WindowShown("^Notice$");
        },
        kAgentToolPolls));
    const kv::testing::ScreenRect noticeRect{notice[0].x, notice[0].y, notice[0].width,
                                             notice[0].height};
    EXPECT_TRUE(OnScreen(noticeRect));
    WindowReport picture;
    for (const WindowReport& child : notice) {
        if (child.name == "staticBitmap") {
            picture = child;
        }
    }
    ASSERT_GT(picture.width, 0) << "the notice has no picture";
    const std::string shot = data_ + "/above.png";
    const std::string icon = IconAsShown(data_ + "/resource/systray_alert.ico");
    int unlike = -1;
    // Drawn above the main window, and again once the main window is brought
    // up (a click on the tray icon, which also ends the notice's repetition).
    for (const char* moment : {"shown", "main window brought up"}) {
        SCOPED_TRACE(moment);
        if (std::string(moment) != "shown") {
            ASSERT_TRUE(ClickAt(1012, 16));
            ASSERT_TRUE(
                WaitFor([&] { return agent.Flags()["BalloonTimer"] == "0"; }, kAgentToolPolls));
        }
        EXPECT_TRUE(WaitFor(
            [&] {
                unlike = gui_.Screenshot(shot) ? PixelsUnlike(shot, picture, icon) : -1;
                return unlike >= 0 && unlike <= picture.width * picture.height / 10 &&
                       gui_.ShowsAbove(gui_.FindWindow("^Notice$"), main);
            },
            kAgentToolPolls / 10))
            << unlike << " of the picture's pixels are not the icon's";
    }

    // The tray's tooltip, under the pointer come to rest on the icon; then
    // its text grows while it shows.
    std::vector<kv::testing::ScreenRect> tooltips;
    ASSERT_TRUE(PointAtTrayIconUntilTooltip(&tooltips));
    const kv::testing::ScreenRect first = tooltips[0];
    EXPECT_TRUE(OnScreen(first)) << first.x << " " << first.y << " " << first.width << " "
                                 << first.height;
    ASSERT_TRUE(agent.SetTrayIcon(3, "Korvane Agent\nSynchronizing Data Paused"));
    kv::testing::ScreenRect grown;
    EXPECT_TRUE(WaitFor(
        [&] {
            tooltips = gui_.ShownTooltips();
            grown = tooltips.size() == 1 ? tooltips[0] : kv::testing::ScreenRect{};
            return grown.width > first.width && OnScreen(grown);
        },
        kAgentToolPolls / 10))
        << "the grown tooltip at " << grown.x << " " << grown.y << " " << grown.width << " "
        << grown.height;
}

// A notice shown while a modal dialog of the agent is open goes below the
// dialog: Save Diagnostics File's dialog, fitted to the work area, keeps its
// Save and Cancel buttons at the screen's bottom right, where the notice
// shows. The buttons stay drawn, and Cancel takes the person's click while
// the notice is there; the notice is left as it was.
TEST_P(AgentNoticeAbove, NoticeBelowTheOpenModalDialog) {
    AgentDriverClient agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentToolPolls)) << Log();
    ASSERT_TRUE(agent.Ping());
    // Save Diagnostics File: the tray menu's item above Exit. The menu holds
    // the keyboard once it is drawn.
    ASSERT_TRUE(ClickAt(1012, 16, 3));
    const std::string menuShot = data_ + "/menu.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            int status = -1;
            gui_.Screenshot(menuShot);
            const std::string colours =
                kv::testing::RunShell("convert " + kv::testing::ShellQuoted(menuShot) +
                                          " -crop 160x90+860+20 -format %k info:",
                                      &status);
            return status == 0 && atoi(colours.c_str()) > 2;
        },
        kAgentToolPolls / 10));
    ASSERT_TRUE(gui_.Key("Up"));
    ASSERT_TRUE(gui_.Key("Up"));
    ASSERT_TRUE(gui_.Key("Return"));
    std::string dialog;
    ASSERT_TRUE(WaitFor(
        [&] {
            dialog = gui_.FindWindow("^Save As$");
            return !dialog.empty();
        },
        kAgentToolPolls))
        << Log();
    // The start-up's alert box (no service answers on this machine) would
    // come above the dialog: answered unseen if it comes.
    ASSERT_TRUE(agent.AnswerNext("ok"));
    kv::testing::ScreenRect shown;
    // Steady: the dialog is fitted to the work area once it shows.
    kv::testing::ScreenRect before{-1, -1, -1, -1};
    ASSERT_TRUE(WaitFor(
        [&] {
            const bool found =
                gui_.ShownRectangle("^Save As$", &shown.x, &shown.y, &shown.width, &shown.height);
            const bool steady = found && shown.x == before.x && shown.y == before.y &&
                                shown.width == before.width && shown.height == before.height;
            before = shown;
            return steady;
        },
        kAgentToolPolls));

    // Without a time-out: the notice stays until it is clicked.
    ASSERT_TRUE(agent.Notify(1003, 0, "Korvane Agent: Alert", "Backup failed."));
    // The shown notice (the start-up's own may have taken its place).
    const auto shownNotice = [&agent](NoticeReport* found) {
        for (const NoticeReport& notice : agent.Notices()) {
            if (notice.shown) {
                *found = notice;
                return true;
            }
        }
        return false;
    };
    NoticeReport shownReport;
    ASSERT_TRUE(WaitFor([&] { return shownNotice(&shownReport) && gui_.WindowShown("^Notice$"); },
                        kAgentToolPolls));
    const std::string notice = gui_.FindWindow("^Notice$");
    // The buttons' row: the dialog's bottom, where the notice stands.
    const kv::testing::ScreenRect buttons{shownReport.x, shown.y + shown.height - 50,
                                          shownReport.width, 50};
    const std::string shot = data_ + "/below.png";
    int covered = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            covered = gui_.Screenshot(shot) ? NoticeColouredPixels(shot, buttons) : -1;
            return covered == 0 && gui_.ShowsAbove(dialog, notice);
        },
        kAgentToolPolls / 10))
        << covered << " pixels of the dialog's buttons in the notice's colour; the dialog at "
        << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;

    // Cancel, at the dialog's bottom right (Save to its right), clicked.
    ASSERT_TRUE(ClickAt(shown.x + shown.width - 140, shown.y + shown.height - 26));
    // The click ends the dialog, or (taken by the notice) the notice.
    ASSERT_TRUE(
        WaitFor([&] { return !gui_.WindowShown("^Save As$") || !shownNotice(&shownReport); },
                kAgentToolPolls));
    EXPECT_FALSE(gui_.WindowShown("^Save As$")) << "the click did not reach Cancel";
    EXPECT_TRUE(shownNotice(&shownReport)) << "the click reached the notice";
    EXPECT_EQ(agent.Flags()["BalloonTimer"], "1") << "the click reached the notice";
    EXPECT_TRUE(WaitFor([&] { return agent.Flags()["AgentIdle"] == "1"; }, kAgentToolPolls));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, AgentNoticeAbove, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Framed") : std::string("Bare");
                         });

}  // namespace
}  // namespace kvagent::testing
