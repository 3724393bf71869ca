// The account's session as the machine starts it: the driven agent registered
// as the machine's Run entry, the account logged on and off through winsim's
// session commands. For the tests built with the path of winsim.
#pragma once

#include <string>
#include <vector>

#include "installed_agent_fixture.h"

namespace kvagent::testing {

class RunEntrySession : public InstalledAgent {
protected:
    using InstalledAgent::InstalledAgent;

    // Registers the driven agent, on the display and with its driver on
    // `socket` (and these "NAME=value" settings), as the machine's Run entry.
    void RegisterAgentAsRunEntry(const std::string& socket,
                                 const std::vector<std::string>& environment = {}) {
        const std::string suppressions = WriteLeakSuppressions();
        std::string command = "\"/usr/bin/env\" \"DISPLAY=" + gui_.Display();
        for (const std::string& setting : environment) {
            command += "\" \"" + setting;
        }
        command += "\" \"" + std::string(driver::kSocketVariable) + "=" + socket +
                   "\" \"LSAN_OPTIONS=suppressions=" + suppressions + "\" \"" +
                   KV_AGENT_DRIVEN_PATH + "\" -a";
        const std::u16string line = kv::ToUtf16(command);
        HKEY run = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &run, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(run, u"KorvaneAgent", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(line.c_str()),
                                 static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(run);
    }

    // The account logged on while the service runs a one-time backup whose
    // end the server holds: the agent started by the Run entry (with these
    // settings, its driver on `socket`), its icon set and its start-up check
    // passed.
    void LogOnDuringOneTimeBackup(const std::string& socket,
                                  const std::vector<std::string>& environment = {}) {
        using kv::testing::WaitFor;
        HoldBackupEnd();
        ASSERT_EQ(RunService({"-s", "bstat"}), 0);
        ASSERT_TRUE(WaitFor([&] { return ReadStateRows().state.state == ZQSDB_STATEMAN_BSI; },
                            kInstalledAgentPolls))
            << Log();

        ASSERT_NO_FATAL_FAILURE(RegisterAgentAsRunEntry(socket, environment));
        ASSERT_EQ(SessionCommand("logon"), 0);

        AgentDriverClient agent(socket);
        ASSERT_TRUE(WaitFor([&] { return agent.Tray()["installed"] == "1"; }, kInstalledAgentPolls))
            << AgentLog();
        ASSERT_TRUE(WaitFor([&] { return LoggedLine("AGENT: ROTATELOG_TIMER_START"); },
                            kInstalledAgentPolls))
            << AgentLog();
    }

    // winsim's session command (`logon`, `logoff`) for the account, with
    // these options after it; its exit status.
    int SessionCommand(const std::string& command, const std::string& options = std::string()) {
        int status = -1;
        kv::testing::RunShell(std::string(KV_WINSIM_PATH) + " " + command + " " +
                                  kv::testing::ShellQuoted(machine_.Root()) + " User" +
                                  (options.empty() ? "" : " " + options) + " >/dev/null 2>&1",
                              &status);
        return status;
    }
};

}  // namespace kvagent::testing
