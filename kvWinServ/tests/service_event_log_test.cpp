// The event-log mirror of the service's log on a machine of the machine host.
#include "service_startup.h"

#include <gtest/gtest.h>
#include <kvNetLink.h>
#include <kvStateDb.h>
#include <stdlib.h>
#include <unistd.h>
#include <kvtest/test_machine.h>
#include <win32/wtext.h>
#include <winsim_machine/event_log.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace kvws {
namespace {

// The entries the service's source reported, as "strings joined" texts.
std::vector<std::string> ServiceEntries(const std::string& machineRoot) {
    kv::machine::EventLog log(machineRoot + "/eventlog", nullptr, [] { return int64_t{0}; });
    EXPECT_EQ(log.Open(), 0u);
    std::vector<std::string> entries;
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

bool Holds(const std::vector<std::string>& entries, const std::string& message) {
    for (const std::string& entry : entries) {
        if (entry.find(message) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ServiceEventLog, MirrorsEveryLineOnlyWhenAllowWinevtExists) {
    kv::testing::TestMachine machine;
    ASSERT_EQ(ZQNET_WinEvtAddSource(ZQNET_EVENT_SOURCE), 0u);
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    EXPECT_FALSE(Holds(ServiceEntries(machine.Root()), "KVWINSERVE_READY"));

    std::filesystem::path data = std::filesystem::path(machine.ProgramData()) / "Korvane";
    std::ofstream(data / "allow.winevt").close();
    ServiceStartup(false);
    ServiceShutdown(false, nullptr);
    std::vector<std::string> entries = ServiceEntries(machine.Root());
    for (const char* line : {"INIT: InitAllThreads", "tEVT: Init OK", "KVWINSERVE_READY",
                             "tEVT: Exit OK", "KVWINSERVE_MANUAL_END"}) {
        EXPECT_TRUE(Holds(entries, line)) << line;
    }
}

// The lines of the service's log.
std::vector<std::string> LogLines(const std::filesystem::path& data) {
    std::ifstream in(data / "kvWinServ.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

size_t CountHolding(const std::vector<std::string>& entries, const std::string& message) {
    size_t count = 0;
    for (const std::string& entry : entries) {
        count += entry.find(message) != std::string::npos ? 1 : 0;
    }
    return count;
}

// How the start finds the database file, and the line the service logs of it.
struct DatabaseFault {
    const char* name;
    void (*apply)(const std::filesystem::path& file);
    const char* line;
};

void RemoveFile(const std::filesystem::path& file) {
    std::filesystem::remove(file);
}
void GarbleFile(const std::filesystem::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
}

const DatabaseFault kDatabaseFaults[] = {
    {"missing", RemoveFile, "INIT: Database created - "},
    {"damaged", GarbleFile, "INIT: InitGlobals_OpenDB - database damaged: "},
};

// The lines that tell of a missing or damaged database reach the event log as
// every other line does: once, through the mirror, and only with allow.winevt;
// the service's log has them in both cases.
TEST(ExitOrder, DatabaseFaultLinesReachTheEventLogOnlyThroughTheMirror) {
    kv::testing::TestMachine machine;
    ASSERT_EQ(ZQNET_WinEvtAddSource(ZQNET_EVENT_SOURCE), 0u);
    const std::filesystem::path data = std::filesystem::path(machine.ProgramData()) / "Korvane";
    std::filesystem::create_directories(data);
    const std::filesystem::path database = data / "KVAgent.db";
    for (bool mirrored : {false, true}) {
        if (mirrored) {
            std::ofstream(data / "allow.winevt").close();
        }
        for (const DatabaseFault& fault : kDatabaseFaults) {
            SCOPED_TRACE(std::string(fault.name) + (mirrored ? ", mirrored" : ""));
            const size_t logged = CountHolding(LogLines(data), fault.line);
            const size_t before = CountHolding(ServiceEntries(machine.Root()), fault.line);
            fault.apply(database);
            ServiceStartup(false);
            ServiceShutdown(false, nullptr);
            EXPECT_EQ(CountHolding(LogLines(data), fault.line) - logged, 1u);
            EXPECT_EQ(CountHolding(ServiceEntries(machine.Root()), fault.line) - before,
                      mirrored ? 1u : 0u);
            std::filesystem::remove(database);
        }
    }
}

// The state library the service program loads has no seam that holds a write,
// whatever the environment asks: only the tests' builds of it have one.
TEST(ExitOrder, TheStateLibraryOfTheProgramsNeverHoldsAWrite) {
    kv::testing::TestMachine machine;
    const std::string file = machine.ProgramData() + "/held.db";
    const std::u16string path(file.begin(), file.end());
    ZQSDB_DBHANDLE db = nullptr;
    ASSERT_EQ(ZQSDB_openDB(path.c_str(), &db), 0u);
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
    ASSERT_EQ(ZQSDB_getstate(db, &state, &bsi, &cib), 0u);
    bsi.state = ZQSDB_STATEBSI_COMPLETED;
    setenv("KV_STATEDB_STOP_AFTER", "bsi=4", 1);
    // A held write never returns: it is made on a thread of its own, left
    // behind when it is held.
    auto written = std::make_shared<std::atomic<int>>(-1);
    std::thread([db, bsi, written] {
        *written = static_cast<int>(ZQSDB_setbsi(db, &bsi));
    }).detach();
    for (int i = 0; i < 600 && *written < 0; ++i) {
        usleep(100000);
    }
    unsetenv("KV_STATEDB_STOP_AFTER");
    ASSERT_EQ(*written, 0) << "the write was held";
    ZQSDB_closeDB(&db);
}

}  // namespace
}  // namespace kvws
