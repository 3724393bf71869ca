/*
 * Serves drive and volume-name queries for connected clients by decoding each request, calling the
 * matching DiskSet method and sending exactly one reply. Replies are built in a single writer, and
 * the answer lambda sends its bytes only with ERROR_SUCCESS and an empty payload otherwise, so a
 * failed call never sends partial output. Only DefineDosDevice receives the caller's uid.
 */
#include <winsim_machine/volume_name_requests.h>

#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <kv/winsim_volume_protocol.h>

namespace kv::machine {

VolumeNameRequests::VolumeNameRequests(DiskSet* disks, Sender send)
    : disks_(disks), send_(std::move(send)) {}

void VolumeNameRequests::Connect(uint64_t client, uid_t uid, pid_t) {
    clients_[client] = uid;
}

void VolumeNameRequests::Disconnect(uint64_t client) {
    clients_.erase(client);
}

void VolumeNameRequests::Handle(uint64_t client, uint32_t kind, uint32_t request,
                                const std::vector<uint8_t>& payload) {
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        // Unknown clients get no reply at all.
        return;
    }
    uid_t uid = found->second;
    wire::WireReader r(payload);
    wire::WireWriter w;
    // answer moves the writer's bytes out, so it has to be the last step of each case.
    auto answer = [&](uint32_t status) {
        send_(client, kind, request, status,
              status == ERROR_SUCCESS ? std::move(w.Bytes()) : std::vector<uint8_t>{});
    };
    // A list is a u32 count followed by each string.
    auto list = [&](const std::vector<std::u16string>& texts) {
        w.U32(static_cast<uint32_t>(texts.size()));
        for (const std::u16string& text : texts) {
            w.Str(text);
        }
    };
    switch (kind) {
        case KV_WS_VOL_DRIVE_STRINGS:
            w.Str(disks_->LogicalDriveStrings());
            answer(ERROR_SUCCESS);
            return;
        case KV_WS_VOL_LOGICAL_DRIVES:
            w.U32(disks_->LogicalDrivesMask());
            answer(ERROR_SUCCESS);
            return;
        case KV_WS_VOL_DRIVE_TYPE: {
            std::u16string root = r.Str();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            w.U32(disks_->DriveType(root));
            answer(ERROR_SUCCESS);
            return;
        }
        case KV_WS_VOL_NAME_FOR_MOUNT_POINT:
        case KV_WS_VOL_PATH_NAME:
        case KV_WS_VOL_QUERY_DOS_DEVICE: {
            std::u16string text = r.Str();
            if (r.Failed()) {
                answer(ERROR_INVALID_PARAMETER);
                return;
            }
            std::u16string result;
            // These three kinds share one text in and one text out, and differ only in which
            // DiskSet call is made.
            uint32_t error = kind == KV_WS_VOL_NAME_FOR_MOUNT_POINT
                                 ? disks_->VolumeNameForMountPoint(text, &result)
                             : kind == KV_WS_VOL_PATH_NAME ? disks_->VolumePathName(text, &result)
                                                           : disks_->QueryDosDevice(text, &result);
            // The result is written only on success, which matches what answer sends.
            if (error == ERROR_SUCCESS) {
                w.Str(result);
            }
            answer(error);
            return;
        }
        case KV_WS_VOL_LIST:
            list(disks_->VolumeNames());
            answer(ERROR_SUCCESS);
            return;
        case KV_WS_VOL_PATH_NAMES: {
            std::u16string volume = r.Str();
            std::vector<std::u16string> roots;
            uint32_t error =
                r.Failed() ? ERROR_INVALID_PARAMETER : disks_->VolumePathNames(volume, &roots);
            if (error == ERROR_SUCCESS) {
                list(roots);
            }
            answer(error);
            return;
        }
        case KV_WS_VOL_DEFINE_DOS_DEVICE: {
            uint32_t flags = r.U32();
            std::u16string name = r.Str();
            std::u16string target = r.Str();
            // The flags, name and target are all read before the single failure check.
            answer(r.Failed() ? ERROR_INVALID_PARAMETER
                              : disks_->DefineDosDevice(uid, flags, name, target));
            return;
        }
        default:
            answer(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace kv::machine
