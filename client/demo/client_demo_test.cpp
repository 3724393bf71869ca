// The demo program run once as a person runs it: it tells the whole story and
// ends well, and its summary says what the server holds, each step's verdict,
// the screenshots it kept and where they and the logs are.
#include <gtest/gtest.h>
#include <kvtest/shell_command.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The summary: the lines after "=== Summary ===".
std::vector<std::string> SummaryLines(const std::string& output) {
    std::vector<std::string> lines;
    const size_t at = output.rfind("=== Summary ===\n");
    if (at == std::string::npos) {
        return lines;
    }
    std::istringstream text(output.substr(at));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(ClientDemo, TellsTheWholeStoryEndsWellAndSummarisesIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the demo's machine, services and user account need root";
    }
    int status = -1;
    const std::string output =
        kv::testing::RunShell(std::string(KV_CLIENT_DEMO_PATH) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    const std::vector<std::string> summary = SummaryLines(output);
    ASSERT_FALSE(summary.empty()) << output;
    const std::vector<std::string> expected = {
        "Server image: holds all ",
        "Step 0: ok ",
        "Step 1: ok ",
        "Step 2: ok ",
        "Step 3: ok ",
        "Step 4: ok ",
        "Step 5: ok ",
        "Step 6: ok ",
        "Step 7: ok ",
        "Step 8: ok ",
        "Screenshots: ",
        "Logs: ",
        "Result: the story ran to its end",
    };
    for (const std::string& start : expected) {
        EXPECT_TRUE(HasLineStarting(summary, start)) << start << "\n" << output;
    }
    // Every picture the story keeps, in the order taken (the READMEs show
    // them by these names).
    const std::string pictures =
        ": client-1.png client-2-settings.png client-2.png client-3-schedule.png client-3.png "
        "client-4.png client-5.png client-6-last-backup.png client-6-progress.png client-6.png "
        "client-7-options.png client-7.png client-8-exit.png client-8.png";
    bool listed = false;
    for (const std::string& line : summary) {
        listed =
            listed || (line.rfind("Screenshots: ", 0) == 0 && line.size() > pictures.size() &&
                       line.compare(line.size() - pictures.size(), pictures.size(), pictures) == 0);
    }
    EXPECT_TRUE(listed) << output;
    // Progress while a backup streamed, and a listing of the server's image.
    EXPECT_NE(output.find("the service reports 100% done: every block is sent"), std::string::npos)
        << output;
    EXPECT_NE(output.find("--- the server's image "), std::string::npos) << output;
    // The protection backup's picture taken while its percent moved: the
    // service's row and the window between 0 and 100.
    EXPECT_TRUE(std::regex_search(output, std::regex("the service reports [1-9][0-9]?% done\n")))
        << output;
    EXPECT_TRUE(
        std::regex_search(output, std::regex("the window shows the backup [1-9][0-9]?% done")))
        << output;
}

}  // namespace
