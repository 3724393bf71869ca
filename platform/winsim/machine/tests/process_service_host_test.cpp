/*
 * Tests the host that runs service processes as real child processes. One test checks
 * SplitCommandLine's splitting of a Windows-style command line, including the quote and backslash
 * rules. Another goes through service start, a killed process, the failure-action delay on the
 * ServiceManager's clock, and the recovery command. It also covers programs the resolver cannot
 * find. A third test forks a host process and kills it, checking that the service process it
 * started ends too. The tests poll files and /proc with WaitFor, and Reap gathers the ended
 * children.
 */
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kv/win_errors.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/service.h>
#include <win32/wtext.h>
#include <winsim_machine/process_service_host.h>

#include <fstream>

#include "machine_folder.h"

namespace kv::machine {
namespace {

// Backslashes count only before a quote. An even run before a quote halves, and the quote still
// toggles quoting; an odd run leaves a literal quote. Elsewhere, backslashes stay as they are. For
// example, a\\"b c" d splits to a\b c and d.
TEST(CommandLineTest, SplitsAsTheRunTimeDoes) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> arguments;
    } cases[] = {
        {u"\"C:\\Program Files\\Korvane\\kvWinServ.exe\" -r restart",
         {u"C:\\Program Files\\Korvane\\kvWinServ.exe", u"-r", u"restart"}},
        {u"  plain   two\t", {u"plain", u"two"}},
        {u"a\\\\\"b c\" d", {u"a\\b c", u"d"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"a\\\\b", {u"a\\\\b"}},
        {u"\"\"", {u""}},
        {u"\"say \"\"hi\"\"\"", {u"say \"hi\""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << ToUtf8(c.line);
    }
}

// The tests wait for what the child processes do (no time is measured).
using kv::testing::ReadText;
using kv::testing::WaitFor;

TEST(ProcessServiceHostTest, AKilledServiceProcessRunsItsRecoveryCommandAfterTheDelay) {
    testing::TempFolder folder;
    std::string service = folder.Join("service");
    std::string recover = folder.Join("recover");
    std::ofstream(service) << "#!/bin/sh\necho \"$KV_MACHINE_ROOT $*\" > '" << folder.Join("ran")
                           << "'\nexec sleep 600\n";
    std::ofstream(recover) << "#!/bin/sh\necho \"$*\" > '" << folder.Join("recovered") << "'\n";
    chmod(service.c_str(), 0755);
    chmod(recover.c_str(), 0755);

    // The machine's program folder plays "C:\Korvane"; "x.exe" is the program "x".
    std::string dir = folder.Path();
    ProcessServiceHost host(
        [dir](const std::u16string& program) -> std::string {
            std::u16string prefix = u"C:\\Korvane\\";
            if (program.rfind(prefix, 0) != 0) {
                return {};
            }
            std::string name = ToUtf8(program.substr(prefix.size()));
            // "x.exe", 5 characters, becomes "x". A name that is exactly ".exe" is kept as it is.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") {
                name.resize(name.size() - 4);
            }
            return dir + "/" + name;
        },
        {"KV_MACHINE_ROOT=" + dir});
    RegistryStore registry(folder.Join("registry"));
    ASSERT_EQ(registry.Open(), ERROR_SUCCESS);
    uint64_t now = 1000;
    ServiceManager scm(&registry, &host, [&now] { return now; });
    // With the manager set, exits the host reaps are reported to the ServiceManager, which then
    // updates status and schedules failure actions.
    host.SetManager(&scm);

    ServiceConfig config;
    config.name = u"kvWinServ";
    config.imagePath = u"\"C:\\Korvane\\service.exe\" --as-service";
    config.startType = SERVICE_AUTO_START;
    ASSERT_EQ(scm.CreateService(SC_MANAGER_ALL_ACCESS, config), ERROR_SUCCESS);
    FailureActionsChange change;
    change.resetPeriodSeconds = 86400;
    change.command = u"\"C:\\Korvane\\recover.exe\" -r restart";
    // One action: run the command 300000 ms after a failure.
    change.actions = std::vector<FailureAction>{{SC_ACTION_RUN_COMMAND, 300000}};
    ASSERT_EQ(scm.ChangeFailureActions(SERVICE_ALL_ACCESS, u"kvWinServ", change), ERROR_SUCCESS);

    scm.StartAutoStartServices();
    ServiceStatusInfo status;
    ASSERT_EQ(scm.QueryStatus(SERVICE_QUERY_STATUS, u"kvWinServ", &status), ERROR_SUCCESS);
    ASSERT_EQ(status.currentState, SERVICE_START_PENDING);
    pid_t pid = static_cast<pid_t>(status.processId);
    ASSERT_TRUE(WaitFor([&] { return !ReadText(folder.Join("ran")).empty(); }));
    // The echoed arguments exclude the program path, so only "--as-service" follows the root.
    EXPECT_EQ(ReadText(folder.Join("ran")), dir + " --as-service\n");

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] {
        // Reap must be called for the kill to be seen; the status changes only after the ended
        // child is gathered.
        host.Reap();
        scm.QueryStatus(SERVICE_QUERY_STATUS, u"kvWinServ", &status);
        return status.currentState == SERVICE_STOPPED;
    }));
    EXPECT_EQ(status.win32ExitCode, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
    // Only after the clock has moved by the full delay does Tick run the recovery command.
    now += 300000;
    scm.Tick();
    ASSERT_TRUE(WaitFor([&] { return !ReadText(folder.Join("recovered")).empty(); }));
    EXPECT_EQ(ReadText(folder.Join("recovered")), "-r restart\n");
    host.Reap();

    // A program that is not there is reported at the start.
    ServiceConfig missing = config;
    missing.name = u"Missing";
    missing.imagePath = u"C:\\Korvane\\absent.exe";
    ASSERT_EQ(scm.CreateService(SC_MANAGER_ALL_ACCESS, missing), ERROR_SUCCESS);
    EXPECT_EQ(scm.StartService(SERVICE_ALL_ACCESS, u"Missing", {}, nullptr), ERROR_FILE_NOT_FOUND);
    ServiceConfig elsewhere = config;
    elsewhere.name = u"Elsewhere";
    // A path outside the mapped prefix resolves to an empty string, which is reported as
    // ERROR_FILE_NOT_FOUND just like a missing file.
    elsewhere.imagePath = u"D:\\other.exe";
    ASSERT_EQ(scm.CreateService(SC_MANAGER_ALL_ACCESS, elsewhere), ERROR_SUCCESS);
    EXPECT_EQ(scm.StartService(SERVICE_ALL_ACCESS, u"Elsewhere", {}, nullptr),
              ERROR_FILE_NOT_FOUND);
}

