// The installation the agent's machine tests share, as the user account finds
// it: the service installed and running, and everything the agent needs of the
// installation within the account's reach.
#include <arpa/inet.h>
#include <kvStateDb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>

#include "agent_installation_fixture.h"

namespace kvagent::testing {
namespace {

using kv::testing::ShellQuoted;

// Opens the database and writes the config row's client name back as it
// reads it: what the agent's configuration step does as the user.
KV_TEST_CHILD(rewrite_config) {
    if (argc != 1) {
        return 10;
    }
    const std::string path = argv[0];
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(std::u16string(path.begin(), path.end()).c_str(), &db) != 0) {
        return 11;
    }
    DbConfigRow config{};
    int result = ZQSDB_getconfig(db, &config) != 0 ? 12 : 0;
    if (result == 0) {
        result = ZQSDB_setconfig(db, &config) != 0 ? 13 : 0;
    }
    ZQSDB_closeDB(&db);
    return result;
}

class AgentStateInstallation : public AgentInstallation {
protected:
    int RunAsUser(const std::string& script) const {
        return machine_.RunAs("User", {"/bin/sh", "-c", script});
    }
};

TEST_P(AgentStateInstallation, ServiceRunsAndTheUserReachesItsPart) {
    kvws::ServiceKey key;
    ASSERT_TRUE(key.Open());
    EXPECT_EQ(key.Number(u"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(key.Text(u"ObjectName"), u"LocalSystem");
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));

    struct Reach {
        const char* what;
        std::string script;
    };
    const Reach reaches[] = {
        {"the key file", "test -r " + ShellQuoted(testbed_.keyFile())},
        {"the host key", "grep -q . " + ShellQuoted(UserPuttyDir() + "/sshhostkeys")},
        {"the tray icons", "test -n \"$(ls " + ShellQuoted(data_ + "/resource") + ")\" && cat " +
                               ShellQuoted(data_) + "/resource/* >/dev/null"},
        {"a new file in the data folder", "echo x > " + ShellQuoted(data_ + "/kvagent.log")},
    };
    for (const Reach& reach : reaches) {
        EXPECT_EQ(RunAsUser(reach.script), 0) << reach.what;
    }
    // The database the service made, written by the account.
    EXPECT_EQ(machine_.RunAs("User", kv::testing::ChildArgv("rewrite_config", {DatabaseFile()})),
              0);
    // The service reads it on after the account wrote it.
    EXPECT_EQ(RunService({"-c"}), 0) << Log();
}

// The stand-in is on the machine's own localhost, where the agent looks for
// the runner.
TEST_P(AgentStateInstallation, RunnerStandInOnTheMachinesLocalhost) {
    char loopback[32] = {};
    ASSERT_TRUE(KvGetLoopbackAddressA(loopback, sizeof loopback));
    EXPECT_STRNE(loopback, "127.0.0.1") << "an address of the machine's own";
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kRunnerPort);
    inet_pton(AF_INET, loopback, &peer.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    const std::uint8_t reload[6] = {kReloadSchedulesCode, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, reload, sizeof reload, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(runner_->WaitForMessages(1));
    close(fd);
}

// A due one-time backup through the stand-in: the schedule file gone, the
// real service's backup started and ended well with the volume's files at the
// server, and the connected client told with 0x40.
TEST_P(AgentStateInstallation, RunnerStandInStartsTheServicesBackup) {
    char loopback[32] = {};
    ASSERT_TRUE(KvGetLoopbackAddressA(loopback, sizeof loopback));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kRunnerPort);
    inet_pton(AF_INET, loopback, &peer.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    ASSERT_TRUE(runner_->WaitForClients(1));
    std::ofstream(ScheduleFile()) << "13:12:2026:09:30:OTB";

    ASSERT_TRUE(runner_->StartScheduledBackup("bstat")) << Log();
    const timeval bound{120, 0};  // a bound for a fault, never a measure
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::uint8_t told[6] = {};
    ASSERT_EQ(recv(fd, told, sizeof told, MSG_WAITALL), 6);
    EXPECT_EQ(told[0], kBackupStartedCode);
    EXPECT_FALSE(std::filesystem::exists(ScheduleFile()));
    const DbBsiRow bsi = WaitForBackupEnd();
    EXPECT_EQ(bsi.state, static_cast<UINT32>(ZQSDB_STATEBSI_COMPLETED))
        << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
        << Log();
    ExpectImageHoldsTheFiles();
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(IdentityMode, AgentStateInstallation, ::testing::Values(1));

}  // namespace
}  // namespace kvagent::testing
