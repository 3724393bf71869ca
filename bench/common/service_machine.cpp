/*
 * Runs the service under test on a TestMachine whose disk is built from a partition image, and
 * points it at a testbed. Prepare builds the machine, its disk, its host, the installation
 * settings, the service's installation and its database configuration, in that order. StartService
 * and StopService track the service's process id, which the peak-memory readers need. Every
 * ServiceMachine registers in LiveMachines, and StartProgramTestbed records the testbed, so
 * FailProgram can stop each running service and then the testbed before it exits.
 */
#include "service_machine.h"

#include "plink_cores.h"
#include "testbed_cores.h"

#include "temp_folder.h"

#include <fcntl.h>
#include <kvtest/installation_setting.h>
#include <kvtest/shell_command.h>
#include <unistd.h>
#include <win32/registry.h>
#include <win32/windows.h>
#include <win32/wtext.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kv::bench {
namespace {

using kv::testing::SetInstallationSetting;
using kv::testing::ShellQuoted;

// 1 << 20 = 1,048,576 bytes: where the partition's data starts in the disk image.
constexpr uint64_t kPartitionStart = 1 << 20;

TestbedInstance* runningTestbed = nullptr;  // stopped when the program fails

std::u16string Wide(const std::string& text) {
    // Each char becomes one char16_t unit, unchanged.
    return std::u16string(text.begin(), text.end());
}

// The service's state, backup and protection rows as it wrote them last
// (zeros when the database cannot be read).
struct StateRows {
    DbStateRow state{};
    DbBsiRow bsi{};
    DbCibRow cib{};
};

StateRows ReadStateRows(const std::u16string& database) {
    StateRows rows;
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(database.c_str(), &db) == 0) {
        ZQSDB_getstate(db, &rows.state, &rows.bsi, &rows.cib);
        ZQSDB_closeDB(&db);
    }
    return rows;
}

// The service's process id as the service control manager reports it; 0 when stopped.
DWORD ServiceProcessId(DWORD* state) {
    *state = 0;
    // The state stays 0 when the manager, the service or its status cannot be had, and an id is
    // returned only while the state is SERVICE_RUNNING.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 0;
    }
    SC_HANDLE service = OpenServiceW(manager, u"kvWinServ", SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service != nullptr) {
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                 sizeof status, &needed)) {
            *state = status.dwCurrentState;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return *state == SERVICE_RUNNING ? status.dwProcessId : 0;
}

template <typename Condition>
bool WaitUntil(Condition condition, int seconds) {
    // Polls every 10 ms, seconds × 100 times: 120 gives 12,000 looks, about two minutes plus the
    // time the condition itself takes.
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition()) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

}  // namespace

std::set<ServiceMachine*>& LiveMachines();

bool MakeDiskImage(const std::string& partitionImage, uint64_t partitionBytes,
                   const std::string& diskImage) {
    const uint64_t diskBytes = kPartitionStart + partitionBytes;
    // truncate makes a sparse file the size of the partition plus kPartitionStart, and sfdisk then
    // writes a partition table into it.
    if (RunShell("truncate -s " + std::to_string(diskBytes) + " " + ShellQuoted(diskImage) +
                 " && echo '2048,,7' | sfdisk -q " + ShellQuoted(diskImage) + " >/dev/null") != 0) {
        return false;
    }
    // Only the data of the sparse partition image is copied: its holes stay holes.
    const int in = open(partitionImage.c_str(), O_RDONLY);
    const int out = open(diskImage.c_str(), O_WRONLY);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (ok) {
        // SEEK_DATA finds the next run of data at or after `at`, and SEEK_HOLE finds where that
        // run ends. Each run is written kPartitionStart further on, so partition byte 4096 lands
        // at 1,052,672.
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            break;  // no data after `at`
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            // When no hole is found, the run is taken to last to the end of the partition.
            hole = static_cast<off_t>(partitionBytes);
        }
        for (off_t from = data; ok && from < hole;) {
            const size_t want = static_cast<size_t>(
                std::min<off_t>(hole - from, static_cast<off_t>(buffer.size())));
            const ssize_t got = pread(in, buffer.data(), want, from);
            // A read of nothing, a failed read or a short write ends the copy with false.
            ok = got > 0 && pwrite(out, buffer.data(), static_cast<size_t>(got),
                                   from + static_cast<off_t>(kPartitionStart)) == got;
            from += got > 0 ? got : 0;
        }
        at = hole;
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok;
}

std::set<ServiceMachine*>& LiveMachines() {
    static std::set<ServiceMachine*> machines;
    return machines;
}

ServiceMachine::ServiceMachine() {
    // Registered for the object's whole life, so AbandonAll can reach it.
    LiveMachines().insert(this);
}

