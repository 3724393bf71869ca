// The account's log-off with the driven agent as the Run entry of its logon,
// on a machine under the GUI harness. With one of the agent's modal dialogs
// open, the dialog is ended as by its close box before the session's windows
// go: the agent ends cleanly (its OnExit ran, no sanitizer error) and the
// half-filled dialog stores nothing. With a backup schedule, the machine
// clock (set far from the computer's) says whether the schedule has lapsed:
// a lapsed one lets the log-off pass, a future one holds it.
#include <gtest/gtest.h>
#include <kvStateDb.h>
#include <kvtest/child_watch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/wtext.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "agent_driver_client.h"
#include "agent_logon_fixture.h"

extern "C" const char* __lsan_default_suppressions();

namespace kvagent::testing {
namespace {

using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::WaitFor;
using kvagent_testing::kPolls;
using kvagent_testing::kToolPolls;

class DrivenAgentSession : public kvagent_testing::AgentLogon {
protected:
    // KVAgent.db in the data folder, which the account's agent may write.
    // `configured`: the agent name, server and disk set (not the placeholder).
    void WriteDatabase(bool configured) {
        const std::string path = data_ + "/KVAgent.db";
        ZQSDB_DBHANDLE db = nullptr;
        ASSERT_EQ(ZQSDB_openDB(kv::ToUtf16(path).c_str(), &db), ZQSDB_SUCCESS);
        if (configured) {
            DbConfigRow config{};
            ASSERT_EQ(ZQSDB_getconfig(db, &config), ZQSDB_SUCCESS);
            SetText(config.client, u"pc-one");
            SetText(config.server, u"192.0.2.7");
            SetText(config.disk, u"1");
            EXPECT_EQ(ZQSDB_setconfig(db, &config), ZQSDB_SUCCESS);
        }
        ZQSDB_closeDB(&db);
        chmod(path.c_str(), 0666);
    }

    static void SetText(WCHAR* field, const std::u16string& text) {
        std::memset(field, 0, ZQSDB_TEXT_CHARS * sizeof(WCHAR));
        std::memcpy(field, text.c_str(), text.size() * sizeof(WCHAR));
    }

    DbConfigRow ConfigRow() const {
        DbConfigRow config{};
        ZQSDB_DBHANDLE db = nullptr;
        if (ZQSDB_openDB(kv::ToUtf16(data_ + "/KVAgent.db").c_str(), &db) == ZQSDB_SUCCESS) {
            EXPECT_EQ(ZQSDB_getconfig(db, &config), ZQSDB_SUCCESS);
            ZQSDB_closeDB(&db);
        }
        return config;
    }

    // The account logged on with the driven agent as its Run entry (the
    // sanitizers' reports into the asks folder); true once its icon is set.
    bool LogOnWithDrivenAgent() {
        const std::string suppressions = asks_ + "/lsan-suppressions.txt";
        std::ofstream(suppressions) << __lsan_default_suppressions();
        chmod(suppressions.c_str(), 0644);
        const std::string line =
            "\"/usr/bin/env\" \"KV_AGENT_DRIVER=" + Socket() +
            "\" \"LSAN_OPTIONS=suppressions=" + suppressions +
            "\" \"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=" + SanitizerLog() +
            "\" \"" + KV_AGENT_DRIVEN_PATH + "\" -a";
        SetRunEntry(u"KorvaneAgent", kv::ToUtf16(line));
        if (SessionCommand("logon") != 0) {
            return false;
        }
        AgentDriverClient agent = Agent();
        return WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kPolls);
    }

    AgentDriverClient Agent() const { return AgentDriverClient(Socket()); }
    std::string Socket() const { return asks_ + "/driver.sock"; }
    std::string SanitizerLog() const { return asks_ + "/sanitizer"; }

    // What the address sanitizer reported of the agent (its files' text).
    std::string SanitizerErrors() const {
        return RunShell("cat " + ShellQuoted(SanitizerLog()) +
                        ".* 2>/dev/null | grep -A30 'ERROR: AddressSanitizer'");
    }

    // winsim's session command for the account; its exit status (logoff: 0
    // passed, 3 held).
    int SessionCommand(const std::string& command) const {
        int status = -1;
        RunShell(std::string(KV_WINSIM_PATH) + " " + command + " " + ShellQuoted(machine_->Root()) +
                     " User >/dev/null 2>&1",
                 &status);
        return status;
    }

    size_t CountLogged(const std::string& line) const {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(" - " + line + "\r\n"); at != std::string::npos;
             at = log.find(" - " + line + "\r\n", at + 1)) {
            ++count;
        }
        return count;
    }
};

class LogoffWithDialog : public DrivenAgentSession {};