// Killing the machine's host is a power cut: the service processes it
// started end with it, at once, instead of running on until they notice.
TEST(ProcessServiceHostTest, AServiceProcessEndsWithItsHost) {
    testing::TempFolder folder;
    std::string service = folder.Join("service");
    std::ofstream(service) << "#!/bin/sh\nexec sleep 600\n";
    chmod(service.c_str(), 0755);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t hostPid = fork();
    ASSERT_GE(hostPid, 0);
    // The forked child acts as the machine's host. It starts the service, sends its pid through
    // the pipe, or 0 if the start failed, then waits in pause until it is killed.
    if (hostPid == 0) {
        close(report[0]);
        ProcessServiceHost host([&service](const std::u16string&) { return service; }, {});
        ServiceConfig config;
        config.name = u"kvWinServ";
        config.imagePath = u"C:\\Korvane\\service.exe";
        pid_t pid = 0;
        if (host.StartServiceProcess(config, &pid) != ERROR_SUCCESS) {
            pid = 0;
        }
        if (write(report[1], &pid, sizeof pid) != sizeof pid) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t servicePid = 0;
    ASSERT_EQ(read(report[0], &servicePid, sizeof servicePid),
              static_cast<ssize_t>(sizeof servicePid));
    close(report[0]);
    ASSERT_GT(servicePid, 0);
    // Signal 0 only checks that the service process exists before its host is killed.
    ASSERT_EQ(kill(servicePid, 0), 0);

    ASSERT_EQ(kill(hostPid, SIGKILL), 0);
    ASSERT_EQ(waitpid(hostPid, nullptr, 0), hostPid);
    // Gone, or a zombie waiting for whoever inherited it.
    bool ended = WaitFor([&] {
        std::string stat = ReadText("/proc/" + std::to_string(servicePid) + "/stat");
        // The state letter comes two characters after the last ')'. The command name in
        // parentheses could itself contain ')', so rfind is used.
        size_t end = stat.rfind(')');
        return stat.empty() ||
               (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
    });
    // A service that outlived its host is killed here so that no sleep process is left behind.
    if (!ended) {
        kill(servicePid, SIGKILL);
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kv::machine