ServiceMachine::~ServiceMachine() {
    LiveMachines().erase(this);
    if (servicePid_ > 0) {
        StopService();
    }
}

void ServiceMachine::AbandonAll() {
    for (ServiceMachine* machine : LiveMachines()) {
        if (machine->servicePid_ > 0) {
            machine->StopService();
        }
        // Resetting machine_ destroys each machine's TestMachine, but the machines stay in
        // LiveMachines.
        machine->machine_.reset();
    }
}

bool ServiceMachine::Prepare(const TestbedInstance& testbed, const std::string& partitionImage,
                             uint64_t partitionBytes, double clockRate, const std::string& client,
                             const std::string& clientId, std::string& reason) {
    kv::testing::MachineOptions options;
    options.clockRate = clockRate;
    options.startHost = false;  // the host reads its disks when it starts
    options.extraIni = std::string("[disk0]\nimage=disks/c.img\npartition1=C\n") +
                       "[Drivers]\nLowerFilters=" + KV_LOWER_MODULE +
                       "\nMinifilters=" + KV_FSFILTER_MODULE + "\n";
    machine_ = std::make_unique<kv::testing::TestMachine>(options);
    const std::string root = machine_->Root();
    const std::string system32 = root + "/Windows/System32";
    // These std::filesystem calls throw on failure, for example when a symlink already exists.
    std::filesystem::create_directories(system32);
    std::filesystem::create_directories(root + "/disks");
    std::filesystem::create_symlink(KV_GLIMR_PROGRAM, system32 + "/Glimr64.exe");
    std::filesystem::create_symlink(KV_CMD_PROGRAM, system32 + "/cmd.exe");
    if (!MakeDiskImage(partitionImage, partitionBytes, root + "/disks/c.img")) {
        reason = "the machine's disk image could not be made";
        return false;
    }
    if (!machine_->StartHost()) {
        reason = "the machine host did not start";
        return false;
    }
    // These are written only once the host is up; after them the service is run with "-c" and then
    // "-i", and each must exit with 0.
    if (!SetInstallationSetting(u"SharedText", testbed.sharedText()) ||
        !SetInstallationSetting(u"KeyFile", testbed.keyFile())) {
        reason = "the installation's settings could not be written";
        return false;
    }
    if (RunService({"-c"}) != 0 || RunService({"-i"}) != 0) {
        reason = "the service could not be installed";
        return false;
    }
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        reason = "no state database";
        return false;
    }
    DbConfigRow config{};
    ZQSDB_getconfig(db, &config);
    // Copies text into a fixed-size database field, bounded by ZQSDB_TEXT_CHARS.
    auto put = [](WCHAR* field, const std::string& text) {
        KvWcsCopy(field, ZQSDB_TEXT_CHARS, Wide(text).c_str());
    };
    put(config.server, testbed.address());
    put(config.client, client);
    put(config.cid, clientId);
    put(config.disk, "1");
    config.compress = 6;
    config.crypt = 1;
    config.syncdelay = 0;
    config.syncint = 1;
    config.mapsaveint = 60;
    // Both writes must succeed, and the handle is closed either way.
    const bool written = ZQSDB_setconfig(db, &config) == 0 && ZQSDB_setoption(db, &config) == 0;
    ZQSDB_closeDB(&db);
    if (!written) {
        reason = "the configuration could not be written";
    }
    return written;
}

bool ServiceMachine::Configure(int crypt, int level, unsigned syncMinutes) {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        return false;
    }
    DbConfigRow config{};
    // If the read fails, ok stays false and the altered row is never written.
    bool ok = ZQSDB_getconfig(db, &config) == 0;
    config.crypt = crypt;
    config.compress = level;
    config.syncint = syncMinutes;
    ok = ok && ZQSDB_setconfig(db, &config) == 0 && ZQSDB_setoption(db, &config) == 0;
    ZQSDB_closeDB(&db);
    return ok;
}

bool ServiceMachine::StartService(std::string& reason) {
    // The ready markers already in the log are counted first, so only a marker written by this
    // start ends the wait.
    const size_t before = ReadyLines();
    if (RunService({"-r"}) != 0) {
        reason = "the service did not start";
        return false;
    }
    DWORD state = 0;
    DWORD pid = 0;
    if (!WaitUntil([&] { return ReadyLines() > before && (pid = ServiceProcessId(&state)) != 0; },
                   120)) {
        reason = "the service did not become ready:\n" + Log();
        return false;
    }
    // From here on the destructor, ResetPeak and PeakKiB act on this process.
    servicePid_ = static_cast<pid_t>(pid);
    return true;
}

