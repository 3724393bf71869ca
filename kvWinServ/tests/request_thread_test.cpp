/*
 * Tests drive the request thread's single tick and its whole loop against FakeRequests, which
 * records each port call as a string and hands out waiting requests in a fixed order. Each test
 * compares the recorded calls and the log file's text, read through LogFolder with its fixed
 * stamp, against the expected sequence. The tick tests show that a wakeup gets only a ping and a
 * user request writes struct.toc before the ping. Backup and cancel requests are pinged and then
 * signalled on to the worker. The thread tests cover a normal start and exit, and a failed start.
 */
#include "log_fixture.h"
#include "request_thread.h"

#include <kvStateDb.h>

#include <set>
#include <string>
#include <vector>

namespace kvws::testing {
namespace {

// The request events as the state database keeps them: any set of requests may
// be waiting; each take returns the first in the fixed order and resets it.
class FakeRequests : public RequestPorts {
public:
    // With startOk false the thread logs "Init Failed", marks itself stopped and returns 1 without
    // taking any request.
    bool Start() override {
        calls.push_back("start");
        return startOk;
    }
    void MarkStopped() override { calls.push_back("stopped"); }
    // The first ticksBeforeExit waits report no exit and the next one reports it; each wait also
    // checks that the thread passes kRequestTickMs.
    bool WaitExitRequest(DWORD milliseconds) override {
        EXPECT_EQ(milliseconds, kRequestTickMs);
        if (ticksBeforeExit == 0) {
            return true;
        }
        --ticksBeforeExit;
        return false;
    }
    void AcknowledgeExit() override { calls.push_back("ack"); }
    // A set takeError wins over any waiting request and records no call, which is why the
    // failed-take test expects an empty call list.
    DWORD TakeRequest(DWORD* request) override {
        if (takeError != 0) {
            return takeError;
        }
        // Waiting requests are searched in kOrder, not set order. With {USR, WAKEUP} waiting, the
        // first take gives WAKEUP (30001) and the next gives USR (30006). The erase means each
        // request is taken only once.
        for (DWORD code : kOrder) {
            if (pending.erase(code) != 0) {
                *request = code;
                calls.push_back("take " + std::to_string(code));
                return ZQSDB_SUCCESS;
            }
        }
        // With nothing waiting the tick gets ZQSDB_NOEVENT and, as LogsNothingWithoutARequest
        // shows, neither pings nor logs.
        return ZQSDB_NOEVENT;
    }
    DWORD SendPing() override {
        calls.push_back("ping");
        return pingResult;
    }
    bool SignalWorker(DWORD request) override {
        calls.push_back("signal " + std::to_string(request));
        return signalOk;
    }
    void WriteStructToc() override { calls.push_back("struct.toc"); }

    static constexpr DWORD kOrder[] = {ZQSDB_EVENT_WAKEUP,      ZQSDB_EVENT_BSI_STATIC,
                                       ZQSDB_EVENT_BSI_PROTECT, ZQSDB_EVENT_BSI_CANCEL,
                                       ZQSDB_EVENT_CIB_CANCEL,  ZQSDB_EVENT_USR};
    std::set<DWORD> pending;
    std::vector<std::string> calls;
    DWORD takeError = 0;
    DWORD pingResult = ZQSDB_SUCCESS;
    bool signalOk = true;
    bool startOk = true;
    int ticksBeforeExit = 0;
};

using RequestTick = LogFolder;
using Calls = std::vector<std::string>;

TEST_F(RequestTick, AnswersAWakeupWithPingOnlyAndLogsNothing) {
    FakeRequests requests;
    requests.pending = {ZQSDB_EVENT_WAKEUP};
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, (Calls{"take 30001", "ping"}));
    EXPECT_EQ(LogText(), "");
}

TEST_F(RequestTick, LogsNothingWithoutARequest) {
    FakeRequests requests;
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, Calls{});
    EXPECT_EQ(LogText(), "");
}

TEST_F(RequestTick, TakesTwoWaitingRequestsOnTwoTicksInTheFixedOrder) {
    FakeRequests requests;
    requests.pending = {ZQSDB_EVENT_USR, ZQSDB_EVENT_WAKEUP};
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, (Calls{"take 30001", "ping"}));
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, (Calls{"take 30001", "ping", "take 30006", "struct.toc", "ping"}));
}

