/*
 * Builds one device stack per disk volume and takes copy-on-write snapshots across several of
 * those stacks at once. Boot loads the disks, creates the bottom devices and a host driver, loads
 * the lower filter and minifilter drivers, then builds each volume's stack. Each stack, from the
 * bottom up, has the lower filters, a volsnap device, a file-system device and, when the Filter
 * Manager attaches, its devices on top. The file system is mounted through volsnap, and the
 * copy-on-write store reads and writes below it. Shutdown tears these down in reverse and runs
 * only once after a Boot.
 */
#include <kv/win_errors.h>
#include <ntkernel/ntddk.h>
#include <sys/stat.h>
#include <win32/wtext.h>
#include <winsim_storage/machine_storage.h>
#include <winsim_storage/volume_stack.h>

#include <algorithm>

namespace kv::storage {

namespace {

// Splits on ';', trims spaces and tabs from each item and drops empty items. For example, "a.so;
// ;b.so" gives {"a.so","b.so"}, and "" gives an empty list. The `<=` bound makes the text after
// the last ';' count as an item.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) {
            items.push_back(item);
        }
        start = end + 1;
    }
    return items;
}

// "kvLower" for ".../kvLower.so".
std::u16string DriverNameOf(const std::string& modulePath) {
    // With no '/' present, npos+1 wraps to 0 and the whole path is kept. Everything from the first
    // '.' is then cut off, so "x/a.b.so" gives "a".
    std::string name = modulePath.substr(modulePath.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    return kv::ToUtf16(name);
}

FLT_FILESYSTEM_TYPE FltTypeOf(KvVolume* volume) {
    // A volume on which nothing is mounted is reported as raw.
    if (volume == nullptr) {
        return FLT_FSTYPE_RAW;
    }
    switch (KvVolumeFileSystem(volume)) {
        case KvFileSystemNtfs:
            return FLT_FSTYPE_NTFS;
        case KvFileSystemFat12:
        case KvFileSystemFat16:
        case KvFileSystemFat32:
            return FLT_FSTYPE_FAT;
        case KvFileSystemExfat:
            return FLT_FSTYPE_EXFAT;
        default:
            return FLT_FSTYPE_RAW;
    }
}

// Upper-cases only ASCII a–z, leaving every other character as it is. Paths compared this way
// match without regard to case.
std::u16string Fold(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return folded;
}

// IoAttachDeviceToDeviceStack attaches to whatever device is currently on top of `below`'s stack.
// Both host devices are passed the bottom device, so creation order sets their places: the device
// created first sits under the one created next.
PDEVICE_OBJECT CreateStackDevice(PDRIVER_OBJECT driver, StackDeviceExtension::Role role,
                                 VolumeStack* stack, PDEVICE_OBJECT below) {
    PDEVICE_OBJECT device = nullptr;
    DEVICE_TYPE type = role == StackDeviceExtension::Role::Volsnap ? FILE_DEVICE_DISK
                                                                   : FILE_DEVICE_DISK_FILE_SYSTEM;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(StackDeviceExtension), nullptr, type, 0, FALSE,
                                   &device))) {
        return nullptr;
    }
    auto* ext = static_cast<StackDeviceExtension*>(device->DeviceExtension);
    ext->role = role;
    ext->stack = stack;
    ext->lower = IoAttachDeviceToDeviceStack(device, below);
    device->Flags |= DO_DIRECT_IO;
    // Other devices can attach above this one only once the initializing flag is cleared.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

}  // namespace

const KvBlockDevice* Snapshot::Device() const {
    return KvSnapshotBlockDevice(cow);
}

// For number 3 this gives "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3".
std::u16string Snapshot::DevicePath() const {
    return u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" +
           kv::ToUtf16(std::to_string(number));
}

MachineStorage::MachineStorage() = default;

MachineStorage::~MachineStorage() {
    Shutdown();
}

// Relative paths are taken from the machine folder. `path[0]` is valid because SplitList never
// returns empty items. A driver that fails to load is noted in `problems`, unloaded if an object
// was created, and the rest still load.
void MachineStorage::LoadDrivers(const std::string& machineFolder, const kv::machine::IniFile& ini,
                                 std::vector<std::string>* problems) {
    auto load = [&](const std::string& key, std::vector<PDRIVER_OBJECT>* into) {
        for (std::string path : SplitList(ini.Get("Drivers", key))) {
            if (path[0] != '/') {
                path = machineFolder + "/" + path;
            }
            PDRIVER_OBJECT driver = nullptr;
            NTSTATUS status =
                KvHostLoadDriverModule(path.c_str(), DriverNameOf(path).c_str(), &driver);
            if (!NT_SUCCESS(status)) {
                problems->push_back("driver " + path + " did not load (status " +
                                    std::to_string(static_cast<uint32_t>(status)) + ")");
                if (driver != nullptr) {
                    KvHostUnloadDriver(driver);
                }
                continue;
            }
            into->push_back(driver);
        }
    };
    load("LowerFilters", &lowerFilters_);
    load("Minifilters", &minifilters_);
}

