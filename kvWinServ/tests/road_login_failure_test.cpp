// A backup that cannot log in, on the road: the real SSH client against the
// stand-in's real sshd. Each way the login fails keeps the row's codes (the
// network start failed, the SSH client's failure) and leaves its own lines in
// the log, from the client's own words: the row alone cannot tell a refused
// connection from a refused key, and a prompt of the client is never taken for
// the server's answer. An older server's answer on its error output still is.
#include "road_machine_fixture.h"
#include "service_globals.h"
#include "service_startup.h"
#include "worker_threads.h"

#include <kvNetLink.h>
#include <signal.h>

namespace kvws {
namespace {

enum class Fault { ServerDown, KeyNotAuthorised, HostKeyChanged, KeyWithPassphrase };

struct LoginCase {
    Fault fault;
    const char* name;
    const char* clientLine;  // a line of the SSH client's own
    const char* causeLine;   // the cause the session's end names
};

const LoginCase kCases[] = {
    {Fault::ServerDown, "ServerDown", "NET: SSH client: FATAL ERROR: Connection refused",
     "NET: SSH session failed - connection refused"},
    {Fault::KeyNotAuthorised, "KeyNotAuthorised", "NET: SSH client: Server refused our key",
     "NET: SSH session failed - authentication failed"},
    {Fault::HostKeyChanged, "HostKeyChanged",
     "NET: SSH client: WARNING - POTENTIAL SECURITY BREACH!",
     "NET: SSH session failed - host key changed"},
    {Fault::KeyWithPassphrase, "KeyWithPassphrase", "NET: SSH client: Passphrase for key",
     "NET: SSH session failed - key needs a passphrase"},
};

const char* const kCauseLines[] = {
    "NET: SSH session failed - connection refused",
    "NET: SSH session failed - authentication failed",
    "NET: SSH session failed - host key changed",
    "NET: SSH session failed - key needs a passphrase",
};

class LoginFailure : public RoadMachine {
protected:
    void SetUp() override {
        RoadMachine::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Configure(1);  // identity mode: the sessions go through sshd
    }
    const LoginCase& Case() const { return kCases[GetParam()]; }

    std::string Shell(const std::string& command) const {
        int status = 0;
        std::string output = RunShell("sh -c " + ShellQuoted(command) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << output;
        return output;
    }

    // The stand-in's sshd ended: its address takes no connection.
    void StopSshd() const {
        const pid_t pid = static_cast<pid_t>(std::stol(ReadWhole(testbed_.ServerPidFiles()[0])));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        bool ended = false;
        for (int i = 0; i < 1200 && !ended; ++i) {
            ended = kill(pid, 0) != 0;
            usleep(100000);
        }
        ASSERT_TRUE(ended) << "sshd did not end";
    }

    // One digit of the host key the client keeps for the server's address
    // differs: the server's key no longer matches it.
    void ChangeCachedHostKey() const {
        const std::string path = testbed_.puttyDir() + "/sshhostkeys";
        std::string keys = ReadWhole(path);
        const size_t digit = keys.find(" 0x");
        ASSERT_NE(digit, std::string::npos) << keys;
        char& c = keys[digit + 3];
        c = c == '1' ? '2' : '1';
        std::ofstream(path, std::ios::binary | std::ios::trunc) << keys;
    }

    void ApplyFault() const {
        const std::string key = machine_.Root() + "/other.ppk";
        switch (Case().fault) {
            case Fault::ServerDown:
                StopSshd();
                break;
            case Fault::KeyNotAuthorised:
                Shell("puttygen -q -t ed25519 -C korvane-other --new-passphrase /dev/null -o " +
                      ShellQuoted(key));
                ASSERT_TRUE(SetInstallationSetting(u"KeyFile", key));
                break;
            case Fault::HostKeyChanged:
                ChangeCachedHostKey();
                break;
            case Fault::KeyWithPassphrase: {
                const std::string words = machine_.Root() + "/words";
                std::ofstream(words) << "a passphrase\n";
                Shell("puttygen -q " + ShellQuoted(testbed_.keyFile()) + " -P --new-passphrase " +
                      ShellQuoted(words) + " -o " + ShellQuoted(key));
                ASSERT_TRUE(SetInstallationSetting(u"KeyFile", key));
                break;
            }
        }
    }
};

TEST_P(LoginFailure, EachSshFailureKeepsTheRowCodesAndLogsItsOwnCause) {
    ASSERT_NO_FATAL_FAILURE(ApplyFault());
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    const DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    const std::string log = Log();

    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_ERROR) << log;
    EXPECT_EQ(bsi.errcode1, KVWERR_START_BSI_NETINIT) << log;
    EXPECT_EQ(bsi.errcode2, ZQNET_ERR_PLINK_EXIT_FAIL) << log;
    EXPECT_NE(log.find("tBSI: Start2_feat - ZQNET_ERR_PLINK_EXIT_FAIL"), std::string::npos) << log;

    EXPECT_NE(log.find(Case().clientLine), std::string::npos) << log;
    EXPECT_NE(log.find(Case().causeLine), std::string::npos) << log;
    for (const char* other : kCauseLines) {
        if (std::string(other) != Case().causeLine) {
            EXPECT_EQ(log.find(other), std::string::npos) << other << "\n" << log;
        }
    }
    // Nothing of the key reaches the log, and no prompt passes for an answer.
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos) << log;
    EXPECT_EQ(log.find("Private-"), std::string::npos) << log;
    EXPECT_EQ(log.find("ZQNET_ERR_NETAPI_FEAT_NOTSUP"), std::string::npos) << log;
    // The server never saw the backup's start.
    EXPECT_EQ(testbed_.CommandLog().find("live bsi"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, LoginFailure, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(kCases[param.param].name);
                         });

// An older server, whose shell answers the features command it does not know
// on its error output: the backup takes it for a server of the base features,
// starts with "bsist" and completes.
class LoginFailureOldServer : public RoadMachine {};

TEST_P(LoginFailureOldServer, AFeaturesAnswerOnStandardErrorFallsBackToTheBaseFeatures) {
    testbed_.Control(R"({"answer": {"feat": "Command not found!"}, "stderr": {"feat": {}}})");
    ServiceStartup(false);
    SetEvent(Globals().events.backup[kBackupStatic]);
    const DbBsiRow bsi = WaitForBackupEnd();
    ServiceShutdown(false, nullptr);
    const std::string log = Log();
    const std::string commands = testbed_.CommandLog();

    EXPECT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED) << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
                                                   << log;
    EXPECT_NE(commands.find("\"answered_on\": \"stderr\""), std::string::npos) << commands;
    EXPECT_NE(commands.find("live bsist"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("live bsion"), std::string::npos) << commands;
    // The server's words are still logged as what the client wrote there.
    EXPECT_NE(log.find("NET: SSH client: Command not found!"), std::string::npos) << log;
    ExpectImageHoldsTheFiles();
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, LoginFailureOldServer, ::testing::Values(1));

}  // namespace
}  // namespace kvws
