// The agent opens its real dialogs: each one its main window's links open
// shows under its run-time class name with the agent's caption, keeps the
// agent busy while it is open and ends with its own id at its close box.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>

#include <string>

#include "driven_agent_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::WaitFor;

class AgentDrivenDialogs : public DrivenAgentTest {};

// The dialog's top-level window once it shows; an empty report when it
// never did.
WindowReport ShownDialog(const AgentDriverClient& agent, const std::string& className) {
    WindowReport shown;
    WaitFor(
        [&] {
            for (const WindowReport& window : agent.Windows()) {
                if (window.depth == 0 && window.className == className && window.shown) {
                    shown = window;
                    return true;
                }
            }
            return false;
        },
        kAgentToolPolls);
    return shown;
}

TEST_F(AgentDrivenDialogs, AgentDrivenOpensTheRealDialogs) {
    struct Case {
        const char* dialog;     // as the driver names it
        const char* className;  // the dialog's run-time class name
        const char* title;
        const char* closeBoxResult;
    };
    // The settings and options dialogs read the state database and ask the
    // service; the road tests open them on an installation.
    const Case cases[] = {
        {"BackupType", "backUp", "Korvane Agent: Select Backup Type", "10007"},
        {"ScheduleBackup", "ScheduleBackup", "Schedule Backup", "10048"},
        {"About", "about", "About Korvane Agent", "10005"},
        {"BadSectorWarning", "BadSectorWarning", "Korvane Agent: Bad Sector Warning", "10017"},
    };
    AgentDriverClient agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kAgentStartPolls)) << Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        ASSERT_TRUE(agent.Open(c.dialog));
        const WindowReport shown = ShownDialog(agent, c.className);
        ASSERT_EQ(shown.className, c.className) << Log();
        EXPECT_EQ(shown.label, c.title);
        // On the screen: the toolkit maps it a little after the agent shows it.
        EXPECT_TRUE(WaitFor([&] { return gui_.WindowShown(std::string("^") + c.title + "$"); },
                            kAgentToolPolls));
        EXPECT_EQ(agent.OpenedResult(c.dialog), "open");
        EXPECT_EQ(agent.Flags()["AgentIdle"], "0");
        // The bad-sector warning may have ended by itself meanwhile (its
        // countdown), with the same id.
        gui_.ClickCloseBox(std::string("^") + c.title + "$");
        EXPECT_TRUE(WaitFor([&] { return agent.OpenedResult(c.dialog) == c.closeBoxResult; },
                            kAgentToolPolls))
            << agent.OpenedResult(c.dialog);
        EXPECT_EQ(agent.Flags()["AgentIdle"], "1");
    }
}

}  // namespace
}  // namespace kvagent::testing
