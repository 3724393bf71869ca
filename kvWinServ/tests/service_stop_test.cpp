// The service's stop through the machine's service control manager while a
// worker outlives the stop limit holding a snapshot set: the manager sees a
// pending stop with a checkpoint for every second the stop takes, and the set
// is released before the service reports that it stopped, so that the
// shadow-copy helper does not outlive the service with a snapshot held.
#include "service_control.h"
#include "service_globals.h"
#include "worker_threads.h"

#include <gtest/gtest.h>
#include <kvShadow.h>
#include <kvtest/service_manager.h>
#include <kvtest/shell_command.h>
#include <kvtest/test_machine.h>
#include <unistd.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvws {
namespace {

using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::Status;

constexpr const char* kHeldFile = "held.txt";

// tBSI of the service below: takes a snapshot set of C: as a backup does,
// writes the start's result and the snapshot's device to the data folder, and
// never ends, as a worker waiting on a helper that hangs.
DWORD WINAPI HoldingBackupMain(LPVOID) {
    ConfirmBackupStart();
    ServiceGlobals& g = Globals();
    ZQVSS_initVSSparams(&g.vss, 0);
    KvWcsCopy(g.vss.Volumes[0], ZQVSS_TEXT_CHARS, u"C:");
    g.vss.VolumeCount = 1;
    const UINT32 started = ZQVSS_vss_start(&g.vss);
    const std::u16string device(g.vss.Snaps[0].DevicePath);
    std::ofstream(kv::ToUtf8(g.dataFolder) + "/" + kHeldFile) << started << "\n"
                                                              << kv::ToUtf8(device) << "\n";
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 0;
}

// The service program with that tBSI, started by the service control manager.
KV_TEST_CHILD(holding_service) {
    WorkerMains mains = DefaultWorkerMains();
    mains.backup = HoldingBackupMain;
    SetWorkerMains(mains);
    return RunServiceDispatcher("holding_service");
}

bool SnapshotOpens(const std::u16string& device) {
    HANDLE snapshot = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(snapshot);
    return true;
}

// A machine five times as fast (the 58 s stop limit passes in 12 s) with an
// NTFS disk C: and the shadow-copy helper in its System32.
class ServiceStop : public ::testing::Test {
protected:
    static kv::testing::MachineOptions Options() {
        kv::testing::MachineOptions options;
        options.clockRate = 5;
        options.startHost = false;  // the host reads its disks when it starts
        options.extraIni = "[disk0]\nimage=disks/c.img\npartition1=C\n";
        return options;
    }

    void SetUp() override {
        const std::string system32 = machine_.Root() + "/Windows/System32";
        std::filesystem::create_directories(system32);
        std::filesystem::create_symlink(KV_GLIMR_PROGRAM, system32 + "/Glimr64.exe");
        const std::string disks = machine_.Root() + "/disks";
        std::filesystem::create_directories(disks);
        int status = 0;
        const std::string script =
            "set -e; cd " + ShellQuoted(disks) +
            "; truncate -s 24M part.img; mkntfs -F -Q -q -s 512 -c 4096 -p 2048 -H 64 -S 32 "
            "part.img 2>/dev/null; truncate -s 26M c.img; echo '2048,,7' | sfdisk -q c.img "
            ">/dev/null; dd if=part.img of=c.img bs=512 seek=2048 conv=notrunc,sparse "
            "status=none; rm part.img 2>&1";
        const std::string output = RunShell("sh -c " + ShellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(machine_.StartHost());
    }

    std::string DataFile(const std::string& name) const {
        return machine_.ProgramData() + "/Korvane/" + name;
    }
    std::string Log() const {
        std::ifstream in(DataFile("kvWinServ.log"), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    kv::testing::TestMachine machine_{Options()};
};

TEST_F(ServiceStop, AWorkerPastTheStopLimitKeepsTheStopPendingAndItsSnapshotSetIsReleased) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    const std::u16string image = kv::testing::ChildCommandLine("holding_service");
    SC_HANDLE service =
        CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();

    // The worker holds its snapshot set (up to two minutes for a loaded machine).
    std::string started;
    std::string device;
    for (int i = 0; i < 1200 && device.empty(); ++i) {
        std::ifstream held(DataFile(kHeldFile));
        std::getline(held, started);
        std::getline(held, device);
        if (device.empty()) {
            usleep(100000);
        }
    }
    ASSERT_EQ(started, "0") << Log();
    ASSERT_FALSE(device.empty()) << Log();
    const std::u16string snapshot = kv::ToUtf16(device);
    ASSERT_TRUE(SnapshotOpens(snapshot));

    // The manager's stop waits for the handler, which stops the threads: it
    // runs beside the watch of the status.
    std::thread stopper([service] {
        SERVICE_STATUS answered{};
        ControlService(service, SERVICE_CONTROL_STOP, &answered);
    });
    std::vector<SERVICE_STATUS_PROCESS> pending;  // each checkpoint seen, in order
    SERVICE_STATUS_PROCESS status{};
    for (int i = 0; i < 60000; ++i) {  // at most five minutes
        status = Status(service);
        if (status.dwCurrentState == SERVICE_STOPPED) {
            break;
        }
        if (status.dwCurrentState == SERVICE_STOP_PENDING &&
            (pending.empty() || pending.back().dwCheckPoint != status.dwCheckPoint)) {
            pending.push_back(status);
        }
        usleep(5000);
    }
    stopper.join();
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << Log();
    EXPECT_EQ(status.dwWin32ExitCode, 0u);

    // Twelve seconds of pending stop: several of its checkpoints were seen,
    // each later one higher, each with the time the stop may still take.
    EXPECT_GE(pending.size(), 2u);
    for (size_t i = 0; i < pending.size(); ++i) {
        const SERVICE_STATUS_PROCESS& seen = pending[i];
        SCOPED_TRACE("checkpoint " + std::to_string(seen.dwCheckPoint));
        EXPECT_EQ(seen.dwControlsAccepted, 0u);
        EXPECT_GE(seen.dwCheckPoint, 1u);
        EXPECT_LE(seen.dwCheckPoint, 1u + kStopLimitMs / 1000);
        EXPECT_EQ(seen.dwWaitHint, seen.dwCheckPoint == 1 ? kStopLimitMs + 2000 : 3000u);
        if (i > 0) {
            EXPECT_GT(seen.dwCheckPoint, pending[i - 1].dwCheckPoint);
        }
    }
    const std::string log = Log();
    EXPECT_NE(log.find("STOP: ThreadForce"), std::string::npos) << log;
    EXPECT_NE(log.find("KVWINSERVE_MANUAL_END"), std::string::npos) << log;
    // The set was released with the service's stop.
    EXPECT_FALSE(SnapshotOpens(snapshot));

    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

}  // namespace
}  // namespace kvws
