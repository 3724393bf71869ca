// The storage of a running machine: per volume a device stack in the kernel
// layer and the file system mounted over it, the drivers installed on the
// machine, and the shadow copies.
//
// Per volume, bottom up: the volume device over the disk image (machine), the
// lower filters of machine.ini [Drivers] LowerFilters (each loaded as a module:
// DriverEntry once, AddDevice per volume), the shadow-copy driver (volsnap:
// copy-on-write and held writes), the file-system device (the volume mounted
// with kvvolumes over a block device whose reads and writes are IRPs sent to
// volsnap), and the Filter Manager with the minifilters of [Drivers]
// Minifilters. Every file-system write therefore passes volsnap and the lower
// filters.
//
// Everything runs on the caller's thread at PASSIVE_LEVEL (the host's thread).
#pragma once

#include <kv/snapshots.h>
#include <kv/volumes.h>
#include <ntkernel/nthost.h>
#include <winsim_machine/disk_set.h>
#include <winsim_machine/ini_file.h>
#include <winsim_machine/volume_stack.h>

#include <memory>
#include <string>
#include <vector>

namespace kv::storage {

struct VolumeStack;

// One shadow copy of a volume: a read-only device and its file-system view.
struct Snapshot {
    uint32_t number = 0;  // N of HarddiskVolumeShadowCopyN
    VolumeStack* origin = nullptr;
    KvSnapshot* cow = nullptr;
    KvVolume* view = nullptr;  // null when the view could not be mounted
    const KvBlockDevice* Device() const;
    std::u16string DevicePath() const;
};

class MachineStorage {
public:
    MachineStorage();
    ~MachineStorage();  // an orderly shutdown when still booted
    MachineStorage(const MachineStorage&) = delete;
    MachineStorage& operator=(const MachineStorage&) = delete;

    // Loads the disks (unless the host gives its own, already loaded: then
    // they must outlive this), the drivers, and builds and mounts every
    // volume's stack. A problem with one volume leaves it raw and is named in
    // `problems`.
    uint32_t Boot(const std::string& machineFolder, const kv::machine::IniFile& ini,
                  std::vector<std::string>* problems, kv::machine::DiskSet* disks = nullptr);
    // Flushes and unmounts the file systems, sends IRP_MJ_SHUTDOWN down every
    // stack, then takes the stacks apart and unloads the drivers.
    void Shutdown();

    kv::machine::DiskSet& Disks() { return *disks_; }
    VolumeStack* VolumeByLetter(char16_t letter) const;
    VolumeStack* StackOf(const kv::machine::VolumeDevice* volume) const;
    // A snapshot by its device path (case ignored), or null.
    Snapshot* SnapshotByPath(std::u16string_view path) const;

    // Commits the volumes at one instant: file-system operations frozen and
    // flushed, writes held at volsnap, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES sent
    // down each stack, one copy-on-write snapshot each, then everything
    // released. All or nothing.
    uint32_t CommitSnapshots(const std::vector<VolumeStack*>& volumes,
                             std::vector<Snapshot*>* taken);
    void ReleaseSnapshot(Snapshot* snapshot);
    // Sends IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES down from volsnap.
    uint32_t SendFlushAndHold(VolumeStack* volume);

private:
    void LoadDrivers(const std::string& machineFolder, const kv::machine::IniFile& ini,
                     std::vector<std::string>* problems);
    uint32_t BuildStack(kv::machine::VolumeDevice* volume, std::vector<std::string>* problems);

    std::string diffAreaFolder_;
    std::unique_ptr<kv::machine::DiskSet> ownDisks_;
    kv::machine::DiskSet* disks_ = nullptr;
    kv::machine::VolumeStackDevices bottoms_;
    PDRIVER_OBJECT hostDriver_ = nullptr;  // volsnap and file-system devices
    std::vector<PDRIVER_OBJECT> lowerFilters_;
    std::vector<PDRIVER_OBJECT> minifilters_;
    std::vector<std::unique_ptr<VolumeStack>> stacks_;
    std::vector<std::unique_ptr<Snapshot>> snapshots_;
    uint32_t nextSnapshotNumber_ = 1;
    bool booted_ = false;
};

}  // namespace kv::storage
