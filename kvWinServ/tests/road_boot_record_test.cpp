// A boot record's upload whose session does not end cleanly, on the main road:
// the server keeps an uploaded file only when its upload ended cleanly, so the
// backup ends in error before any volume is streamed.
#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvNetLink.h>

namespace kvws {
namespace {

class RoadBootRecord : public RoadMachine {};

// The line of the log that starts with `start`, without its line end; "" if none.
std::string LineStarting(const std::string& log, const std::string& start) {
    const size_t at = log.find(start);
    if (at == std::string::npos) {
        return {};
    }
    return log.substr(at, log.find('\n', at) - at);
}

TEST_P(RoadBootRecord, AnUploadThatDoesNotCloseCleanlyEndsTheBackupInError) {
    // The server reads the whole master boot record (0x7E00 bytes), then the
    // connection is cut instead of the upload's end.
    testbed_.Control(R"({"drop": {"mkimg": {"after_bytes": 32256}}})");
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    const std::string log = Log();
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_START_BSI_NETINIT) << log;
    EXPECT_EQ(static_cast<DWORD>(bsi.errcode2), ZQNET_ERR_PLINK_EXIT_FAIL) << log;
    const std::string closed = LineStarting(log, "tBSI: Start4_closenet - ");
    EXPECT_NE(closed.find("mbrec.img ZQNET_ERR_PLINK_EXIT_FAIL"), std::string::npos) << log;
    EXPECT_EQ(log.find("tBSI: Start OK"), std::string::npos) << log;
    // The server kept neither the boot record nor an image of the volume.
    const std::string commands = testbed_.CommandLog();
    EXPECT_NE(commands.find("dropped (after_bytes 32256)"), std::string::npos) << commands;
    std::string files = testbed_.ImageFolder(kClient);
    files.replace(files.rfind("images"), 6, "files");
    std::error_code none;  // no folder: nothing was ever uploaded
    for (const auto& entry : std::filesystem::directory_iterator(files, none)) {
        EXPECT_EQ(entry.path().filename().string().find("mbrec"), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(ServerImage().empty()) << commands;
}

// Identity mode (crypt 1) and raw mode (crypt 0).
INSTANTIATE_TEST_SUITE_P(BothModes, RoadBootRecord, ::testing::Values(1, 0));

}  // namespace
}  // namespace kvws
