// Faults a person meets on the installed service, said and refused rather than
// taken silently: option values that cannot work, and a state database that is
// missing or damaged at the start or while the service runs.
#include "log_messages.h"
#include "road_service_fixture.h"

#include <kvNetLink.h>
#include <sqlite3.h>
#include <win32/wtext.h>
#include <winsim_machine/event_log.h>

#include <filesystem>

namespace kvws {
namespace {

class RoadFaults : public RoadService {
protected:
    std::string DatabaseFile() const { return machine_.ProgramData() + "/Korvane/KVAgent.db"; }

    // Writes a value into the option row as a script or a hand would: any
    // SQL literal, text included.
    void StoreOption(const std::string& column, const std::string& literal) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(DatabaseFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        const std::string sql = "UPDATE option SET " + column + " = " + literal;
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The entries the service's source wrote to the machine's event log (none
    // while the log cannot be read whole).
    std::vector<std::string> ServiceEvents() const {
        kv::machine::EventLog log(machine_.Root() + "/eventlog", nullptr,
                                  [] { return int64_t{0}; });
        std::vector<std::string> entries;
        if (log.Open() != 0u) {
            return entries;
        }
        for (const kv::machine::EventRecord& record : log.Records()) {
            if (record.source != ZQNET_EVENT_SOURCE) {
                continue;
            }
            std::string text;
            for (const std::u16string& part : record.strings) {
                text += kv::ToUtf8(part);
            }
            entries.push_back(text);
        }
        return entries;
    }
    // Whether an entry of the event log holds `words`. The service's log is
    // mirrored there only with allow.winevt, which these machines do not have:
    // its lines on the database's faults stay in its own log, as all others.
    bool EventHolds(const std::string& words) const {
        for (const std::string& entry : ServiceEvents()) {
            if (entry.find(words) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The first logged message that begins with `start` ("" when none).
    std::string MessageStarting(const std::string& start) const {
        for (const std::string& message : LogMessages(Log())) {
            if (message.rfind(start, 0) == 0) {
                return message;
            }
        }
        return {};
    }

    void StopService() {
        RunService({"-k"});
        ASSERT_TRUE(WaitUntil(60, [&] { return ServiceState() == SERVICE_STOPPED; })) << Log();
    }
    void StartService() {
        ASSERT_EQ(RunService({"-r"}), 0);
        ASSERT_TRUE(WaitUntil(60, [&] { return ServiceState() == SERVICE_RUNNING; })) << Log();
    }
};

// One stored value that cannot work, and how the service names it.
struct BadOptionCase {
    const char* column;
    const char* stored;  // an SQL literal
    const char* logged;
    const char* start;  // "bstat" one-time, "bprot" protection backup
};

const BadOptionCase kBadOptions[] = {
    {"syncint", "-1", "-1", "bprot"},         {"syncint", "0", "0", "bstat"},
    {"syncint", "'abc'", "abc", "bprot"},     {"mapsaveint", "-1", "-1", "bprot"},
    {"mapsaveint", "'1.5'", "1.5", "bstat"},  {"syncdelay", "99999999999", "99999999999", "bstat"},
    {"syncdelay", "60001", "60001", "bprot"}, {"syncdelay", "'abc'", "abc", "bstat"},
    {"compress", "99", "99", "bstat"},        {"compress", "-2", "-2", "bprot"},
};

// Each value that cannot work is logged with its option's name and refuses
// the start before anything reaches the server or the volumes, with the
// start's error code; values at the edges of what works start a backup that
// runs through.
TEST_P(RoadFaults, BadOptionIsLoggedAndRefusesTheStartBeforeTheSnapshot) {
    for (const BadOptionCase& bad : kBadOptions) {
        SCOPED_TRACE(std::string(bad.column) + " = " + bad.stored + " (" + bad.start + ")");
        ASSERT_NO_FATAL_FAILURE(StoreOption(bad.column, bad.stored));
        const std::string line =
            std::string("tBSI: Start1_BadOption - ") + bad.column + ": " + bad.logged;
        const int before = CountLogged(line);
        ASSERT_EQ(RunService({"-s", bad.start}), 0) << Log();
        ASSERT_TRUE(WaitForLogged(line, before + 1)) << Log();
        ASSERT_TRUE(WaitUntil(60, [&] {
            const DbBsiRow bsi = ReadRows().bsi;
            return bsi.state == ZQSDB_STATEBSI_ERROR && bsi.errcode1 == KVWERR_START_BSI_INIT;
        })) << Log();
        const StateRows rows = ReadRows();
        EXPECT_EQ(rows.bsi.errcode2, static_cast<INT32>(KVWERR_START_BSI_INIT));
        EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
        // Back to the value it had, for the next case.
        const std::string valid = std::string(bad.column) == "syncint"      ? "1"
                                  : std::string(bad.column) == "mapsaveint" ? "5"
                                  : std::string(bad.column) == "syncdelay"  ? "0"
                                                                            : "6";
        ASSERT_NO_FATAL_FAILURE(StoreOption(bad.column, valid));
    }
    EXPECT_FALSE(LoggedStart("tBSI: Start2")) << Log();
    EXPECT_FALSE(LoggedStart("tBSI: Start3")) << Log();
    EXPECT_EQ(CountWords(" bsist ") + CountWords(" bsion ") + CountWords("mkimg"), 0)
        << testbed_.CommandLog();

    // The edges of what works: a start with them runs through as before.
    for (const auto& [column, literal] : std::vector<std::pair<std::string, std::string>>{
             {"syncint", "1"}, {"mapsaveint", "1"}, {"syncdelay", "0"}, {"compress", "9"}}) {
        ASSERT_NO_FATAL_FAILURE(StoreOption(column, literal));
    }
    ASSERT_EQ(RunService({"-s", "bstat"}), 0);
    ASSERT_TRUE(WaitForLogged("tBSI: Start OK", 1)) << Log();
    ASSERT_TRUE(WaitUntil(600, [&] {
        const UINT32 state = ReadRows().bsi.state;
        return state == ZQSDB_STATEBSI_COMPLETED || state == ZQSDB_STATEBSI_ERROR;
    })) << Log();
    const DbBsiRow bsi = ReadRows().bsi;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2;
    EXPECT_FALSE(LoggedStart("INIT: InitGlobals_BadOption")) << Log();
}

// A service that starts without its database creates one with the defaults
// and says so in its log, with the folder, the path, and that protection and
// the configuration were reset.
TEST_P(RoadFaults, DamagedDatabaseMissingAtTheStartIsCreatedAndSaid) {
    ASSERT_NO_FATAL_FAILURE(StopService());
    EXPECT_FALSE(LoggedStart("INIT: Database created")) << Log();
    ASSERT_TRUE(std::filesystem::remove(DatabaseFile()));
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    const std::string said = MessageStarting("INIT: Database created - ");
    ASSERT_FALSE(said.empty()) << Log();
    const std::string folder = machine_.ProgramData() + "/Korvane";
    EXPECT_NE(said.find(folder), std::string::npos) << said;
    EXPECT_NE(said.find("KVAgent.db"), std::string::npos) << said;
    EXPECT_NE(said.find("protection and configuration reset"), std::string::npos) << said;
    EXPECT_FALSE(EventHolds(said)) << said;
    // The rest as before: the default rows, protection off.
    const StateRows rows = ReadRows();
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_NO);
    EXPECT_EQ(rows.cib.state, 0u);
}

// How a file is damaged, and SQLite's words for it.
struct Damage {
    const char* name;
    void (*apply)(const std::string& file);
    const char* words;
};

void Truncate(const std::string& file) {
    // Past the first pages only: the schema reads, the tables behind it do not.
    std::filesystem::resize_file(file, 3 * 4096);
}
void Garble(const std::string& file) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(RandomBytes(100, 27).data(), 100);
}

const Damage kDamages[] = {
    {"truncated", Truncate, "database disk image is malformed"},
    {"garbled", Garble, "file is not a database"},
};

// A damaged file keeps its code (ZQSDB_DB_VER_OLD) at the start, and the log
// says that it is damaged, in SQLite's words.
TEST_P(RoadFaults, DamagedDatabaseAtTheStartIsReportedAsDamaged) {
    ASSERT_NO_FATAL_FAILURE(StopService());
    const std::string saved = DatabaseFile() + ".good";
    std::filesystem::copy_file(DatabaseFile(), saved);
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        damage.apply(DatabaseFile());
        const int opened = CountLogged("INIT: InitGlobals_OpenDB - ZQSDB_DB_VER_OLD");
        ASSERT_NO_FATAL_FAILURE(StartService());
        ASSERT_TRUE(WaitForLogged("INIT: InitGlobals_OpenDB - ZQSDB_DB_VER_OLD", opened + 1))
            << Log();
        const std::string said =
            std::string("INIT: InitGlobals_OpenDB - database damaged: ") + damage.words;
        EXPECT_TRUE(WaitUntil(30, [&] { return LoggedStart(said); })) << Log();
        EXPECT_FALSE(EventHolds(said)) << Log();
        ASSERT_NO_FATAL_FAILURE(StopService());
        std::filesystem::copy_file(saved, DatabaseFile(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_FALSE(LoggedStart("INIT: Database created")) << Log();
}

// A file damaged under the running service: the request that fails on it is
// logged with the same words, beside the failure it met.
TEST_P(RoadFaults, DamagedDatabaseWhileRunningIsReportedAsDamaged) {
    const std::string saved = DatabaseFile() + ".good";
    std::filesystem::copy_file(DatabaseFile(), saved);
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        const std::string said =
            std::string("tBSI: Start1_ResetState - database damaged: ") + damage.words;
        const int failed = CountLogged("tBSI: Start1_ResetState - ZQSDB_DB_SQL_RESET_FAIL");
        damage.apply(DatabaseFile());
        ASSERT_EQ(RunService({"-s", "bstat"}), 0) << Log();
        ASSERT_TRUE(WaitForLogged("tBSI: Start1_ResetState - ZQSDB_DB_SQL_RESET_FAIL", failed + 1))
            << Log();
        EXPECT_TRUE(WaitUntil(30, [&] { return LoggedStart(said); })) << Log();
        EXPECT_FALSE(EventHolds(said)) << Log();
        std::filesystem::copy_file(saved, DatabaseFile(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

// Protection read again at the service's start logs a value that cannot work
// (its own start refused such values; the running protection goes on).
TEST_P(RoadFaults, BadOptionReadAtTheResumeOfProtectionIsLogged) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    ASSERT_NO_FATAL_FAILURE(StopService());
    ASSERT_NO_FATAL_FAILURE(StoreOption("mapsaveint", "'abc'"));
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    EXPECT_EQ(CountLogged("INIT: InitGlobals_BadOption - mapsaveint: abc"), 1) << Log();
    EXPECT_TRUE(WaitForLogged("tCIB: GetConfig_BadOption - mapsaveint: abc", 1)) << Log();
    EXPECT_EQ(ReadRows().cib.state, ZQSDB_STATECIB_ACT);
}

// Protection resumed with a sync interval and a map-save interval that cannot
// work ('abc', which the row reads as 0): both are logged and the defaults
// (10 minutes, 60 seconds) take their place, so that the syncs come no more
// often than the default's, where the values read as 0 ran them back to back.
TEST_P(RoadFaults, BadOptionAtTheResumeOfProtectionTakesTheDefaultIntervals) {
    ASSERT_NO_FATAL_FAILURE(StartProtection());
    ASSERT_NO_FATAL_FAILURE(StopService());
    ASSERT_NO_FATAL_FAILURE(StoreOption("syncint", "'abc'"));
    ASSERT_NO_FATAL_FAILURE(StoreOption("mapsaveint", "'abc'"));
    const int startedBefore = SyncsStarted();
    // Taken before the resume: the time allowed is, if anything, longer.
    const UINT64 since = MachineNowSec();
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 2)) << Log();
    EXPECT_TRUE(WaitForLogged("tCIB: GetConfig_BadOption - syncint: abc", 1)) << Log();
    EXPECT_TRUE(WaitForLogged("tCIB: GetConfig_BadOption - mapsaveint: abc", 1)) << Log();
    // Three minutes of machine time, in which the old values ran many syncs.
    ASSERT_TRUE(WaitUntil(600, [&] { return MachineNowSec() >= since + 180; }));
    const int started = SyncsStarted() - startedBefore;
    const UINT64 elapsed = MachineNowSec() - since;
    EXPECT_LE(started, static_cast<int>(elapsed / 600)) << testbed_.CommandLog();
    const StateRows rows = ReadRows();
    EXPECT_EQ(rows.cib.state, ZQSDB_STATECIB_ACT);
    EXPECT_EQ(rows.state.state, ZQSDB_STATEMAN_CIB);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, RoadFaults, ::testing::Values(1));

}  // namespace
}  // namespace kvws
