// Step 4 of the story: the user logs off with a backup scheduled. The agent
// holds the log-off and shows its shutdown dialog for the schedule; the user
// asks for the machine to shut down after the backup and logs off.
#include <algorithm>
#include <string>
#include <vector>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// "Shut down after backup completed": its label, a row below the Log off
// link, from the link's left edge.
constexpr int kTickFromLink[] = {60, 29};

}  // namespace

void ClientStory::LogOffThroughShutdownDialog(const std::function<void()>& shotOfDialog) {
    const pid_t runner = RunnerPortListener();
    ASSERT_NE(runner, 0) << "no runner before the log-off";
    std::vector<std::string> before;
    for (const ScreenWindow& window : ShownWindows(kMainWindow)) {
        before.push_back(window.id);
    }
    const size_t vetoesBefore = LifecycleRecords("vetoed").size();
    int status = -1;
    const std::string output = WinsimAs("logoff", "User", &status);
    ASSERT_EQ(status, 3) << "winsim logoff: the agent should hold the log-off\n" << output;
    ASSERT_EQ(LifecycleRecords("vetoed").size(), vetoesBefore + 1);
    Tell("winsim logoff: the agent holds the log-off (" + output.substr(0, output.find('\n')) +
         ")");

    // Its dialog has the main window's caption: the window that was not
    // there before.
    ScreenWindow dialog;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const ScreenWindow& window : ShownWindows(kMainWindow)) {
                if (std::find(before.begin(), before.end(), window.id) == before.end()) {
                    dialog = window;
                    return true;
                }
            }
            return false;
        },
        2400))
        << "no shutdown dialog\n"
        << AgentLog();
    ScreenBox link;
    ASSERT_TRUE(WaitFor([&] { return BlueDrawnIn(dialog, &link); }, 2400))
        << "the dialog shows no Log off link\n"
        << AgentLog();
    // The schedule case shows the Log off row alone: one link, one line high.
    EXPECT_LT(link.height, 30) << "more than the Log off row";
    Tell("the shutdown dialog tells of the schedule and offers Log off");
    ASSERT_TRUE(console_.Click(link.left + kTickFromLink[0], link.CentreY() + kTickFromLink[1]));
    Tell("ticked \"Shut down after backup completed\"");
    // Shown ticked before it goes.
    MovePointerAway();
    WaitFor([] { return false; }, 100);
    shotOfDialog();
    ASSERT_TRUE(console_.Click(link.CentreX(), link.CentreY()));
    Tell("Log off clicked");

    ASSERT_TRUE(WaitFor([&] { return !UserLoggedOn(); }, kPolls)) << "the session did not end\n"
                                                                  << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return ProcessesOf("KorvaneAgent.exe").empty(); }, kPolls))
        << "the agent outlived the log-off\n"
        << AgentLog();
    EXPECT_EQ(StoredPrivate(KVW_BSI_SHUTDOWN), "Y") << AgentLog();
    EXPECT_EQ(RunnerPortListener(), runner) << "the runner did not stay";
    // The machine records the log-off once the session's programs ended.
    EXPECT_TRUE(WaitFor([&] { return LifecycleRecords("logged-off").size() == 1; }, kPolls))
        << ReadText(machine_.Root() + "/lifecycle.log");
    Tell(
        "the session ended with the agent; the shut-down wish is stored for the service, the "
        "same runner still listens");
}

}  // namespace kvclient::demo