uint32_t MachineStorage::Boot(const std::string& machineFolder, const kv::machine::IniFile& ini,
                              std::vector<std::string>* problems, kv::machine::DiskSet* disks) {
    diffAreaFolder_ = machineFolder + "/diffarea";
    // The result is ignored, so a folder that already exists is fine.
    mkdir(diffAreaFolder_.c_str(), 0700);
    // A disk set passed in is borrowed; otherwise this object loads and owns one.
    if (disks != nullptr) {
        disks_ = disks;
    } else {
        ownDisks_ = std::make_unique<kv::machine::DiskSet>();
        disks_ = ownDisks_.get();
        if (uint32_t error = disks_->Load(machineFolder, ini, problems); error != ERROR_SUCCESS) {
            return error;
        }
    }
    if (!NT_SUCCESS(bottoms_.Create(*disks_)) ||
        !NT_SUCCESS(KvHostCreateDriverObject(u"\\Driver\\volsnap", &hostDriver_))) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Every major function of the host driver goes to DispatchStackDevice, which routes by the
    // role in the device extension.
    for (PDRIVER_DISPATCH& dispatch : hostDriver_->MajorFunction) {
        dispatch = DispatchStackDevice;
    }
    // This is set before stacks are built, so if a later BuildStack fails, Shutdown still tears
    // down what was made.
    booted_ = true;
    LoadDrivers(machineFolder, ini, problems);
    for (const auto& volume : disks_->Volumes()) {
        // The first volume that fails ends Boot, and later volumes get no stack.
        if (uint32_t error = BuildStack(volume.get(), problems); error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Builds the stack in a fixed order: lower filters, volsnap, file-system device, disk queries,
// block devices, copy-on-write, mount, Filter Manager. Only out-of-memory on a host device is
// fatal; every other failure is noted in `problems` and the stack is kept.
uint32_t MachineStorage::BuildStack(kv::machine::VolumeDevice* volume,
                                    std::vector<std::string>* problems) {
    auto stack = std::make_unique<VolumeStack>();
    stack->volume = volume;
    stack->kernelName =
        u"\\Device\\HarddiskVolume" + kv::ToUtf16(std::to_string(volume->DeviceNumber()));
    stack->bottom = bottoms_.DeviceOf(volume);
    for (PDRIVER_OBJECT filter : lowerFilters_) {
        NTSTATUS status = KvHostAddDevice(filter, stack->bottom);
        if (!NT_SUCCESS(status)) {
            problems->push_back("a lower filter did not attach to " +
                                kv::ToUtf8(stack->kernelName));
        }
    }
    // Taken before volsnap attaches: this is the top of the lower filters. The copy-on-write
    // store's own I/O goes here, so it does not pass volsnap's write hook or hold.
    stack->belowVolsnap = IoGetAttachedDevice(stack->bottom);
    // Volsnap is created first so that it lies under the file-system device.
    stack->volsnap = CreateStackDevice(hostDriver_, StackDeviceExtension::Role::Volsnap,
                                       stack.get(), stack->bottom);
    stack->fileSystem = CreateStackDevice(hostDriver_, StackDeviceExtension::Role::FileSystem,
                                          stack.get(), stack->bottom);
    if (stack->volsnap == nullptr || stack->fileSystem == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The mount's disk queries: they pass volsnap and the lower filters (which
    // size their maps on them) and tell the file system the volume's length.
    GET_LENGTH_INFORMATION length{};
    ULONG returned = 0;
    NTSTATUS status =
        SendControl(stack->volsnap, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length, &returned);
    PARTITION_INFORMATION_EX partition{};
    SendControl(stack->volsnap, IOCTL_DISK_GET_PARTITION_INFO_EX, &partition, sizeof partition,
                &returned);
    // If the length query fails, the volume's own length is used.
    uint64_t bytes =
        NT_SUCCESS(status) ? static_cast<uint64_t>(length.Length.QuadPart) : volume->Length();
    // The mounted file system writes through volsnap, so each of its writes first saves old blocks
    // for open snapshots.
    stack->aboveVolsnap = IrpBlockDevice(stack->volsnap, bytes, volume->SectorSize());
    stack->lowerDevice = IrpBlockDevice(stack->belowVolsnap, bytes, volume->SectorSize());
    // A volume without copy-on-write stays usable, but CommitSnapshots refuses it with
    // ERROR_NOT_SUPPORTED.
    if (KvCowCreate(&stack->lowerDevice, diffAreaFolder_.c_str(), &stack->cow) != ERROR_SUCCESS) {
        stack->cow = nullptr;
        problems->push_back("no copy-on-write for " + kv::ToUtf8(stack->kernelName));
    }
    if (KvVolumeMount(&stack->aboveVolsnap, 0, &stack->mounted) != ERROR_SUCCESS) {
        stack->mounted = nullptr;
        problems->push_back("nothing mounted on " + kv::ToUtf8(stack->kernelName));
    }
    KV_FLT_VOLUME_INFO info{};
    info.Name = stack->kernelName.c_str();
    info.DeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    info.FileSystemType = FltTypeOf(stack->mounted);
    // Without the Filter Manager, requests enter at the file-system device itself.
    if (!NT_SUCCESS(KvFltAttachVolume(stack->fileSystem, &info, &stack->fltVolume, &stack->top))) {
        stack->fltVolume = nullptr;
        stack->top = stack->fileSystem;
        problems->push_back("no Filter Manager on " + kv::ToUtf8(stack->kernelName));
    }
    stacks_.push_back(std::move(stack));
    return ERROR_SUCCESS;
}

void MachineStorage::Shutdown() {
    if (!booted_) {
        return;
    }
    booted_ = false;
    // ReleaseSnapshot erases the entry, so the list shrinks each time and the loop ends. Snapshot
    // views go before the volumes they came from.
    while (!snapshots_.empty()) {
        ReleaseSnapshot(snapshots_.back().get());
    }
    // Every write of the file systems passes the stacks before the shutdown
    // request; none follows it.
    for (auto& stack : stacks_) {
        if (stack->mounted != nullptr) {
            KvVolumeFlush(stack->mounted);
            KvVolumeUnmount(stack->mounted);
            stack->mounted = nullptr;
        }
    }
    for (auto& stack : stacks_) {
        KvHostSendSimpleRequest(stack->bottom, IRP_MJ_SHUTDOWN, 0);
    }
    // The volumes go away: the lower filters leave their stacks and release
    // their maps, the minifilters' instances are torn down, and the host's
    // own devices leave the stacks (a deleted device takes itself out).
    for (auto& stack : stacks_) {
        // The remove request precedes deleting the host devices and destroying the copy-on-write
        // store.
        KvHostSendSimpleRequest(stack->bottom, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        if (stack->fltVolume != nullptr) {
            KvFltDetachVolume(stack->fltVolume);
        }
        if (stack->cow != nullptr) {
            KvCowDestroy(stack->cow);
        }
        IoDeleteDevice(stack->fileSystem);
        IoDeleteDevice(stack->volsnap);
    }
    for (PDRIVER_OBJECT driver : minifilters_) {
        KvHostUnloadDriver(driver);
    }
    for (PDRIVER_OBJECT driver : lowerFilters_) {
        KvHostUnloadDriver(driver);
    }
    minifilters_.clear();
    lowerFilters_.clear();
    stacks_.clear();
    // The host driver is unloaded only after all of its devices have been deleted.
    KvHostUnloadDriver(hostDriver_);
    hostDriver_ = nullptr;
    bottoms_.Destroy();
}

// A lower-case letter is upper-cased before being compared with each volume's letter; the first
// match is returned.
VolumeStack* MachineStorage::VolumeByLetter(char16_t letter) const {
    if (letter >= u'a' && letter <= u'z') {
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    }
    for (const auto& stack : stacks_) {
        if (stack->volume->Letter() == letter) {
            return stack.get();
        }
    }
    return nullptr;
}

VolumeStack* MachineStorage::StackOf(const kv::machine::VolumeDevice* volume) const {
    for (const auto& stack : stacks_) {
        if (stack->volume == volume) {
            return stack.get();
        }
    }
    return nullptr;
}

// Matches without regard to case by folding both sides; each snapshot's path is rebuilt and folded
// on every call.
Snapshot* MachineStorage::SnapshotByPath(std::u16string_view path) const {
    std::u16string folded = Fold(path);
    for (const auto& snapshot : snapshots_) {
        if (Fold(snapshot->DevicePath()) == folded) {
            return snapshot.get();
        }
    }
    return nullptr;
}

uint32_t MachineStorage::SendFlushAndHold(VolumeStack* volume) {
    NTSTATUS status =
        SendControl(volume->belowVolsnap, IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES, nullptr, 0, nullptr);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

// Validates the set, freezes the mounted file systems, holds writes, sends flush-and-hold, makes
// one snapshot per volume, then releases the hold and thaws. If anything fails, every snapshot
// made is released and none is recorded.
uint32_t MachineStorage::CommitSnapshots(const std::vector<VolumeStack*>& volumes,
                                         std::vector<Snapshot*>* taken) {
    taken->clear();
    for (size_t i = 0; i < volumes.size(); ++i) {
        // A volume named twice would be frozen twice and wait for itself.
        if (std::find(volumes.begin(), volumes.begin() + static_cast<std::ptrdiff_t>(i),
                      volumes[i]) != volumes.begin() + static_cast<std::ptrdiff_t>(i)) {
            return ERROR_INVALID_PARAMETER;
        }
        // Any volume without copy-on-write fails the whole set before anything is frozen.
        if (volumes[i]->cow == nullptr) {
            return ERROR_NOT_SUPPORTED;
        }
    }
    // New file-system operations wait and those in flight finish; each file
    // system writes what it holds (through volsnap and the lower filters).
    std::vector<VolumeStack*> frozen;
    uint32_t error = ERROR_SUCCESS;
    for (VolumeStack* volume : volumes) {
        // Volumes with nothing mounted are not frozen, and only frozen ones are thawed.
        if (volume->mounted != nullptr) {
            error = KvVolumeFreeze(volume->mounted);
            if (error != ERROR_SUCCESS) {
                break;
            }
            frozen.push_back(volume);
        }
    }
    std::vector<KvSnapshot*> made;
    if (error == ERROR_SUCCESS) {
        for (VolumeStack* volume : volumes) {
            // The hold is set on every volume before any flush-and-hold, so writes through volsnap
            // wait across the whole set.
            volume->SetHold(true);
        }
        for (VolumeStack* volume : volumes) {
            error = SendFlushAndHold(volume);
            if (error != ERROR_SUCCESS) {
                break;
            }
        }
        // Snapshots are made in `volumes` order, so made[i] belongs to volumes[i]; the first error
        // stops the loop.
        for (size_t i = 0; error == ERROR_SUCCESS && i < volumes.size(); ++i) {
            KvSnapshot* snapshot = nullptr;
            error = KvCowCreateSnapshot(volumes[i]->cow, &snapshot);
            if (error == ERROR_SUCCESS) {
                made.push_back(snapshot);
            }
        }
        // The hold is released even after an error, and before the thaw.
        for (VolumeStack* volume : volumes) {
            volume->SetHold(false);
        }
    }
    for (VolumeStack* volume : frozen) {
        KvVolumeThaw(volume->mounted);
    }
    if (error != ERROR_SUCCESS) {
        for (KvSnapshot* snapshot : made) {
            KvSnapshotRelease(snapshot);
        }
        return error;
    }
    // On success `made` has one entry per volume. Numbers only increase; a view that fails to
    // mount leaves `view` null.
    for (size_t i = 0; i < volumes.size(); ++i) {
        auto snapshot = std::make_unique<Snapshot>();
        snapshot->number = nextSnapshotNumber_++;
        snapshot->origin = volumes[i];
        snapshot->cow = made[i];
        if (KvVolumeMount(KvSnapshotBlockDevice(made[i]), KV_MOUNT_READ_ONLY, &snapshot->view) !=
            ERROR_SUCCESS) {
            snapshot->view = nullptr;
        }
        taken->push_back(snapshot.get());
        snapshots_.push_back(std::move(snapshot));
    }
    return ERROR_SUCCESS;
}

// A pointer not in the list is ignored. The view is unmounted before its copy-on-write snapshot is
// released, and erasing destroys the Snapshot, so callers' pointers to it are no longer valid.
void MachineStorage::ReleaseSnapshot(Snapshot* snapshot) {
    auto it = std::find_if(snapshots_.begin(), snapshots_.end(),
                           [&](const auto& s) { return s.get() == snapshot; });
    if (it == snapshots_.end()) {
        return;
    }
    if (snapshot->view != nullptr) {
        KvVolumeUnmount(snapshot->view);
    }
    KvSnapshotRelease(snapshot->cow);
    snapshots_.erase(it);
}

}  // namespace kv::storage
