// The client as installed on a test machine, for the agent's tests against the
// real service: the service's road machine (an NTFS C:, the backup-server
// stand-in behind real plink and sshd, the service installed to start
// automatically as LocalSystem and running), with what the installation gives
// the user account besides: the data folder that Users may modify, the tray
// icons in its `resource`, the installation's key file readable, and the
// account's own SSH settings folder (PUTTYDIR) seeded with the server's host
// key. The runner stand-in listens on the machine's localhost:7321.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <kvtest/shell_command.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win32/network.h>
#include <win32/security.h>

#include <filesystem>
#include <memory>
#include <string>

#include "machine_loopback.h"
#include "road_service_fixture.h"
#include "runner_stand_in.h"

namespace kvagent::testing {

// What the installation gives the data folder: LocalSystem and the
// administrators full control, Users modify rights, all inherited.
inline constexpr const char16_t* kInstalledDataFolder =
    u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301BF;;;BU)";

class AgentInstallation : public kvws::RoadService {
protected:
    // extraIni: further machine.ini lines (a faster clock, for the waits of
    // the agent's start-up).
    explicit AgentInstallation(const std::string& extraIni = "")
        : RoadService((std::string(kvws::kOneNtfsDisk) +
                       "[Network]\nLoopback=" + FreeMachineLoopback() + "\n" + extraIni)
                          .c_str()) {}

    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "the user account needs root";
        }
        RoadService::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        data_ = DataFolder();
        ASSERT_NO_FATAL_FAILURE(GiveTheUserItsPart());
        ASSERT_NO_FATAL_FAILURE(StartRunnerStandIn());
    }

    void TearDown() override {
        runner_.reset();
        RoadService::TearDown();
    }

    // Changes to the made disks while no host has read them yet.
    virtual void AdjustDisks() {}

    // The installation makes the data folder before the service first runs
    // (the service's own "-c" below): the machine host runs by then.
    void MakeDisk() override {
        RoadService::MakeDisk();
        if (HasFatalFailure()) {
            return;
        }
        AdjustDisks();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(machine_.StartHost());
        std::filesystem::create_directories(machine_.ProgramData());
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kInstalledDataFolder, SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        const std::u16string folder = kv::ToUtf16(DataFolder());
        const BOOL made = CreateDirectoryW(folder.c_str(), &security);
        LocalFree(descriptor);
        ASSERT_TRUE(made) << GetLastError();
    }

    std::string DataFolder() const { return machine_.ProgramData() + "/Korvane"; }
    // The user account's profile and its SSH settings folder.
    std::string Home() const { return machine_.Root() + "/home"; }
    std::string UserPuttyDir() const { return Home() + "/putty"; }

    // The file the runner and the schedule dialog share.
    std::string ScheduleFile() const { return data_ + "/ScheduleCfg"; }

    std::string data_;
    std::unique_ptr<RunnerStandIn> runner_;

private:
    static void RunOrFail(const std::string& command) {
        int status = -1;
        const std::string output = kv::testing::RunShell(command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command << ": " << output;
    }

    void GiveTheUserItsPart() {
        using kv::testing::ShellQuoted;
        const std::string user = kv::testing::TestUserName();
        // The tray icons, installed with the program.
        RunOrFail("cp -r " + ShellQuoted(KV_AGENT_RESOURCE_DIR) + " " + ShellQuoted(data_) +
                  " && chmod -R a+rX " + ShellQuoted(data_ + "/resource"));
        // The account's profile and its SSH settings, seeded with the host key
        // the service's settings folder holds.
        RunOrFail("mkdir -p " + ShellQuoted(UserPuttyDir()) + " && cp -r " +
                  ShellQuoted(puttyDir_) + "/. " + ShellQuoted(UserPuttyDir()) + " && chown -R " +
                  ShellQuoted(user) + " " + ShellQuoted(Home()) + " && chmod 0700 " +
                  ShellQuoted(Home()));
        // The installation's key file, readable by the account (and the
        // folders on its way passable).
        RunOrFail("chmod a+r " + ShellQuoted(testbed_.keyFile()));
        namespace fs = std::filesystem;
        for (fs::path folder = fs::path(testbed_.keyFile()).parent_path();
             folder.has_relative_path() && folder != "/tmp"; folder = folder.parent_path()) {
            std::error_code ignored;
            fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ignored);
        }
    }

    void StartRunnerStandIn() {
        char loopback[32] = {};
        ASSERT_TRUE(KvGetLoopbackAddressA(loopback, sizeof loopback));
        runner_ = std::make_unique<RunnerStandIn>(loopback, ScheduleFile(),
                                                  [this](const std::string& kind) {
                                                      return RunService({"-s", kind}) == 0;
                                                  });
        std::string reason;
        ASSERT_TRUE(runner_->Listen(reason)) << reason;
    }
};

}  // namespace kvagent::testing
