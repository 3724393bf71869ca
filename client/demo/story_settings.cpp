// Step 2 of the story: the agent configured through its settings dialog, as
// a new user does it, and the backup-type dialog that follows cancelled.
#include <filesystem>
#include <string>

#include "client_story.h"

namespace kvclient::demo {
namespace {

// Places in the agent's windows (English layout).
constexpr int kMainSettingsLink[] = {143, 76};
constexpr int kServerField[] = {230, 123};
constexpr int kNameField[] = {230, 170};
constexpr int kPasswordField[] = {230, 217};
constexpr int kDisk0Box[] = {370, 89};
constexpr int kApplyButton[] = {-148, -23};
// Where a field's first characters are drawn (its row from the field's place),
// left of the pointer that clicked it.
constexpr ScreenBox kFieldText = {168, -7, 50, 14};
constexpr int kBackupTypeCancel[] = {-48, -23};
// The main window's agent name and server address: "Not Configured" twice
// until the settings are stored.
constexpr ScreenBox kMainNames = {155, 115, 230, 45};

}  // namespace

void ClientStory::ConfigureThroughSettings() {
    // The agent's first main state: not configured, which the tray shows as
    // not protected.
    ASSERT_TRUE(WaitFor([&] { return AgentLogged("AGENT: AGENT_NOT_CONFIGURED") == 1; }, kPolls))
        << AgentLog();
    ASSERT_TRUE(WaitFor([&] { return TrayIconShown() == "systray_inactive"; }, 400))
        << "the tray shows " << TrayIconShown();
    Tell(
        "the agent is not configured: its window says so, the tray shows \"System not "
        "Protected\"");
    ScreenWindow main;
    if (ShownWindows(kMainWindow).empty()) {
        ASSERT_TRUE(OpenAgentWindow()) << AgentLog();
    }
    ASSERT_TRUE(WaitForWindow(kMainWindow, &main));
    const std::string namesBefore = ScreenPart(main, kMainNames);
    const std::string title = "^Korvane Agent: Settings$";
    ScreenWindow settings;
    ASSERT_TRUE(ClickToOpen(main, kMainSettingsLink[0], kMainSettingsLink[1], title, &settings))
        << "no settings dialog\n"
        << AgentLog();
    Tell("Settings opened from the main window");
    const std::string typed[] = {testbed_.address(), kvws::kClient, kAgentPassword};
    const int* fields[] = {kServerField, kNameField, kPasswordField};
    // A click just after the dialog shows can be lost on a busy computer: a
    // field is typed into again while it shows no text, the box clicked
    // again while it shows no tick.
    for (size_t i = 0; i < std::size(typed); ++i) {
        const ScreenBox text = {kFieldText.left, fields[i][1] + kFieldText.top, kFieldText.width,
                                kFieldText.height};
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            ASSERT_TRUE(ClickIn(settings, fields[i][0], fields[i][1]));
            ASSERT_TRUE(console_.Type(typed[i]));
            shown = WaitFor([&] { return DarkPixelsIn(settings, text) > 30; }, 20);
        }
        ASSERT_TRUE(shown) << "the field at " << fields[i][1] << " shows no text";
    }
    const ScreenBox tick = {kDisk0Box[0] - 5, kDisk0Box[1] - 5, 10, 10};
    bool ticked = false;
    for (int attempt = 0; attempt < 3 && !ticked; ++attempt) {
        ASSERT_TRUE(ClickIn(settings, kDisk0Box[0], kDisk0Box[1]));
        // The pointer off the box, which it would darken.
        MovePointerAway();
        ticked = WaitFor([&] { return DarkPixelsIn(settings, tick) > 6; }, 20);
    }
    ASSERT_TRUE(ticked) << "disk 0 shows no tick";
    Tell("typed the server " + testbed_.address() + ", the agent " + kvws::kClient +
         " and its password; disk 0 ticked");
    KeepScreen("client-2-settings.png", "the settings dialog filled in, before Apply");

    std::filesystem::remove(DataFolder() + "/dsk.toc");
    ASSERT_TRUE(ClickIn(settings, kApplyButton[0], kApplyButton[1]));
    Tell("Apply: the agent logs in at the server");
    ASSERT_TRUE(WaitUntilGone(title)) << "the settings dialog stays\n" << AgentLog();

    // Saved settings lead on to the kinds of backup: not now.
    ScreenWindow choose;
    ASSERT_TRUE(WaitForWindow(kBackupTypeWindow, &choose)) << "no backup-type dialog after Apply\n"
                                                           << AgentLog();
    ASSERT_TRUE(ClickIn(choose, kBackupTypeCancel[0], kBackupTypeCancel[1]));
    ASSERT_TRUE(WaitUntilGone(kBackupTypeWindow)) << AgentLog();
    Tell("the backup-type dialog that follows: Cancel");

    const DbConfigRow config = StoredConfig();
    EXPECT_EQ(Narrow(config.server), testbed_.address()) << AgentLog();
    EXPECT_EQ(Narrow(config.client), kvws::kClient) << AgentLog();
    EXPECT_EQ(Narrow(config.disk), "1") << AgentLog();
    EXPECT_EQ(Narrow(config.cid), kvws::kClientId) << AgentLog();
    EXPECT_TRUE(std::filesystem::exists(DataFolder() + "/dsk.toc")) << AgentLog();
    // The window's labels read again from the stored settings.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string log = AgentLog();
            const size_t written = log.find(" - AGENT: SETTING_WRITE_KVAGENT_DB\r\n");
            return written != std::string::npos &&
                   log.find(" - AGENT: GET_CLIENTNAME_KORVANE_IP\r\n", written) !=
                       std::string::npos;
        },
        kPolls))
        << AgentLog();
    EXPECT_TRUE(WaitFor([&] { return ScreenPart(main, kMainNames) != namesBefore; }, 400))
        << "the main window still shows the agent not configured";
    Tell("stored: the config row (server, agent " + Narrow(config.client) + ", id " +
         Narrow(config.cid) +
         ", disk 1) and dsk.toc; the main window shows the agent's name and "
         "the server, and \"Create Backup\"");
    MovePointerAway();
}

}  // namespace kvclient::demo
