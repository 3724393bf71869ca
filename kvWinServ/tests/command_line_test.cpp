/*
 * Checks how ParseCommandLine turns the arguments after the program name into a CommandKind and
 * its values, and what UsageText prints. Each case in the table gets a fixed program name put in
 * front, is parsed, and is compared on kind, on the number of values and on each value. The cases
 * show that switches match whatever their letter case. A switch that takes no value counts only
 * when it is the sole argument. Anything unknown or with the wrong number of values falls back to
 * kRunService.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <win32/wtext.h>

#include <vector>

namespace kvws {
namespace {

// One table row; the test loop supplies the program name, so `arguments` starts at what would be
// argv[1].
struct Case {
    std::vector<const WCHAR*> arguments;  // after the program name
    CommandKind kind;
    std::vector<std::u16string> values;
};

TEST(CommandLine, ChoosesTheFaceByTheFirstArgument) {
    // A bare word such as "restart", or an unknown switch such as "-z", gives kRunService with no
    // values, the same result as no arguments at all.
    const std::vector<Case> cases = {
        {{}, CommandKind::kRunService, {}},
        {{u"-togwinevt"}, CommandKind::kToggleWinEvt, {}},
        {{u"-TOGISCSI"}, CommandKind::kToggleIscsi, {}},
        {{u"-togAsrBcd"}, CommandKind::kToggleAsrBcd, {}},
        {{u"-c"}, CommandKind::kQueryState, {}},
        {{u"-X"}, CommandKind::kResetStateDb, {}},
        {{u"-y"}, CommandKind::kRemoveDiskMaps, {}},
        {{u"-i"}, CommandKind::kInstall, {}},
        {{u"-u"}, CommandKind::kUninstall, {}},
        {{u"-k"}, CommandKind::kStopService, {}},
        // A switch without a value counts only alone.
        {{u"-c", u"x"}, CommandKind::kRunService, {}},
        {{u"-i", u"-u"}, CommandKind::kRunService, {}},
        // -r passes none, one or all the rest.
        {{u"-r"}, CommandKind::kStartService, {}},
        {{u"-r", u"restart"}, CommandKind::kStartService, {u"restart"}},
        {{u"-R", u"restart", u"nomain"}, CommandKind::kStartService, {u"restart", u"nomain"}},
        // -forcesrvip and -s take exactly one value.
        {{u"-forcesrvip", u"10.2.3.4"}, CommandKind::kForceServerIp, {u"10.2.3.4"}},
        {{u"-ForceSrvIp"}, CommandKind::kRunService, {}},
        {{u"-forcesrvip", u"a", u"b"}, CommandKind::kRunService, {}},
        {{u"-s", u"bstat"}, CommandKind::kSendCommand, {u"bstat"}},
        {{u"-S", u"other"}, CommandKind::kSendCommand, {u"other"}},
        {{u"-s"}, CommandKind::kRunService, {}},
        {{u"-s", u"bstat", u"bprot"}, CommandKind::kRunService, {}},
        {{u"restart"}, CommandKind::kRunService, {}},
        {{u"-z"}, CommandKind::kRunService, {}},
    };
    for (const Case& c : cases) {
        // The program name fills argv[0], so the parser sees the arguments from index 1 on, as a
        // process would receive them.
        std::vector<const WCHAR*> argv = {u"kvWinServ.exe"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Command command = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        // Labels each failure with the first argument, or "(none)" for the empty row, since many
        // rows share a kind.
        std::string shown = argv.size() > 1 ? kv::ToUtf8(argv[1]) : "(none)";
        EXPECT_EQ(command.kind, c.kind) << shown;
        // ASSERT rather than EXPECT ends the test on a count mismatch before the loop below
        // indexes command.values past its end.
        ASSERT_EQ(command.values.size(), c.values.size()) << shown;
        for (size_t i = 0; i < c.values.size(); ++i) {
            // Each value is turned into a u16string so its text is compared, not the pointer it
            // was returned as.
            EXPECT_EQ(std::u16string(command.values[i]), c.values[i]) << shown;
        }
    }
}

// The given path is inserted unchanged into every usage line, and the text opens with a newline
// and ends with a blank line.
TEST(CommandLine, UsageNamesTheProgramAsItWasStarted) {
    EXPECT_EQ(UsageText("C:\\Korvane\\kvWinServ.exe"),
              "\nAre you trying to run this Service as a Console App?\n"
              "  Service Control: C:\\Korvane\\kvWinServ.exe [-i] [-u] [-r <restart|nomain>] "
              "[-k]\n"
              "  Installer Admin: C:\\Korvane\\kvWinServ.exe [-c] [-x] [-y]\n"
              "  Toggle WinEvent: C:\\Korvane\\kvWinServ.exe -togwinevt\n"
              "  Toggle iSCSI: C:\\Korvane\\kvWinServ.exe -togiscsi\n"
              "  Toggle ASR BCD: C:\\Korvane\\kvWinServ.exe -togasrbcd\n"
              "  Force Server IP: C:\\Korvane\\kvWinServ.exe -forcesrvip <new-ip>\n"
              "  Send Command: C:\\Korvane\\kvWinServ.exe -s <bstat|bprot|bcan|ccan>\n\n");
}

}  // namespace
}  // namespace kvws
