// What the settings dialog's tests stand on: a test machine whose data
// folder is the working folder, KVAgent.db as a real SQLite file with the
// config row of the case, and a stand-in for the backup service's request
// thread that answers request 30006 by writing the case's struct.toc.
#pragma once

#include <kvDiskProbe.h>
#include <kvStateDb.h>
#include <kvtest/test_machine.h>
#include <kvtest/testbed_instance.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvagent::testing {

// A volume of a table of contents as a case describes it.
struct VolumeSpec {
    const char* imageName;  // "d0001-p0001.bkp"; ".img" entries are not listed
    UINT32 partitionType;
    char16_t letter;  // 0: none
    const char* label;
    UINT64 sizeBytes;
    UINT64 freeBytes;
};

struct DiskSpec {
    UINT32 status;  // 0 empty, 1 basic, 2 dynamic, 3 GPT, 4 raw
    UINT64 capacity;
    std::vector<VolumeSpec> volumes;
    UINT32 sectorSize = 512;  // the table counts the volumes' sizes in these
};

std::unique_ptr<TocDataStruct> MakeToc(const std::vector<DiskSpec>& disks);

// The system disk of a machine as a person might have it: 120 GiB, basic,
// its boot record, an NTFS volume C: ("System") and a FAT32 volume D:.
DiskSpec SystemDisk();

// How the stand-in answers request 30006.
enum class ServiceAnswer {
    WritesToc,    // writes the table and acknowledges
    WritesShort,  // writes the first kilobyte of the table and acknowledges
    Absent,       // no service: the request events do not exist
    Silent,       // takes the request and never answers
};

class RequestResponder {
public:
    RequestResponder(ServiceAnswer answer, const TocDataStruct* toc, std::string tocPath);
    ~RequestResponder();
    bool Ready() const { return ready_; }
    int RequestsTaken() const { return taken_.load(); }

private:
    void Run();

    ServiceAnswer answer_;
    const TocDataStruct* toc_;
    std::string tocPath_;
    HANDLE events_[ZQSDB_EVENT_COUNT] = {};
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

// The machine, its data folder made the working folder.
class SettingsMachine {
public:
    explicit SettingsMachine(double clockRate = 1.0);
    // A machine of the options given (clock start, time zone).
    explicit SettingsMachine(const kv::testing::MachineOptions& options);
    bool Ready() const { return ready_; }
    // The data folder as a Linux path.
    const std::string& DataFolder() const { return dataFolder_; }
    std::string DataFile(const std::string& name) const { return dataFolder_ + "/" + name; }
    // The machine's folder (lifecycle.log, machine.ini) as a Linux path.
    const std::string& MachineRoot() const { return machine_.Root(); }
    // Stores the config row (client, server, cid, disk) in a new KVAgent.db.
    bool StoreConfig(const char* client, const char* server, const char* cid, const char* disk);
    // The messages of kvagent.log, without their time stamps.
    std::vector<std::string> LogMessages() const;
    // Whether any file of the machine's folder holds the text.
    bool AnyFileHolds(const std::string& text) const;

private:
    kv::testing::TestMachine machine_;
    std::string dataFolder_;
    bool ready_ = false;
};

// A dialog case's start: the dialogs' GUI running and a ready machine made
// into machine. Fails the case (call it under ASSERT_NO_FATAL_FAILURE) when
// either cannot be had.
void StartGuiAndMachine(std::unique_ptr<SettingsMachine>& machine);

// The backup-server stand-in for a dialog case that logs in: started in a new
// folder under /tmp named after `prefix`, its host key given to the test
// process (PUTTYDIR), the installation's SharedText and KeyFile pointing at
// it. `skipReason` is set when the stand-in cannot run here (the case then
// skips); a setting that cannot be stored fails the case (call it under
// ASSERT_NO_FATAL_FAILURE).
void StartLoginTestbed(kv::testing::TestbedInstance& testbed, const std::string& prefix,
                       std::string& folder, std::string& skipReason);
// Its end: the stand-in stopped, PUTTYDIR unset, the folder removed.
void StopLoginTestbed(kv::testing::TestbedInstance& testbed, const std::string& folder);

}  // namespace kvagent::testing
