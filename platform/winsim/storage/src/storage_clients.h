// What the storage facility keeps per connected process: its account, its
// handles of files and devices, its searches, its port connections and its
// snapshot sets.
#pragma once

#include <kv/volumes.h>
#include <ntkernel/nthost.h>
#include <sys/types.h>
#include <winsim_storage/machine_storage.h>
#include <winsim_storage/storage_facility.h>
#include <winsim_storage/volume_stack.h>

#include <map>
#include <vector>

namespace kv::storage {

struct StorageFacility::Handle {
    enum class Kind { File, Volume, Disk, Snapshot } kind = Kind::File;
    VolumeStack* stack = nullptr;             // Volume; File on a live volume
    KvFile* file = nullptr;                   // File
    kv::machine::DiskDevice* disk = nullptr;  // Disk
    Snapshot* snapshot = nullptr;             // Snapshot (null once released)
    uint32_t access = 0;
    uint64_t position = 0;  // devices
};

struct StorageFacility::Client {
    uid_t uid = 0;
    KV_REQUESTOR_ACCOUNT account = KvRequestorLocalSystem;
    bool privileged = false;
    std::map<uint32_t, Handle> handles;
    std::map<uint32_t, KvFind*> finds;
    std::map<uint32_t, HANDLE> ports;
    std::map<uint32_t, std::vector<Snapshot*>> snapshotSets;
    uint32_t nextId = 4;
    uint32_t NewId() {
        uint32_t id = nextId;
        nextId += 4;
        return id;
    }
};

// A path of a CreateFileW call, sorted out.
struct ParsedPath {
    enum class Kind { Invalid, File, Device, Snapshot } kind = Kind::Invalid;
    char16_t letter = 0;           // File on a drive letter
    std::u16string rest;           // File: "\dir\name" inside the volume
    std::u16string device;         // Device: the device path; Snapshot: its device path
    VolumeStack* stack = nullptr;  // File, once resolved: the live volume it lies on
};
ParsedPath ParseHostPath(std::u16string_view path);
// A path sorted out on the running machine: a drive letter defined with
// DefineDosDeviceW stands over the machine's own and leads where its newest
// definition does (a volume or a shadow copy by its kernel name, or another
// path); a file path gets the live volume it lies on (none: null).
ParsedPath ResolveHostPath(MachineStorage& storage, std::u16string_view path);

}  // namespace kv::storage
