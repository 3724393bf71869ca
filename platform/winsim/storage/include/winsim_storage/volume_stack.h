// One volume's device stack and what is mounted on it (see machine_storage.h).
#pragma once

#include <kv/snapshots.h>
#include <kv/volumes.h>
#include <ntkernel/nthost.h>
#include <winsim_machine/disk_devices.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace kv::storage {

struct VolumeStack {
    kv::machine::VolumeDevice* volume = nullptr;
    std::u16string kernelName;              // "\Device\HarddiskVolumeN"
    PDEVICE_OBJECT bottom = nullptr;        // the volume device over the image
    PDEVICE_OBJECT volsnap = nullptr;       // the shadow-copy driver's device
    PDEVICE_OBJECT belowVolsnap = nullptr;  // top of the lower filters (or the bottom)
    PDEVICE_OBJECT fileSystem = nullptr;    // the file-system device
    PDEVICE_OBJECT top = nullptr;           // the Filter Manager's device (or the file system)
    PFLT_VOLUME fltVolume = nullptr;
    KvBlockDevice aboveVolsnap{};  // what the file system reads and writes: IRPs to volsnap
    KvBlockDevice lowerDevice{};   // what copy-on-write reads and writes: IRPs below volsnap
    KvCowVolume* cow = nullptr;
    KvVolume* mounted = nullptr;  // null when nothing could be mounted

    // Writes held at volsnap while a snapshot is made.
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holdWrites = false;
    void WaitWhileHeld() {
        std::unique_lock<std::mutex> lock(holdLock);
        holdChanged.wait(lock, [this] { return !holdWrites; });
    }
    void SetHold(bool hold) {
        {
            std::lock_guard<std::mutex> lock(holdLock);
            holdWrites = hold;
        }
        holdChanged.notify_all();
    }
};

// The device extension of the host's own devices in a stack.
struct StackDeviceExtension {
    enum class Role { Volsnap, FileSystem } role;
    VolumeStack* stack;
    PDEVICE_OBJECT lower;
};

// What a file-system control request or a file read or write from a user
// process is about; set on the serving thread around KvHostDeviceIoControl /
// KvHostReadWrite so that the file-system device can answer it (the kernel
// layer carries no file objects). Without a file, reads and writes are the
// volume's own and go down the stack.
struct FileSystemRequest {
    KvFile* file = nullptr;  // null: the volume handle
    const KvHandleResolver* resolver = nullptr;
    bool served = false;  // the file-system device answered it
    uint32_t error = 0;   // its Windows error number
};
void SetCurrentFileSystemRequest(FileSystemRequest* request);

// The dispatch routine of the host's stack devices (volsnap and file system).
NTSTATUS DispatchStackDevice(PDEVICE_OBJECT device, PIRP irp);

// A block device whose reads and writes are IRPs built in the kernel (they run
// as LocalSystem) and sent to `target`, waited for.
KvBlockDevice IrpBlockDevice(PDEVICE_OBJECT target, uint64_t length, uint32_t sectorSize);

// Sends a buffered device control built in the kernel to `target` and waits.
NTSTATUS SendControl(PDEVICE_OBJECT target, ULONG code, void* output, ULONG outputLength,
                     ULONG* returned);

}  // namespace kv::storage
