// The machine of the road with the service installed on it: an automatic-start
// service in a process of its own, started by the machine's service control
// manager, whose failure action starts it again, and the waits and readings
// the tests of that road share.
#pragma once

#include "road_machine_fixture.h"
#include "service_control_fixture.h"

#include <win32/machine.h>

namespace kvws {

// The failure action's delay while these tests run (machine time): the
// installed five minutes would be a hundred seconds of the test's time.
constexpr DWORD kTestRestartDelayMs = 3000;

class RoadService : public RoadMachine {
protected:
    using RoadMachine::RoadMachine;

    void SetUp() override {
        // Service processes get the host's environment: the SSH client's
        // settings folder, where the testbed puts its host key, must be in it
        // before the host starts.
        puttyDir_ = machine_.Root() + "/putty";
        setenv("PUTTYDIR", puttyDir_.c_str(), 1);
        RoadMachine::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(testbed_.puttyDir(), puttyDir_);
        ASSERT_EQ(RunService({"-i"}), 0);
        ASSERT_NO_FATAL_FAILURE(ShortenRestartDelay());
        ASSERT_EQ(RunService({"-r"}), 0);
        ASSERT_TRUE(WaitForLogged("KVWINSERVE_READY", 1)) << Log();
        installed_ = true;
    }

    void TearDown() override {
        RoadMachine::TearDown();
        if (getenv("KVWS_ROAD_SHOW") != nullptr) {
            printf("--- the service's log:\n%s--- the server's commands:\n%s", Log().c_str(),
                   testbed_.CommandLog().c_str());
        }
        // No service process outlives the machine.
        if (installed_ && machine_.HostRunning() && Reconnected()) {
            RunService({"-k"});
            WaitUntil(60, [&] { return ServiceState() == SERVICE_STOPPED; });
        }
    }

    // The installed failure action, with its command as installed and a
    // shorter delay.
    void ShortenRestartDelay() {
        ServiceKey key;
        ASSERT_TRUE(key.Open());
        std::u16string command = key.Text(u"FailureCommand");
        ASSERT_FALSE(command.empty());
        SC_HANDLE service = OpenInstalledService(SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr) << GetLastError();
        WCHAR rebootMessage[] = u"";
        SC_ACTION action{SC_ACTION_RUN_COMMAND, kTestRestartDelayMs};
        SERVICE_FAILURE_ACTIONSW actions{86400, rebootMessage, command.data(), 1, &action};
        EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
            << GetLastError();
        CloseServiceHandle(service);
    }

    static SERVICE_STATUS_PROCESS ServiceStatus() {
        SERVICE_STATUS_PROCESS status{};
        SC_HANDLE service = OpenInstalledService(SERVICE_QUERY_STATUS);
        if (service != nullptr) {
            status = Status(service);
            CloseServiceHandle(service);
        }
        return status;
    }
    static DWORD ServiceState() { return ServiceStatus().dwCurrentState; }

    // Polls for up to `seconds` of wall time.
    template <typename Condition>
    static bool WaitUntil(int seconds, Condition condition) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (condition()) {
                return true;
            }
            usleep(100000);
        }
        return condition();
    }

    int CountLogged(const std::string& message) const { return CountMessages(Log(), message); }
    bool LoggedStart(const std::string& start) const { return AnyMessageStarts(Log(), start); }
    bool WaitForLogged(const std::string& message, int count) const {
        return WaitUntil(60, [&] { return CountLogged(message) >= count; });
    }

    // The rows as the service wrote them last; retried while the service
    // holds the database.
    StateRows ReadRows() const {
        StateRows rows;
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (TryReadStateRows(rows)) {
                return rows;
            }
            usleep(100000);
        }
        ADD_FAILURE() << "the state rows cannot be read";
        return rows;
    }

    // The syncs the server saw end well ("live ciben").
    int SyncsEnded() const { return CountWords(" ciben "); }
    int SyncsStarted() const { return CountWords(" cibst "); }
    int CountWords(const std::string& word) const { return CountIn(testbed_.CommandLog(), word); }
    static int CountIn(const std::string& text, const std::string& word) {
        return static_cast<int>(CountOf(text, word));
    }

    // Until the service runs again in another process than `first`; up to a
    // minute.
    bool RestartedAfter(pid_t first) const {
        return WaitUntil(60, [&] {
            SERVICE_STATUS_PROCESS now = ServiceStatus();
            return now.dwCurrentState == SERVICE_RUNNING &&
                   static_cast<pid_t>(now.dwProcessId) != first;
        });
    }
    // Until the server has seen `count` syncs end and the service has written
    // the end of the last (the row active again); up to three minutes, as a
    // sync starts a machine minute after the last.
    bool WaitForSyncsEnded(int count) const {
        return WaitUntil(180, [&] {
            return SyncsEnded() >= count && ReadRows().cib.state == ZQSDB_STATECIB_ACT;
        });
    }

    // A protection backup at the configured pace, then protection active.
    // The running service's protection sends its syncs' blocks `syncPaceMs`
    // apart, a sync `syncint` minutes after the last, while the database says
    // pace 0 and a minute again for the service that starts next (after a
    // reboot, a restart).
    void StartProtection(UINT32 syncPaceMs = 0, UINT32 syncint = 1) {
        const bool paced = syncPaceMs != 0 || syncint != 1;
        if (paced) {
            HoldBackupEnd();
        }
        ASSERT_EQ(RunService({"-s", "bprot"}), 0) << Log();
        if (paced) {
            ASSERT_NO_FATAL_FAILURE(PaceProtectionFromTheHandOver(syncPaceMs, syncint));
        }
        DbBsiRow bsi = WaitForBackupEnd();
        ASSERT_EQ(bsi.state, ZQSDB_STATEBSI_COMPLETED)
            << bsi.errcode1 << "/" << bsi.errcode2 << "\n"
            << Log();
        ASSERT_TRUE(WaitUntil(60, [&] {
            StateRows rows = ReadRows();
            return rows.cib.state == ZQSDB_STATECIB_ACT && rows.state.state == ZQSDB_STATEMAN_CIB;
        })) << Log();
        if (paced) {
            ASSERT_NO_FATAL_FAILURE(SetPace(0, 1));
        }
    }

    // Files of random content written whole on C:, remembered for the image.
    void WriteFiles(const std::string& prefix, int count, unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < count; ++i) {
            std::string name = prefix + std::to_string(i) + ".bin";
            std::string content(4096 * (4 + random() % 32), '\0');
            for (char& c : content) {
                c = static_cast<char>(random());
            }
            ASSERT_TRUE(
                WriteMachineFile(u"C:\\" + std::u16string(name.begin(), name.end()), content))
                << name;
            files_[name] = content;
        }
    }

    // Until the process is gone (no zombie: the machine's processes are
    // reaped by whoever inherits them).
    static bool ProcessEnded(pid_t pid) {
        return WaitUntil(30, [&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            size_t end = text.rfind(')');
            return !stat.is_open() || text.empty() ||
                   (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z');
        });
    }

    std::string ServicesLog() const { return ReadWhole(machine_.Root() + "/services.log"); }

    std::string puttyDir_;
    bool installed_ = false;
};

}  // namespace kvws