bool ServiceMachine::StopService() {
    RunService({"-k"});
    DWORD state = 0;
    const bool stopped = WaitUntil(
        [&] {
            ServiceProcessId(&state);
            // The service counts as stopped once the manager reports SERVICE_STOPPED and the last
            // known process is gone, which kill with signal 0 checks.
            return state == SERVICE_STOPPED && (servicePid_ <= 0 || kill(servicePid_, 0) != 0);
        },
        120);
    // The id is dropped even when the wait timed out.
    servicePid_ = -1;
    return stopped;
}

bool ServiceMachine::Ask(const std::string& request) const {
    return RunService({"-s", request}) == 0;
}

bool ServiceMachine::SetPrivate(const char16_t* name, bool present) const {
    ZQSDB_DBHANDLE db = nullptr;
    if (ZQSDB_openDB(DatabasePath().c_str(), &db) != 0) {
        return false;
    }
    // The value is "1" when present; otherwise null is passed.
    const bool set = ZQSDB_setprivate(db, ZQSDB_TABLE_WINSERV, name, present ? u"1" : nullptr) == 0;
    ZQSDB_closeDB(&db);
    return set;
}

bool ServiceMachine::ResetPeak() const {
    if (servicePid_ <= 0) {
        return false;
    }
    // On Linux, writing 5 to clear_refs resets the VmHWM peak that PeakKiB reads.
    std::ofstream clear("/proc/" + std::to_string(servicePid_) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

uint64_t ServiceMachine::PeakKiB() const {
    if (servicePid_ <= 0) {
        return 0;
    }
    std::ifstream status("/proc/" + std::to_string(servicePid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // VmHWM is given in kB; stoull skips the spaces after the colon and stops at " kB".
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

DbBsiRow ServiceMachine::Bsi() const {
    // Each call opens and reads the database afresh.
    return ReadStateRows(DatabasePath()).bsi;
}

DbCibRow ServiceMachine::Cib() const {
    return ReadStateRows(DatabasePath()).cib;
}

std::string ServiceMachine::Log() const {
    // The result is empty when the log does not exist yet.
    std::ifstream in(machine_->ProgramData() + "/Korvane/kvWinServ.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int ServiceMachine::RunService(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {KV_WINSERV_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The service program runs inside the machine as LocalSystem, and its exit status is returned.
    return machine_->RunAs("LocalSystem", argv);
}

std::u16string ServiceMachine::DatabasePath() const {
    return Wide(machine_->ProgramData() + "/Korvane/KVAgent.db");
}

size_t ServiceMachine::ReadyLines() const {
    const std::string log = Log();
    size_t count = 0;
    // Counts every occurrence, searching again from one past the last match.
    for (size_t at = log.find("KVWINSERVE_READY"); at != std::string::npos;
         at = log.find("KVWINSERVE_READY", at + 1)) {
        ++count;
    }
    return count;
}

double ClockRateFromEnvironment(double fallback) {
    const char* text = getenv("KV_BENCH_CLOCK_RATE");
    // atof gives 0 for text that is not a number, so such text falls back just as a zero or
    // negative rate does: "2.5" gives 2.5, and "fast" gives fallback.
    const double rate = text != nullptr ? atof(text) : fallback;
    return rate > 0 ? rate : fallback;
}

bool StartProgramTestbed(const char* program, TestbedInstance& testbed, const std::string& folder,
                         const std::string& client, const std::string& password,
                         const std::string& clientId) {
    // Recorded before Start, so a later FailProgram stops it even if it is only partly started.
    runningTestbed = &testbed;
    std::string reason;
    if (!testbed.Start(folder, reason)) {
        printf("%s: skipped, %s\n", program, reason.c_str());
        return false;
    }
    // Set in this process's environment, so every plink started afterwards, RunPlink's among them,
    // inherits it.
    setenv("PUTTYDIR", testbed.puttyDir().c_str(), 1);
    const std::string held = HoldTestbedOnItsCores(program, testbed.ServerPidFiles());
    // Every plink carrying data to this testbed, on cores of its own when
    // KV_BENCH_PLINK_CPUS names some; kept for the rest of the program.
    static PlinkCoreKeeper plinkKeeper(testbed.address(), PlinkCores(program));
    // plinkKeeper is made on the first call only; later calls keep watching the first testbed's
    // address.
    if (!held.empty()) {
        printf("%s: %s\n", program, held.c_str());
    }
    if (!testbed.AddClient(client, password, clientId)) {
        // FailProgram does not return, so reaching true means the account exists.
        FailProgram(program, "the client account could not be made");
    }
    return true;
}

void FailProgram(const char* program, const std::string& what) {
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    // Services are stopped before the testbed; exit then runs static destructors, plinkKeeper's
    // among them.
    ServiceMachine::AbandonAll();
    if (runningTestbed != nullptr) {
        runningTestbed->Stop();
    }
    exit(1);
}

}  // namespace kv::bench
