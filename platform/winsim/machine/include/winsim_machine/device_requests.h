// The host's answers to the file requests of its socket (KV_WS_FILE_*) that
// name a device: "\\.\PhysicalDriveN", "\\.\X:", a volume name. Paths on a
// volume ("X:\...") belong to the file systems and are answered
// ERROR_PATH_NOT_FOUND here. Independent of the transport, like the SCM's.
//
// Opening a device for reading or writing its data needs an administrator
// (LocalSystem is one); an open without data access (for queries) is for
// every account. Reads and writes are whole sectors at the handle's position;
// a read at the end reads nothing. A control code that names read or write
// access needs it on the handle.
//
// A volume's reads, writes and controls go through the volume's device stack
// when the host gives a route (see VolumeRoute); otherwise straight to the
// volume device.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <vector>

#include "accounts.h"
#include "disk_set.h"

namespace kv::machine {

// How a volume's requests reach its device stack, for the caller's account.
struct VolumeRoute {
    std::function<uint32_t(VolumeDevice* volume, uid_t caller, bool write, uint64_t offset,
                           void* buffer, uint32_t length)>
        transfer;
    std::function<uint32_t(VolumeDevice* volume, uid_t caller, uint32_t code, const void* input,
                           uint32_t inputLength, void* output, uint32_t outputLength,
                           uint32_t* returned)>
        control;
};

class DeviceRequests {
public:
    using Sender = std::function<void(uint64_t client, uint32_t kind, uint32_t request,
                                      uint32_t status, std::vector<uint8_t> payload)>;

    DeviceRequests(DiskSet* disks, AccountPolicy policy, Sender send, VolumeRoute route = {});

    void Connect(uint64_t client, uid_t uid, pid_t pid);
    void Disconnect(uint64_t client);
    void Handle(uint64_t client, uint32_t kind, uint32_t request,
                const std::vector<uint8_t>& payload);

private:
    struct OpenDevice {
        BlockDevice* device = nullptr;
        VolumeDevice* volume = nullptr;  // when the device is a volume
        bool read = false;
        bool write = false;
        uint64_t position = 0;
    };
    struct Client {
        uid_t uid = 0;
        std::map<uint32_t, OpenDevice> handles;
    };
    uint32_t Transfer(const Client& client, OpenDevice& open, bool write, void* buffer,
                      uint32_t length);
    uint32_t Control(const Client& client, OpenDevice& open, uint32_t code,
                     const std::vector<uint8_t>& input, std::vector<uint8_t>* output,
                     uint32_t* returned);

    DiskSet* disks_;
    AccountPolicy policy_;
    Sender send_;
    VolumeRoute route_;
    std::map<uint64_t, Client> clients_;
    uint32_t nextHandle_ = 0x2000;
};

}  // namespace kv::machine