TEST_F(LogoffWithDialog, LogoffWithDialogOpenEndsItAndStoresNothing) {
    struct Case {
        const char* dialog;  // as the driver names it
        const char* title;
    };
    const Case cases[] = {
        {"Settings", "Korvane Agent: Settings"},
        {"Options", "Korvane Agent: Options"},
        {"About", "About Korvane Agent"},
        {"BackupType", "Korvane Agent: Select Backup Type"},
        {"ScheduleBackup", "Schedule Backup"},
        {"BadSectorWarning", "Korvane Agent: Bad Sector Warning"},
    };
    ASSERT_NO_FATAL_FAILURE(WriteDatabase(false));
    const DbConfigRow before = ConfigRow();
    size_t exits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        ASSERT_TRUE(LogOnWithDrivenAgent()) << Log();
        AgentDriverClient agent = Agent();
        ASSERT_TRUE(agent.Open(c.dialog));
        ASSERT_TRUE(
            WaitFor([&] { return gui_.WindowShown(std::string("^") + c.title + "$"); }, kToolPolls))
            << Log();
        ASSERT_EQ(agent.OpenedResult(c.dialog), "open");
        // Half filled: typed into the control that has the focus.
        EXPECT_TRUE(gui_.Type("half"));

        EXPECT_EQ(SessionCommand("logoff"), 0) << Log();
        EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
        // The agent's own end: its OnExit ran, once per session.
        EXPECT_TRUE(WaitFor(
            [&] {
                return CountLogged("AGENT: CLOSE_DB") == exits + 1 || !SanitizerErrors().empty();
            },
            kToolPolls))
            << Log();
        exits = CountLogged("AGENT: CLOSE_DB");
        EXPECT_EQ(SanitizerErrors(), "");

        const DbConfigRow after = ConfigRow();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the config row changed";
        for (const char* file : {"ScheduleCfg", "PPScheduleCfg", "struct.toc", "identity.ppk"}) {
            EXPECT_NE(access((data_ + "/" + file).c_str(), F_OK), 0) << file;
        }
    }
}

// The machine clock far from the computer's: before it or after it. The
// schedule's time is judged by the machine clock, as the runner and the
// schedule dialog judge it; a schedule file that can no longer be read keeps
// what the last read found.
struct LapseCase {
    const char* name;
    const char* clockStart;     // the machine clock (UTC; the machine's zone is UTC)
    const char* schedule;       // ScheduleCfg as the display reads it first
    const char* scheduleLater;  // then, read again; null: not changed
    int logoffStatus;           // 0 passed, 3 held
};

// gtest names the case by it.
void PrintTo(const LapseCase& c, std::ostream* out) {
    *out << c.name;
}

class LapsedSchedule : public DrivenAgentSession, public ::testing::WithParamInterface<LapseCase> {
protected:
    LapsedSchedule() { clockStart_ = GetParam().clockStart; }

    // The driver's `mainstate`, then the schedule display's read logged
    // `count` times in all.
    bool ShowMainState(AgentDriverClient& agent, size_t count) {
        return agent.Ask({"mainstate"}).ok &&
               WaitFor([&] { return CountLogged("AGENT: DISPLAY_SCHEDULE_BACKUP_INFO") >= count; },
                       kPolls);
    }
};

TEST_P(LapsedSchedule, LapsedScheduleLetsTheLogoffPassFutureOneHoldsIt) {
    const LapseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteDatabase(true));
    std::ofstream(data_ + "/ScheduleCfg") << c.schedule << "\n";
    ASSERT_TRUE(LogOnWithDrivenAgent()) << Log();
    AgentDriverClient agent = Agent();
    ASSERT_TRUE(ShowMainState(agent, 1)) << Log();
    if (c.scheduleLater != nullptr) {
        std::ofstream(data_ + "/ScheduleCfg") << c.scheduleLater << "\n";
        ASSERT_TRUE(ShowMainState(agent, 2)) << Log();
    }

    EXPECT_EQ(SessionCommand("logoff"), c.logoffStatus) << Log();
    if (c.logoffStatus == 0) {
        EXPECT_TRUE(WaitFor([&] { return !LoggedOn(); }, kPolls));
        EXPECT_EQ(CountLogged("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE"), 0u) << Log();
    } else {
        EXPECT_TRUE(LoggedOn());
        EXPECT_EQ(CountLogged("AGENT: SHUTDOWN_LOGOFF_SCHEDULE_ACTIVE"), 1u) << Log();
    }
    EXPECT_EQ(SanitizerErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(MachineClocks, LapsedSchedule,
                         ::testing::Values(
                             // Lapsed on the machine, years ahead of the computer.
                             LapseCase{"LapsedOnAMachineAhead", "2041-03-01 12:00:00",
                                       "01:01:2040:00:00:OTB", nullptr, 0},
                             // Still to come on the machine, years behind the computer.
                             LapseCase{"FutureOnAMachineBehind", "2011-03-01 12:00:00",
                                       "01:01:2020:00:00:OTB", nullptr, 3},
                             // Lapsed, then a line that cannot be read: the lapse found stays.
                             LapseCase{"LapsedThenUnreadable", "2041-03-01 12:00:00",
                                       "01:01:2040:00:00:CPB", "31:02:2040:10:00:CPB", 0}),
                         [](const ::testing::TestParamInfo<LapseCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kvagent::testing
