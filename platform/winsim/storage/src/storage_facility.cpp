// The storage facility: connections, communication ports and the snapshot
// service (the file requests are in file_requests.cpp).
#include <kv/win_errors.h>
#include <kv/winsim_storage_protocol.h>
#include <ntkernel/ntddk.h>

#include "storage_clients.h"

namespace kv::storage {

namespace wire = kv::wire;

StorageFacility::StorageFacility(kv::winsim::HostServer& host, kv::machine::AccountPolicy policy)
    : host_(host), policy_(std::move(policy)) {}

// Every client is closed before the storage stacks go.
StorageFacility::~StorageFacility() {
    Shutdown();
}

// The same object serves three request groups; OnRequest sorts them.
void StorageFacility::Register() {
    host_.AddFacility(KV_WS_GROUP_FILES, this);
    host_.AddFacility(KV_WS_GROUP_FILTER_PORTS, this);
    host_.AddFacility(KV_WS_GROUP_SNAPSHOTS, this);
}

uint32_t StorageFacility::Boot(const std::string& machineFolder, const kv::machine::IniFile& ini,
                               std::vector<std::string>* problems, kv::machine::DiskSet* disks) {
    return storage_.Boot(machineFolder, ini, problems, disks);
}

// Clients go first, so their files and snapshot sets are released while the stacks still exist.
void StorageFacility::Shutdown() {
    for (auto& [id, client] : clients_) {
        CloseClient(*client);
    }
    clients_.clear();
    storage_.Shutdown();
}

void StorageFacility::OnConnect(kv::winsim::ClientId client, uid_t uid, pid_t) {
    auto state = std::make_unique<Client>();
    state->uid = uid;
    // Local system counts as privileged without asking the policy. The account is local system,
    // administrator or user, checked in that order.
    state->privileged = uid == kv::machine::kLocalSystemUid || policy_.isAdministrator(uid);
    state->account = uid == kv::machine::kLocalSystemUid ? KvRequestorLocalSystem
                     : state->privileged                 ? KvRequestorAdministrator
                                                         : KvRequestorUser;
    clients_[client] = std::move(state);
}

// An unknown id is ignored.
void StorageFacility::OnDisconnect(kv::winsim::ClientId client) {
    auto it = clients_.find(client);
    if (it != clients_.end()) {
        CloseClient(*it->second);
        clients_.erase(it);
    }
}

// A process that ends loses its handles, searches and port connections, and
// the snapshot sets it made are released.
void StorageFacility::CloseClient(Client& client) {
    // Only file handles hold an open object; the other kinds are simply dropped.
    for (auto& [value, handle] : client.handles) {
        if (handle.kind == Handle::Kind::File && handle.file != nullptr) {
            KvFileClose(handle.file);
        }
    }
    client.handles.clear();
    for (auto& [value, find] : client.finds) {
        KvFindClose(find);
    }
    client.finds.clear();
    for (auto& [value, port] : client.ports) {
        KvHostFilterClosePort(port);
    }
    client.ports.clear();
    // The sets are moved out and the client's map is emptied before any snapshot is released.
    auto sets = std::move(client.snapshotSets);
    client.snapshotSets.clear();
    for (auto& [id, set] : sets) {
        for (Snapshot* snapshot : set) {
            // Open files in a snapshot's view, held by any client, are closed before
            // ReleaseSnapshot unmounts the view.
            ForgetSnapshot(snapshot);
            storage_.ReleaseSnapshot(snapshot);
        }
    }
}

// Handles of a snapshot that goes away stop working; files inside its view
// are closed before the view is unmounted.
void StorageFacility::ForgetSnapshot(Snapshot* snapshot) {
    // Walks every client's handles. File handles on the snapshot are closed and erased, with erase
    // giving the next position. Other kinds stay, with `snapshot` set to null.
    for (auto& [id, client] : clients_) {
        for (auto it = client->handles.begin(); it != client->handles.end();) {
            if (it->second.snapshot != snapshot) {
                ++it;
                continue;
            }
            if (it->second.kind == Handle::Kind::File) {
                KvFileClose(it->second.file);
                it = client->handles.erase(it);
            } else {
                it->second.snapshot = nullptr;
                ++it;
            }
        }
    }
}

void StorageFacility::Answer(kv::winsim::ClientId client, const KvWsHeader& header, uint32_t status,
                             std::vector<uint8_t> payload) {
    host_.Send(client, header.kind, header.request, status, std::move(payload));
}

void StorageFacility::OnRequest(kv::winsim::ClientId id, const KvWsHeader& header,
                                const std::vector<uint8_t>& payload) {
    auto it = clients_.find(id);
    if (it == clients_.end()) {
        // A request from a connection never seen is answered with ERROR_INVALID_HANDLE.
        Answer(id, header, ERROR_INVALID_HANDLE);
        return;
    }
    switch (KV_WS_GROUP(header.kind)) {
        case KV_WS_GROUP_FILES:
            ServeFile(*it->second, id, header, payload);
            break;
        case KV_WS_GROUP_FILTER_PORTS:
            ServePort(*it->second, id, header, payload);
            break;
        // Every group other than files and ports goes to the snapshot service.
        default:
            ServeSnapshot(*it->second, id, header, payload);
            break;
    }
}

void StorageFacility::ServePort(Client& client, kv::winsim::ClientId id, const KvWsHeader& header,
                                const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    wire::WireWriter w;
    // Port calls run under the client's account; each way out of this method then sets the thread
    // back to local system.
    KvHostSetThreadAccount(client.account, client.uid);
    switch (header.kind) {
        case KV_WS_PORT_CONNECT: {
            std::u16string name = r.Str();
            uint32_t options = r.U32();
            std::vector<uint8_t> context = r.Blob();
            HANDLE port = nullptr;
            // A truncated payload or a context longer than a USHORT can hold (over 65535 bytes) is
            // refused without calling the host.
            HRESULT result =
                r.Failed() || context.size() > 0xFFFF
                    ? static_cast<HRESULT>(0x80070057u)  // E_INVALIDARG
                    : KvHostFilterConnectCommunicationPort(
                          name.c_str(), options, context.empty() ? nullptr : context.data(),
                          static_cast<USHORT>(context.size()), client.account, &port);
            uint32_t value = 0;
            // A non-negative HRESULT is success; only then is an id handed out. Ids come from the
            // same counter as handles and sets: 4, 8, 12 and so on.
            if (result >= 0) {
                value = client.NewId();
                client.ports[value] = port;
            }
            w.U32(static_cast<uint32_t>(result));
            w.U32(value);
            break;
        }
        case KV_WS_PORT_SEND: {
            auto it = client.ports.find(r.U32());
            uint32_t outLength = r.U32();
            std::vector<uint8_t> input = r.Blob();
            // An output length over 1 << 20 (1,048,576 bytes) gets an empty buffer rather than an
            // error.
            std::vector<uint8_t> output(outLength <= 1u << 20 ? outLength : 0);
            ULONG returned = 0;
            HRESULT result = static_cast<HRESULT>(0x80070006u);  // the handle is invalid
            if (it != client.ports.end()) {
                result = KvHostFilterSendMessage(it->second, input.empty() ? nullptr : input.data(),
                                                 static_cast<ULONG>(input.size()),
                                                 output.empty() ? nullptr : output.data(),
                                                 static_cast<ULONG>(output.size()), &returned);
            }
            // A failed call, or a count larger than the buffer, returns no data, so the blob never
            // reads past `output`.
            if (result < 0 || returned > output.size()) {
                returned = 0;
            }
            w.U32(static_cast<uint32_t>(result));
            w.U32(returned);
            w.Blob(output.data(), returned);
            break;
        }
        case KV_WS_PORT_CLOSE: {
            auto it = client.ports.find(r.U32());
            HRESULT result = static_cast<HRESULT>(0x80070006u);
            if (it != client.ports.end()) {
                result = KvHostFilterClosePort(it->second);
                client.ports.erase(it);
            }
            w.U32(static_cast<uint32_t>(result));
            break;
        }
        default:
            KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
            Answer(id, header, ERROR_INVALID_FUNCTION);
            return;
    }
    KvHostSetThreadAccount(KvRequestorLocalSystem, 0);
    // The HRESULT travels in the payload; ERROR_SUCCESS here only means the request kind was
    // known.
    Answer(id, header, ERROR_SUCCESS, std::move(w.Bytes()));
}

void StorageFacility::ServeSnapshot(Client& client, kv::winsim::ClientId id,
                                    const KvWsHeader& header, const std::vector<uint8_t>& payload) {
    wire::WireReader r(payload);
    wire::WireWriter w;
    // Only local system and administrators may use the snapshot service.
    if (!client.privileged) {
        Answer(id, header, ERROR_ACCESS_DENIED);
        return;
    }
    // Accepts "C", "C:" and "C:\". For example, "C:\x" fails the length test and "CD" fails the
    // ':' test.
    auto volumeOf = [&](const std::u16string& name) -> VolumeStack* {
        if (name.empty() || (name.size() > 1 && name[1] != u':') ||
            (name.size() > 2 && !(name.size() == 3 && name[2] == u'\\'))) {
            return nullptr;
        }
        return storage_.VolumeByLetter(name[0]);
    };
    uint32_t status = ERROR_SUCCESS;
    switch (header.kind) {
        case KV_WS_SNAP_COMMIT: {
            uint32_t count = r.U32();
            std::vector<VolumeStack*> volumes;
            // At most 64 names are read. An unknown name records ERROR_FILE_NOT_FOUND but reading
            // goes on.
            for (uint32_t i = 0; i < count && !r.Failed() && i < 64; ++i) {
                VolumeStack* volume = volumeOf(r.Str());
                if (volume == nullptr) {
                    status = ERROR_FILE_NOT_FOUND;
                }
                volumes.push_back(volume);
            }
            // A truncated payload or a count outside 1..64 overrides any earlier status.
            if (r.Failed() || count == 0 || count > 64) {
                status = ERROR_INVALID_PARAMETER;
            }
            if (status != ERROR_SUCCESS) {
                break;
            }
            std::vector<Snapshot*> taken;
            status = storage_.CommitSnapshots(volumes, &taken);
            if (status != ERROR_SUCCESS) {
                break;
            }
            // The reply holds the set id, the count, and then each volume's root, such as "D:\",
            // followed by its shadow-copy device path.
            uint32_t set = client.NewId();
            client.snapshotSets[set] = taken;
            w.U32(set);
            w.U32(static_cast<uint32_t>(taken.size()));
            for (Snapshot* snapshot : taken) {
                std::u16string root = u"X:\\";
                root[0] = snapshot->origin->volume->Letter();
                w.Str(root);
                w.Str(snapshot->DevicePath());
            }
            break;
        }
        case KV_WS_SNAP_RELEASE: {
            auto it = client.snapshotSets.find(r.U32());
            if (it == client.snapshotSets.end()) {
                status = ERROR_INVALID_HANDLE;
                break;
            }
            // The set is taken out of the map before its snapshots are released.
            std::vector<Snapshot*> set = std::move(it->second);
            client.snapshotSets.erase(it);
            for (Snapshot* snapshot : set) {
                ForgetSnapshot(snapshot);
                storage_.ReleaseSnapshot(snapshot);
            }
            break;
        }
        case KV_WS_SNAP_FLUSH_AND_HOLD: {
            VolumeStack* volume = volumeOf(r.Str());
            // This sends the IOCTL alone; it sets no hold and freezes no file system.
            status = volume == nullptr ? ERROR_FILE_NOT_FOUND : storage_.SendFlushAndHold(volume);
            break;
        }
        default:
            status = ERROR_INVALID_FUNCTION;
            break;
    }
    // A failed request is answered with an empty payload.
    Answer(id, header, status, std::move(w.Bytes()));
}

}  // namespace kv::storage
