// The end of the day: Exit from the agent's tray menu (its question answered
// Yes), then the machine shut down with the user still logged on; no program
// of the client is left running.
#include <string>

#include "story_stage.h"

namespace kvclient::demo {
namespace {

constexpr const char* kQuestion = "^Korvane Agent: Question$";

}  // namespace

void StoryStage::ExitAndShutDown() {
    // The menu holds the keyboard: Up reaches its last item, Exit. A menu
    // that did not open leaves no question: the tray is asked again.
    ScreenWindow question;
    bool asked = false;
    for (int attempt = 0; attempt < 3 && !asked; ++attempt) {
        ASSERT_TRUE(OpenTrayMenu()) << "the tray menu did not open";
        ASSERT_TRUE(console_.Key("Up"));
        ASSERT_TRUE(console_.Key("Return"));
        asked = WaitForWindow(kQuestion, &question);
    }
    ASSERT_TRUE(asked) << "Exit asked nothing\n" << AgentLog();
    Tell("Exit from the tray menu: the agent asks whether to exit; Yes");
    MovePointerAway();
    KeepScreen("client-8-exit.png", "Exit's question");
    ASSERT_TRUE(console_.PressButton(kQuestion, 'y'));
    ASSERT_TRUE(WaitFor([&] { return ProcessesOf("KorvaneAgent.exe").empty(); }, kPolls))
        << "the agent still runs\n"
        << AgentLog();
    EXPECT_GT(AgentLogged("AGENT: KVAGENT_EXIT"), 0) << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return console_.TrayIconCount() == 0; }, kPolls / 10));
    const UINT32 protection = ReadStateRows().cib.state;
    EXPECT_TRUE(protection == ZQSDB_STATECIB_ACT || protection == ZQSDB_STATECIB_INPROG)
        << "protection ended with the agent: " << protection;
    Tell("the agent ended, its icon left the tray; protection goes on in the service");
    KeepScreen("client-8.png",
               "the console once the agent ended: no window, no icon in the tray (black but "
               "for the tray's empty panel, top right)");

    std::string output;
    ASSERT_EQ(Winsim("shutdown", &output), 0) << output;
    ASSERT_TRUE(WaitFor([&] { return ClientPrograms().empty(); }, kPolls))
        << ClientPrograms().size() << " programs of the client left";
    Tell("the machine is down: no program of the client is left running");
}

}  // namespace kvclient::demo