TEST_F(RequestTick, PassesBackupAndCancelRequestsOnAfterThePing) {
    struct Case {
        DWORD request;
        const char* line;
    };
    const Case cases[] = {
        {ZQSDB_EVENT_BSI_STATIC, "tEVT: BSI_STATIC Received OK"},
        {ZQSDB_EVENT_BSI_PROTECT, "tEVT: BSI_PROTECT Received OK"},
        {ZQSDB_EVENT_BSI_CANCEL, "tEVT: BSI_CANCEL Received OK"},
        {ZQSDB_EVENT_CIB_CANCEL, "tEVT: CIB_CANCEL Received OK"},
    };
    for (const Case& c : cases) {
        // Removing the log before each case leaves LogText with only that case's single line,
        // while the fixture's hooks and paths stay in place.
        std::filesystem::remove(folder_ / "kvWinServ.log");
        FakeRequests requests;
        requests.pending = {c.request};
        RunRequestTick(requests);
        std::string code = std::to_string(c.request);
        EXPECT_EQ(requests.calls, (Calls{"take " + code, "ping", "signal " + code}));
        EXPECT_EQ(LogText(), std::string(kStamp) + c.line + "\n");
    }
}

TEST_F(RequestTick, StillPassesOnARequestWhosePingFailed) {
    FakeRequests requests;
    requests.pending = {ZQSDB_EVENT_BSI_STATIC};
    // The failed ping is logged by name but the signal still goes out; the failed signal then
    // turns "Received OK" into "Signal Thread Failed".
    requests.pingResult = ZQSDB_ERR_INVALID_HANDLE_REPLY;
    requests.signalOk = false;
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, (Calls{"take 30002", "ping", "signal 30002"}));
    EXPECT_EQ(LogText(), std::string(kStamp) +
                             "tEVT: PingReply_ERR - ZQSDB_ERR_INVALID_HANDLE_REPLY\n" + kStamp +
                             "tEVT: BSI_STATIC Received but Signal Thread Failed\n");
}

TEST_F(RequestTick, LogsAFailedTakeByNameOrNumber) {
    FakeRequests requests;
    requests.takeError = ZQSDB_ERR_INVALID_WAITEVT;
    RunRequestTick(requests);
    // A code with no known name, such as 31999, is logged as its number.
    requests.takeError = 31999;
    RunRequestTick(requests);
    EXPECT_EQ(requests.calls, Calls{});
    EXPECT_EQ(LogText(), std::string(kStamp) + "tEVT: GetRQ_ERR - ZQSDB_ERR_INVALID_WAITEVT\n" +
                             kStamp + "tEVT: GetRQ_ERR - 31999\n");
}

using RequestThread = LogFolder;

TEST_F(RequestThread, TicksUntilTheExitRequestThenAcknowledgesIt) {
    FakeRequests requests;
    requests.pending = {ZQSDB_EVENT_USR, ZQSDB_EVENT_WAKEUP, ZQSDB_EVENT_CIB_CANCEL};
    requests.ticksBeforeExit = 4;
    EXPECT_EQ(RunRequestThread(requests), 0u);
    // The wakeup and the user request log nothing, so the only request line is CIB_CANCEL's;
    // "stopped" and "ack" follow the exit wait in that order.
    EXPECT_EQ(requests.calls,
              (Calls{"start", "take 30001", "ping", "take 30005", "ping", "signal 30005",
                     "take 30006", "struct.toc", "ping", "stopped", "ack"}));
    EXPECT_EQ(LogText(), std::string(kStamp) + "tEVT: Init OK\n" + kStamp +
                             "tEVT: CIB_CANCEL Received OK\n" + kStamp + "tEVT: Exit Signal\n" +
                             kStamp + "tEVT: Exit OK\n");
}

TEST_F(RequestThread, EndsWithOneWhenItCannotConfirmItsStart) {
    FakeRequests requests;
    requests.startOk = false;
    requests.pending = {ZQSDB_EVENT_WAKEUP};
    // The waiting wakeup is never taken, since a failed start skips every tick.
    EXPECT_EQ(RunRequestThread(requests), 1u);
    EXPECT_EQ(requests.calls, (Calls{"start", "stopped"}));
    EXPECT_EQ(LogText(), std::string(kStamp) + "tEVT: Init Failed\n");
}

}  // namespace
}  // namespace kvws::testing
