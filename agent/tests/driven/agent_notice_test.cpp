// The agent's balloon notices, asked for through the driven build's driver
// and handled with real X input: their texts and place, the time-out, the
// hold under the pointer, the click that opens the main window.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>

#include <string>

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

}  // namespace
}  // namespace kvagent::testing
