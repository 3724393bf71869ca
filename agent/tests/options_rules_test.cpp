// The options dialog's Apply and its pre/post Enable box without the window:
// what Apply stores in a real KVAgent.db and in PPScheduleCfg of a real
// folder, the result it chooses, and the alert when the scripts are missing.
#include <wx/defs.h>

#include "dialog_results.h"
#include "dialog_rules_fixture.h"
#include "options_rules.h"

namespace kvagent {
namespace {

// Tests Apply and the Enable rule without a window. Real files in the fixture's folder stand
// behind the services, and the fixture's database and log_ are used as well.
class OptionsDialogRules : public testing::DialogRulesTest {
protected:
    // The product's services over the folder's real files: the two scripts,
    // PPScheduleCfg and NextRunPPSched, replaced and removed as the data
    // folder's are (a new file put in place; the next run removed).
    OptionsServices Services(bool canWrite = true) {
        OptionsServices services;
        services.database = Database();
        services.log = Log();
        // Counts the scripts as present only when both exist.
        services.scriptsPresent = [this] {
            return FileExists("PreSync.cmd") && FileExists("PostSync.cmd");
        };
        // With canWrite false, it returns CreateFailed before touching any file, so the old
        // schedule and its next run stay. Otherwise it writes the line plus "\r\n" under a
        // temporary name, renames that over PPScheduleCfg and removes NextRunPPSched.
        services.replaceSchedule = [this, canWrite](const wxString& line) {
            if (!canWrite) {
                return PrePostWrite::CreateFailed;
            }
            WriteFile("PPScheduleCfg.new", line.utf8_string() + "\r\n");
            std::filesystem::rename(PathOf("PPScheduleCfg.new"), PathOf("PPScheduleCfg"));
            std::filesystem::remove(PathOf("NextRunPPSched"));
            return PrePostWrite::Saved;
        };
        // Removes both the schedule and its next run. std::filesystem::remove returns false
        // without throwing when a file is already gone.
        services.removeSchedule = [this] {
            std::filesystem::remove(PathOf("PPScheduleCfg"));
            std::filesystem::remove(PathOf("NextRunPPSched"));
        };
        return services;
    }
};

TEST_F(OptionsDialogRules, ApplyStoresAndChoosesTheResult) {
    struct Case {
        const char* what;
        bool optionsChanged;
        bool prePostEnabled;
        bool scriptsPresent;
        bool canWrite;          // PPScheduleCfg can be made
        UINT32 managerState;    // the state row's manager state
        const char* dropTable;  // "" none: the library's writes to it then fail
        int result;
        std::string schedule;  // PPScheduleCfg afterwards; "" none
        std::string prePostFlag;
        std::vector<std::string> log;
    };
    // From the table: the result is wxID_OK when the options changed and nothing failed, and
    // kOptionsSavedNoRestart when they did not. Missing scripts, an unmade file or an unwritten
    // option row give kResultDatabaseError. The flag is "Y" only when pre/post is on, the manager
    // state is NO and the state row could be read. In every case the log ends with the saved line.
    const Case cases[] = {
        {"options changed, pre/post off",
         true,
         false,
         false,
         true,
         ZQSDB_STATEMAN_NO,
         "",
         wxID_OK,
         "",
         "<absent>",
         {"AGENT: KV_OPTIONS - PPSCHEDULECFG_DISABLED", "AGENT: KV_OPTIONS - PPSCHEDULECFG_REMOVED",
          "AGENT: KV_OPTIONS_SAVED"}},
        {"nothing changed, pre/post off",
         false,
         false,
         true,
         true,
         ZQSDB_STATEMAN_NO,
         "",
         kOptionsSavedNoRestart,
         "",
         "<absent>",
         {"AGENT: KV_OPTIONS - PPSCHEDULECFG_DISABLED", "AGENT: KV_OPTIONS - PPSCHEDULECFG_REMOVED",
          "AGENT: KV_OPTIONS_SAVED"}},
        {"pre/post on before any backup",
         false,
         true,
         true,
         true,
         ZQSDB_STATEMAN_NO,
         "",
         kOptionsSavedNoRestart,
         "07:30:W:3\r\n",
         "Y",
         {"AGENT: KV_OPTIONS - PPSCHEDULE - 07:30:W:3", "AGENT: KV_OPTIONS - PPSCHEDULECFG_SAVED",
          "AGENT: KV_OPTIONS - NO_BSI_CIB", "AGENT: KV_OPTIONS - SET_PREPOST_DB_FLAG_OK",
          "AGENT: KV_OPTIONS_SAVED"}},
        {"pre/post on while protection runs",
         true,
         true,
         true,
         true,
         ZQSDB_STATEMAN_CIB,
         "",
         wxID_OK,
         "07:30:W:3\r\n",
         "<absent>",
         {"AGENT: KV_OPTIONS - PPSCHEDULE - 07:30:W:3", "AGENT: KV_OPTIONS - PPSCHEDULECFG_SAVED",
          "AGENT: KV_OPTIONS_SAVED"}},
        {"pre/post on, scripts gone",
         true,
         true,
         false,
         true,
         ZQSDB_STATEMAN_NO,
         "",
         kResultDatabaseError,
         "",
         "<absent>",
         {"AGENT: KV_OPTIONS_WRITE_PPSCHEDULECFG_FAILED",
          "AGENT: KV_OPTIONS - PPFUNCTION_SCRIPT_MISSING", "AGENT: KV_OPTIONS_SAVED"}},
        {"pre/post on, file not made",
         false,
         true,
         true,
         false,
         ZQSDB_STATEMAN_NO,
         "",
         kResultDatabaseError,
         "",
         "<absent>",
         {"AGENT: KV_OPTIONS - PPSCHEDULECFG_CREATE_FAILED", "AGENT: KV_OPTIONS_SAVED"}},
        {"the option row not written",
         true,
         false,
         false,
         true,
         ZQSDB_STATEMAN_NO,
         "option",
         kResultDatabaseError,
         "",
         "<absent>",
         {"AGENT: KV_OPTIONS_SETOPTION_FAILED - ", "AGENT: KV_OPTIONS - PPSCHEDULECFG_DISABLED",
          "AGENT: KV_OPTIONS - PPSCHEDULECFG_REMOVED", "AGENT: KV_OPTIONS_SAVED"}},
        {"the state row not read",
         false,
         true,
         true,
         true,
         ZQSDB_STATEMAN_NO,
         "state",
         kOptionsSavedNoRestart,
         "07:30:W:3\r\n",
         "<absent>",
         {"AGENT: KV_OPTIONS - PPSCHEDULE - 07:30:W:3", "AGENT: KV_OPTIONS - PPSCHEDULECFG_SAVED",
          "AGENT: KV_OPTIONS - GET_MAINSTATE_FAILED", "AGENT: KV_OPTIONS_SAVED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh database and folder for each case, so nothing one case stores reaches the next.
        TearDown();
        SetUp();
        log_.clear();
        // Only the manager state is changed. The rest of the stored state row is kept.
        DbStateRow state = StoredState();
        state.state = c.managerState;
        ASSERT_EQ(ZQSDB_setstate(Database(), &state), 0u);
        // What an earlier Apply left: a schedule, its next run, the flag.
        WriteFile("PPScheduleCfg", "23:00:D:0\r\n");
        WriteFile("NextRunPPSched", "next");
        ASSERT_EQ(ZQSDB_setprivate(Database(), ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, u"Y"), 0u);
        if (c.scriptsPresent) {
            WriteFile("PreSync.cmd", "rem");
            WriteFile("PostSync.cmd", "rem");
        }
        // This is true when pre/post is on but no new file is expected, because the scripts are
        // missing or the write fails. The old schedule, its next run and the "Y" flag must then
        // survive.
        const bool keepsOldSchedule = c.prePostEnabled && c.schedule.empty();
        // When a new schedule is expected, the old flag is cleared first. A "Y" afterwards then
        // proves Apply set it, and an absent flag proves it did not.
        if (c.prePostEnabled && !keepsOldSchedule) {
            // The flag of the earlier Apply is set again only before any backup.
            ASSERT_EQ(ZQSDB_setprivate(Database(), ZQSDB_TABLE_WINSERV, KVW_VSS_PREPOST, nullptr),
                      0u);
        }
        // The config is read before any table is dropped, so Apply still gets a real row to start
        // from.
        std::unique_ptr<DbConfigRow> config = StoredConfig();
        // Dropping the named table makes the library's reads or writes on it fail. An empty name
        // keeps every table.
        if (*c.dropTable) {
            ASSERT_NO_FATAL_FAILURE(Execute(std::string("DROP TABLE ") + c.dropTable));
        }
        OptionsFields fields;
        fields.options.syncInterval = 4;
        fields.options.performance = 1;
        fields.options.compression = 2;
        fields.options.mapSave = 3;
        fields.options.backupMode = 2;
        fields.optionsChanged = c.optionsChanged;
        fields.prePostEnabled = c.prePostEnabled;
        fields.prePost = {7, 1, PrePostPeriod::Weekly, 2, 0};
        // The expected row is the same config converted by StoreSelections, the conversion Apply
        // is checked against.
        auto expected = std::make_unique<DbConfigRow>(*config);
        StoreSelections(fields.options, *expected);

        EXPECT_EQ(ApplyOptions(fields, *config, Services(c.canWrite)), c.result);
        // The lines are compared as prefixes, because some carry further text after the part the
        // table names, such as the library's error after "SETOPTION_FAILED - ".
        ASSERT_EQ(log_.size(), c.log.size()) << ::testing::PrintToString(log_);
        for (size_t i = 0; i < log_.size(); ++i) {
            EXPECT_EQ(log_[i].rfind(c.log[i], 0), 0u) << log_[i];
        }
        if (!c.schedule.empty()) {
            EXPECT_EQ(ReadFile("PPScheduleCfg"), c.schedule);
            EXPECT_FALSE(FileExists("NextRunPPSched"));
        } else if (keepsOldSchedule) {
            EXPECT_EQ(ReadFile("PPScheduleCfg"), "23:00:D:0\r\n") << "a failed write keeps it";
            EXPECT_TRUE(FileExists("NextRunPPSched"));
        } else {
            EXPECT_FALSE(FileExists("PPScheduleCfg"));
            EXPECT_FALSE(FileExists("NextRunPPSched"));
        }
        EXPECT_EQ(StoredPrivate(KVW_VSS_PREPOST), keepsOldSchedule ? "Y" : c.prePostFlag);
        // The backup mode 2 is stored even when the option row is not, as the dropped-table case
        // shows.
        EXPECT_EQ(StoredPrivate(KVW_BSI_DBG_VSSMODE), "2");
        // The option row is compared only when its table survived.
        if (!*c.dropTable) {
            const std::unique_ptr<DbConfigRow> stored = StoredConfig();
            EXPECT_EQ(stored->syncint, expected->syncint);
            EXPECT_EQ(stored->syncdelay, expected->syncdelay);
            EXPECT_EQ(stored->compress, expected->compress);
            EXPECT_EQ(stored->mapsaveint, expected->mapsaveint);
        }
    }
}

// The Enable box stays ticked only with both scripts; a tick without them
// is taken back with the alert.
TEST_F(OptionsDialogRules, EnablePrePostOnlyWithBothScripts) {
    struct Case {
        const char* what;
        bool ticked;
        const char* scripts[2];  // written before the tick
        bool enabled;
        bool alert;
    };
    // The scripts are written before the tick. A cleared box is never enabled and raises no alert,
    // even with both scripts present.
    const Case cases[] = {
        {"ticked, both scripts", true, {"PreSync.cmd", "PostSync.cmd"}, true, false},
        {"ticked, the post script missing", true, {"PreSync.cmd", nullptr}, false, true},
        {"ticked, no script", true, {nullptr, nullptr}, false, true},
        {"cleared", false, {"PreSync.cmd", "PostSync.cmd"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        log_.clear();
        // A null entry stands for a script that is not written.
        for (const char* script : c.scripts) {
            if (script != nullptr) {
                WriteFile(script, "rem");
            }
        }
        // EnablePrePost returns whether the box stays ticked and, when it does not because scripts
        // are missing, the alert to show. The caller displays the alert.
        const PrePostEnableOutcome outcome = EnablePrePost(c.ticked, Services());
        EXPECT_EQ(outcome.enabled, c.enabled);
        ASSERT_EQ(outcome.box.has_value(), c.alert);
        if (c.alert) {
            EXPECT_EQ(testing::Narrow(outcome.box->caption), "Korvane Agent: Alert");
            EXPECT_EQ(testing::Narrow(outcome.box->text), "Pre/Post Function scripts missing.");
            // The alert must have exactly an OK button and the exclamation icon.
            EXPECT_EQ(outcome.box->style, wxOK | wxICON_EXCLAMATION);
            EXPECT_EQ(log_,
                      std::vector<std::string>{"AGENT: KV_OPTIONS - PPFUNCTION_SCRIPT_MISSING"});
        } else {
            // A kept tick or a cleared box logs nothing.
            EXPECT_TRUE(log_.empty());
        }
    }
}

}  // namespace
}  // namespace kvagent
