// The service's stop while a remote command waits for a slow server's answer,
// on the road: the stop ends that wait once half its limit passed, the worker
// fails the command and goes on to its exit, and the service stops within its
// limit, with nothing of it used after it was closed.
#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvNetLink.h>
#include <win32/windows.h>

namespace kvws {
namespace {

class RemoteCommandExitOrder : public RoadMachine {};

TEST_P(RemoteCommandExitOrder, AStopWhileTheServerHoldsAnAnswerEndsTheCommandWithinTheLimit) {
    ServiceStartup(false);
    // The server takes the features command of the backup's start and holds
    // its answer until released.
    testbed_.Hold("feat");
    SetEvent(Globals().events.backup[kBackupStatic]);
    ASSERT_TRUE(testbed_.WaitForHold()) << Log() << testbed_.CommandLog();
    const DWORD stopped = GetTickCount();
    ServiceShutdown(false, nullptr);
    const DWORD stopTook = GetTickCount() - stopped;
    testbed_.ReleaseHolds();
    const std::string log = Log();

    // The threads ended by themselves: no time-out of the stop, none forced.
    EXPECT_EQ(log.find("STOP: ThreadTimeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP: ThreadForce"), std::string::npos) << log;
    EXPECT_LT(stopTook, StopLimit(false)) << log;
    EXPECT_NE(log.find("tBSI: Start2_feat - ZQNET_ERR_NETAPI_READ_FAIL"), std::string::npos) << log;
    EXPECT_NE(log.find("tBSI: Exit OK"), std::string::npos) << log;
    const size_t end = log.find("KVWINSERVE_MANUAL_END");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_EQ(log.find("tBSI: ", end), std::string::npos) << log;
    const DbBsiRow bsi = ReadStateRows().bsi;
    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR);
    EXPECT_EQ(bsi.errcode1, KVWERR_START_BSI_NETINIT);
    EXPECT_EQ(bsi.errcode2, static_cast<INT32>(ZQNET_ERR_NETAPI_READ_FAIL));
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, RemoteCommandExitOrder, ::testing::Values(1));

}  // namespace
}  // namespace kvws
