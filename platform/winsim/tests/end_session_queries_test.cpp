// The host's end of a session, driven as the host drives it: a program of an
// account's session asks to log off through the shut-down request of the
// socket, the request is answered and then carried out. The caller is a real
// process of the session on a machine folder with its session record; the
// request's answer is the moment it may end (ExitWindowsEx has returned), and
// the worst case, a caller that ends before the host goes on, must still log
// its session off.
#include <end_session_queries.h>
#include <gtest/gtest.h>
#include <kv/machine_session.h>
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <kvtest/child_watch.h>
#include <kvtest/test_machine.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/sysinfo.h>
#include <winsim_machine/lifecycle_log.h>
#include <winsim_machine/shutdown_requests.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace kv::winsim {
namespace {

using kv::machine::LifecycleKind;
using kv::machine::LifecycleLog;
using kv::machine::LifecycleRecord;
using kv::machine::ShutdownAction;
using kv::machine::ShutdownRequests;

constexpr char kLogon[] = "1f.2e.3d";
constexpr ClientId kCaller = 7;

struct CallerCase {
    const char* name;
    // The caller ends as soon as it has its answer, before the host goes on.
    bool endsOnAnswer;
};

// Its name in the test list.
void PrintTo(const CallerCase& c, std::ostream* out) {
    *out << c.name;
}

class EndSessionQueriesTest : public ::testing::TestWithParam<CallerCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "a program of an account's session needs root and the test user";
        }
        const passwd* user = getpwnam(kv::testing::TestUserName());
        ASSERT_NE(user, nullptr);
        userUid_ = user->pw_uid;
        userGid_ = user->pw_gid;
        machine_ = std::make_unique<kv::testing::TestMachine>(
            kv::testing::MachineOptions{.startHost = false});
        root_ = machine_->Root();
        // The account "User" is logged on in session 1.
        mkdir((root_ + "/sessions").c_str(), 0755);
        std::ofstream(root_ + "/sessions/.lock").close();
        std::ofstream(root_ + "/sessions/user") << "1 " << kLogon << "\n";
    }

    void TearDown() override {
        if (caller_ > 0) {
            kill(caller_, SIGKILL);
            waitpid(caller_, nullptr, 0);
        }
    }

    // A program of the session, running as the account.
    void StartCaller() {
        const std::vector<std::string> env = {std::string(KV_MACHINE_ROOT_ENV) + "=" + root_,
                                              std::string(KV_SESSION_ENV) + "=1",
                                              std::string(KV_LOGON_ENV) + "=" + kLogon};
        caller_ = fork();
        ASSERT_GE(caller_, 0);
        if (caller_ == 0) {
            std::vector<char*> envp;
            for (const std::string& e : env) {
                envp.push_back(const_cast<char*>(e.c_str()));
            }
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
            if (setgid(userGid_) != 0 || setuid(userUid_) != 0) {
                _exit(126);
            }
            execve("/bin/sleep", argv, envp.data());
            _exit(127);
        }
        // Its environment is the session's once it runs the program.
        ASSERT_TRUE(kv::testing::WaitFor([&] {
            std::ifstream in("/proc/" + std::to_string(caller_) + "/environ");
            std::string block((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            return block.find(KV_LOGON_ENV) != std::string::npos;
        }));
    }

    // The caller takes its answer and ends at once.
    void EndCaller() {
        kill(caller_, SIGKILL);
        waitpid(caller_, nullptr, 0);
        caller_ = 0;
    }

    uid_t userUid_ = 0;
    gid_t userGid_ = 0;
    std::unique_ptr<kv::testing::TestMachine> machine_;
    std::string root_;
    pid_t caller_ = 0;
};

TEST_P(EndSessionQueriesTest, EndSessionLogOffEndsTheCallersSession) {
    const CallerCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartCaller());
    const pid_t caller = caller_;

    HostServer host;
    LifecycleLog lifecycle(root_, [] { return int64_t{1000}; });
    bool unexpected = false;
    ASSERT_EQ(lifecycle.RecordBoot(&unexpected), ERROR_SUCCESS);
    MessageQueues queues([](ClientId, uint32_t, uint32_t, uint32_t, std::vector<uint8_t>) {},
                         [](pid_t, uint32_t) { return false; });
    EndSessionQueries queries(host, root_, lifecycle, queues, [](ShutdownAction) {});
    std::vector<uint32_t> answers;
    ShutdownRequests requests(
        &lifecycle,
        [&](uint64_t, uint32_t, uint32_t, uint32_t status, std::vector<uint8_t>) {
            answers.push_back(status);
            if (c.endsOnAnswer) {
                EndCaller();
            }
        },
        [&](ShutdownAction action, pid_t pid, uid_t account, uint32_t flags, uint32_t reason) {
            queries.Accepted(action, pid, account, flags, reason);
        });
    queries.SetRequests(&requests);
    queries.OnConnect(kCaller, userUid_, caller);

    // ExitWindowsEx(EWX_LOGOFF) with a planned reason.
    wire::WireWriter w;
    w.U32(EWX_LOGOFF);
    w.U32(SHTDN_REASON_FLAG_PLANNED);
    w.Str(u"");
    const std::vector<uint8_t> payload = w.Bytes();
    const KvWsHeader header{KV_WS_SYS_SHUTDOWN, 1, 0, static_cast<uint32_t>(payload.size())};
    queries.OnRequest(kCaller, header, payload);
    EXPECT_EQ(answers, std::vector<uint32_t>{ERROR_SUCCESS});

    // No program of the session has a queue: nothing is asked, the session ends.
    std::vector<LifecycleRecord> records;
    ASSERT_EQ(lifecycle.Records(&records), ERROR_SUCCESS);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, LifecycleKind::LoggedOff) << "the log-off was carried out";
    EXPECT_EQ(records.back().account, userUid_);
    EXPECT_EQ(records.back().reason, SHTDN_REASON_FLAG_PLANNED);
    EXPECT_NE(access((root_ + "/sessions/user").c_str(), F_OK), 0) << "the session record went";
    if (caller_ > 0) {
        int status = 0;
        EXPECT_TRUE(kv::testing::WaitFor([&] { return waitpid(caller_, &status, WNOHANG) > 0; }))
            << "the session's program ended";
        caller_ = 0;
    }
    queries.OnDisconnect(kCaller);
}

INSTANTIATE_TEST_SUITE_P(EndSessionQueries, EndSessionQueriesTest,
                         ::testing::Values(CallerCase{"CallerWaits", false},
                                           CallerCase{"CallerEndsOnItsAnswer", true}),
                         [](const ::testing::TestParamInfo<CallerCase>& item) {
                             return std::string(item.param.name);
                         });

}  // namespace
}  // namespace kv::winsim
