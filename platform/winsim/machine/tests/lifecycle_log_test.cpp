/*
 * Checks LifecycleLog, the record of boots, shutdown and log-off requests, vetoes and orderly ends
 * kept in the machine folder, and ShutdownRequests, which takes the same requests from socket
 * clients. Each NewLog builds a log over the same folder, standing for a new boot; RecordBoot
 * reads the earlier records to tell whether the last run ended without an orderly shutdown.
 * Request checks the caller's privilege and flags, records accepted requests and allows one
 * pending shutdown at a time until a veto cancels it.
 */
#include <gtest/gtest.h>
#include <kv/win_errors.h>
#include <win32/sysinfo.h>
#include <kv/winsim_protocol.h>
#include <winsim_machine/lifecycle_log.h>
#include <winsim_machine/shutdown_requests.h>

#include "machine_folder.h"

namespace kv::machine {
namespace {

constexpr uid_t kUser = 1234;

class LifecycleLogTest : public ::testing::Test {
protected:
    LifecycleLog NewLog() {
        AccountPolicy policy;
        // Every account but 4321 holds the shutdown privilege.
        policy.holdsShutdownPrivilege = [](uid_t uid) { return uid != 4321; };
        // The log's clock reads now_ each time it is called.
        return LifecycleLog(
            folder_.Path(), [this] { return now_; }, policy);
    }
    // Reduces the records to their kinds so a whole sequence can be compared in one check.
    std::vector<LifecycleKind> Kinds(const LifecycleLog& log) {
        std::vector<LifecycleRecord> records;
        EXPECT_EQ(log.Records(&records), ERROR_SUCCESS);
        std::vector<LifecycleKind> kinds;
        for (const LifecycleRecord& r : records) {
            kinds.push_back(r.kind);
        }
        return kinds;
    }
    testing::TempFolder folder_;
    int64_t now_ = 1797000000;
};

TEST_F(LifecycleLogTest, APowerCutLeavesNoOrderlyShutdownAndTheNextBootSaysSo) {
    LifecycleLog log = NewLog();
    // Set true first, so the check shows RecordBoot clearing it on an empty log.
    bool unexpected = true;
    ASSERT_EQ(log.RecordBoot(&unexpected), ERROR_SUCCESS);
    EXPECT_FALSE(unexpected);
    ShutdownAction action;
    ShutdownRequest request;
    request.flags = EWX_REBOOT;
    request.reason = SHTDN_REASON_FLAG_PLANNED;
    request.privilegeEnabled = true;
    // uid 0 with the privilege enabled; EWX_REBOOT makes the action Reboot.
    ASSERT_EQ(log.Request(0, request, &action), ERROR_SUCCESS);
    EXPECT_EQ(action, ShutdownAction::Reboot);
    ASSERT_EQ(log.RecordOrderlyShutdown(), ERROR_SUCCESS);

    // Reboot, then the power is cut: nothing is written at the cut.
    LifecycleLog afterReboot = NewLog();
    // The previous run ended with RecordOrderlyShutdown, so this boot is an expected one.
    ASSERT_EQ(afterReboot.RecordBoot(&unexpected), ERROR_SUCCESS);
    EXPECT_FALSE(unexpected);
    // No orderly shutdown followed the last boot, so this RecordBoot reports an unexpected end and
    // records it before its own Boot.
    LifecycleLog afterCut = NewLog();
    ASSERT_EQ(afterCut.RecordBoot(&unexpected), ERROR_SUCCESS);
    EXPECT_TRUE(unexpected);
    EXPECT_EQ(Kinds(afterCut),
              (std::vector<LifecycleKind>{LifecycleKind::Boot, LifecycleKind::ShutdownRequest,
                                          LifecycleKind::OrderlyShutdown, LifecycleKind::Boot,
                                          LifecycleKind::UnexpectedEnd, LifecycleKind::Boot}));
    std::vector<LifecycleRecord> records;
    ASSERT_EQ(afterCut.Records(&records), ERROR_SUCCESS);
    // records[1] is the ShutdownRequest; with no api set, the request is recorded under
    // ExitWindowsEx.
    EXPECT_EQ(records[1].api, "ExitWindowsEx");
    EXPECT_EQ(records[1].reason, SHTDN_REASON_FLAG_PLANNED);
    EXPECT_TRUE(records[1].reboot);
}

TEST_F(LifecycleLogTest, RequestsAreCheckedForThePrivilegeAndRecordedWithTheirReason) {
    LifecycleLog log = NewLog();
    bool unexpected = false;
    ASSERT_EQ(log.RecordBoot(&unexpected), ERROR_SUCCESS);
    ShutdownRequest enabled;
    enabled.flags = EWX_SHUTDOWN | EWX_FORCE;
    enabled.privilegeEnabled = true;
    ShutdownRequest notEnabled = enabled;
    notEnabled.privilegeEnabled = false;
    ShutdownRequest logoff;
    // A log-off needs no shutdown privilege, so account 4321 may ask for one.
    logoff.flags = EWX_LOGOFF;
    ShutdownRequest badFlags = enabled;
    // Replaces the flags with a value Request rejects as invalid.
    badFlags.flags = 0x1000;
    ShutdownRequest remote;
    remote.api = ShutdownRequest::kInitiateSystemShutdown;
    // A request naming another machine is rejected.
    remote.machineName = u"OTHERPC";
    remote.privilegeEnabled = true;
    ShutdownRequest initiate;
    initiate.api = ShutdownRequest::kInitiateSystemShutdown;
    initiate.message = u"Backup finished, shutting down";
    initiate.timeoutSeconds = 30;
    initiate.forceAppsClosed = true;
    initiate.reason = 0x80000000;
    initiate.privilegeEnabled = true;
    struct Case {
        uid_t caller;
        ShutdownRequest request;
        uint32_t result;
        ShutdownAction action;
    } cases[] = {
        {kUser, notEnabled, ERROR_PRIVILEGE_NOT_HELD, ShutdownAction::None},
        {4321, enabled, ERROR_PRIVILEGE_NOT_HELD, ShutdownAction::None},
        {4321, logoff, ERROR_SUCCESS, ShutdownAction::LogOff},
        {kUser, badFlags, ERROR_INVALID_PARAMETER, ShutdownAction::None},
        {0, remote, ERROR_INVALID_PARAMETER, ShutdownAction::None},
        {0, initiate, ERROR_SUCCESS, ShutdownAction::Shutdown},
        {kUser, enabled, ERROR_SHUTDOWN_IN_PROGRESS, ShutdownAction::None},
    };
    // action starts as Reboot so each refused case shows Request setting it back to None. The last
    // case fails because the initiate case was accepted and is still pending.
    for (const Case& c : cases) {
        ShutdownAction action = ShutdownAction::Reboot;
        EXPECT_EQ(log.Request(c.caller, c.request, &action), c.result);
        EXPECT_EQ(action, c.action);
    }
    std::vector<LifecycleRecord> records;
    ASSERT_EQ(log.Records(&records), ERROR_SUCCESS);
    // After the boot, only the accepted requests are recorded: the log-off and the
    // InitiateSystemShutdown one.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].kind, LifecycleKind::LogoffRequest);
    EXPECT_EQ(records[1].account, 4321u);
    EXPECT_EQ(records[2].api, "InitiateSystemShutdownExW");
    EXPECT_EQ(records[2].message, u"Backup finished, shutting down");
    EXPECT_EQ(records[2].timeoutSeconds, 30u);
    EXPECT_EQ(records[2].reason, 0x80000000u);
    // reboot is false because the initiate request did not ask for a restart.
    EXPECT_FALSE(records[2].reboot);
}

TEST_F(LifecycleLogTest, ShutdownRequestsFromTheSocketAreCheckedForTheirAccount) {
    LifecycleLog log = NewLog();
    bool unexpected = false;
    ASSERT_EQ(log.RecordBoot(&unexpected), ERROR_SUCCESS);
    std::vector<uint32_t> statuses;
    std::vector<ShutdownAction> accepted;
    std::vector<pid_t> callers;
    // The first callback gets each reply status; the second is called only for an accepted
    // shutdown, with the caller's process, account, flags and reason.
    ShutdownRequests requests(
        &log,
        [&statuses](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t>) {
            statuses.push_back(status);
        },
        [&accepted, &callers](ShutdownAction action, pid_t caller, uid_t account, uint32_t flags,
                              uint32_t reason) {
            accepted.push_back(action);
            callers.push_back(caller);
            EXPECT_EQ(account, 0u);
            EXPECT_EQ(flags, EWX_REBOOT | EWX_FORCE);
            EXPECT_EQ(reason, SHTDN_REASON_FLAG_PLANNED);
        });
    // Connect takes the client id, its account and its process id.
    requests.Connect(1, 4321, 10);  // an account without the privilege
    requests.Connect(2, 0, 11);
    // A request body is the flags, the reason and a message string, in that order.
    auto send = [&](uint64_t client, uint32_t flags) {
        wire::WireWriter w;
        w.U32(flags);
        w.U32(SHTDN_REASON_FLAG_PLANNED);
        w.Str(u"after the backup");
        requests.Handle(client, KV_WS_SYS_SHUTDOWN, 1, w.Bytes());
    };
    send(1, EWX_SHUTDOWN);
    send(2, EWX_REBOOT | EWX_FORCE);
    // Client 2's reboot is still pending, so this shutdown is refused.
    send(2, EWX_SHUTDOWN);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{ERROR_PRIVILEGE_NOT_HELD, ERROR_SUCCESS,
                                               ERROR_SHUTDOWN_IN_PROGRESS}));
    EXPECT_EQ(accepted, std::vector<ShutdownAction>{ShutdownAction::Reboot});
    EXPECT_EQ(callers, std::vector<pid_t>{11});  // the process that asked
    std::vector<LifecycleRecord> records;
    ASSERT_EQ(log.Records(&records), ERROR_SUCCESS);
    // Refused requests are not recorded: only the boot and the accepted reboot are there.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].message, u"after the backup");
    EXPECT_EQ(records[1].reason, SHTDN_REASON_FLAG_PLANNED);
}

