// The event-log mirror of the service's log on a machine of the machine host.
#include "service_startup.h"

#include <gtest/gtest.h>
#include <kvNetLink.h>
#include <kvtest/test_machine.h>
#include <win32/wtext.h>
#include <winsim_machine/event_log.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace kvws