// A program's veto cancels a shut-down (the next request is taken again) and
// is recorded with the request's reason; a session ended by a log-off is
// recorded with its account and reason; both read back.
TEST_F(LifecycleLogTest, EndSessionVetoCancelsAShutdownAndTheLogoffKeepsItsReason) {
    LifecycleLog log = NewLog();
    bool unexpected = false;
    ASSERT_EQ(log.RecordBoot(&unexpected), ERROR_SUCCESS);
    ShutdownRequest shutdown;
    shutdown.flags = EWX_SHUTDOWN;
    shutdown.reason = SHTDN_REASON_FLAG_PLANNED;
    shutdown.privilegeEnabled = true;
    ShutdownAction action = ShutdownAction::None;
    ASSERT_EQ(log.Request(0, shutdown, &action), ERROR_SUCCESS);
    // Only one shutdown may be pending at a time.
    EXPECT_EQ(log.Request(0, shutdown, &action), ERROR_SHUTDOWN_IN_PROGRESS);
    // Account 1000's veto clears the pending shutdown.
    ASSERT_EQ(log.RecordVeto(1000, "ExitWindowsEx", EWX_SHUTDOWN, SHTDN_REASON_FLAG_PLANNED,
                             /*logoff=*/false),
              ERROR_SUCCESS);
    EXPECT_FALSE(log.ShutdownRequested());
    EXPECT_EQ(log.Request(0, shutdown, &action), ERROR_SUCCESS) << "the veto cancelled it";
    // A log-off ending account 1000's session, recorded with its own flags and reason.
    ASSERT_EQ(log.RecordLoggedOff(1000, "ExitWindowsEx", EWX_FORCE, 0x00040000u), ERROR_SUCCESS);

    std::vector<LifecycleRecord> records;
    ASSERT_EQ(log.Records(&records), ERROR_SUCCESS);
    // Boot, request, veto, the request taken again, and the log-off.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[2].kind, LifecycleKind::Vetoed);
    EXPECT_EQ(records[2].account, 1000u);
    EXPECT_EQ(records[2].reason, SHTDN_REASON_FLAG_PLANNED);
    EXPECT_EQ(records[4].kind, LifecycleKind::LoggedOff);
    EXPECT_EQ(records[4].account, 1000u);
    EXPECT_EQ(records[4].flags, EWX_FORCE);
    EXPECT_EQ(records[4].reason, 0x00040000u);
}

}  // namespace
}  // namespace kv::machine
