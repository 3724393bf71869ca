/*
 * Answers clients' registry requests from the machine's registry store. OnConnect records each
 * client's account. OnRequest turns the request's key number into a hive, a path and a write right
 * through Resolve, then passes the account to every store call so the store decides access. Open
 * keys are kept per client in a map keyed by handle number, so a handle means something only to
 * the client that opened it. OnDisconnect drops the client together with all its open keys.
 */
#include "registry_facility.h"

#include <kv/win_errors.h>

namespace kv::winsim {

namespace {

// Root key numbers a request may name without opening them first.
constexpr uint32_t kHkeyCurrentUser = 0x80000001u;
constexpr uint32_t kHkeyLocalMachine = 0x80000002u;
// KEY_SET_VALUE | KEY_CREATE_SUB_KEY | WRITE_DAC | WRITE_OWNER | DELETE and the generic rights.
constexpr uint32_t kWriteRights =
    0x0002u | 0x0004u | 0x00040000u | 0x00080000u | 0x00010000u | 0x40000000u | 0x10000000u;

// Strips all leading and trailing backslashes from `sub` before joining. Example: base "Software"
// and sub "\Vendor\" give "Software\Vendor". An empty base yields sub alone, and an empty sub
// yields base.
std::u16string Join(const std::u16string& base, std::u16string sub) {
    while (!sub.empty() && sub.front() == u'\\') {
        sub.erase(0, 1);
    }
    while (!sub.empty() && sub.back() == u'\\') {
        sub.pop_back();
    }
    if (base.empty()) {
        return sub;
    }
    return sub.empty() ? base : base + u"\\" + sub;
}

}  // namespace

// Indexing the map creates the client's record on first sight, with handle counter 4 and no keys.
void RegistryFacility::OnConnect(ClientId client, uid_t uid, pid_t) {
    clients_[client].uid = uid;
}

void RegistryFacility::OnDisconnect(ClientId client) {
    clients_.erase(client);
}

// Both roots resolve to their hive's empty path with the write right set, so writes through a root
// are left to the store's account check. Any other number must be an open key of this client.
bool RegistryFacility::Resolve(Client& c, uint32_t key, OpenKey& out) {
    if (key == kHkeyLocalMachine || key == kHkeyCurrentUser) {
        out = OpenKey{key == kHkeyLocalMachine ? kv::machine::RegHive::LocalMachine
                                               : kv::machine::RegHive::CurrentUser,
                      u"", true};
        return true;
    }
    auto it = c.keys.find(key);
    if (it == c.keys.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void RegistryFacility::OnRequest(ClientId client, const KvWsHeader& h,
                                 const std::vector<uint8_t>& payload) {
    // A request from a client not in the map gets no answer at all.
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        return;
    }
    Client& c = found->second;
    wire::WireReader r(payload);
    wire::WireWriter w;
    // w is sent only with status 0, and an error answer carries an empty payload. So a case may
    // fill w before it knows its status.
    auto answer = [&](uint32_t status) {
        host_.Send(client, h.kind, h.request, status,
                   status == 0 ? w.Bytes() : std::vector<uint8_t>{});
    };
    // Every request starts with a key number. A close needs nothing more and erases only this
    // client's handle; a root number is never in the map, so closing it gives
    // ERROR_INVALID_HANDLE.
    uint32_t keyNumber = r.U32();
    if (h.kind == KV_WS_REG_CLOSE) {
        answer(c.keys.erase(keyNumber) != 0 ? 0 : ERROR_INVALID_HANDLE);
        return;
    }
    // Every other kind carries a name. r.Failed() catches a payload too short for the key number
    // or the name.
    OpenKey base;
    std::u16string name = r.Str();
    if (r.Failed()) {
        answer(ERROR_INVALID_PARAMETER);
        return;
    }
    if (!Resolve(c, keyNumber, base)) {
        answer(ERROR_INVALID_HANDLE);
        return;
    }
    switch (h.kind) {
        case KV_WS_REG_OPEN: {
            uint32_t access = r.U32();
            bool create = r.U32() != 0;
            // The write right is set when the requested access has any bit of kWriteRights. It
            // stays with the handle for later set-value and delete-value requests.
            OpenKey key{base.hive, Join(base.path, name), (access & kWriteRights) != 0};
            bool created = false;
            uint32_t status = create
                                  ? store_.CreateKey(c.uid, key.hive, key.path, key.write, &created)
                                  : store_.OpenKey(c.uid, key.hive, key.path, key.write);
            if (status == 0) {
                // Handles count up by 4 from 4 per client; for example, a client's first three
                // opens get 4, 8 and 12.
                uint32_t handle = c.next;
                c.next += 4;
                c.keys[handle] = key;
                w.U32(handle);
                w.U32(created ? 1u : 2u);  // REG_CREATED_NEW_KEY / REG_OPENED_EXISTING_KEY
            }
            answer(status);
            return;
        }
        case KV_WS_REG_SET_VALUE: {
            uint32_t type = r.U32();
            std::vector<uint8_t> data = r.Blob();
            // The handle's write right is checked here, before the store's own check of the
            // account.
            if (!base.write) {
                answer(ERROR_ACCESS_DENIED);
                return;
            }
            answer(store_.SetValue(c.uid, base.hive, base.path, name, type, data));
            return;
        }
        case KV_WS_REG_QUERY_VALUE: {
            kv::machine::RegValue value;
            uint32_t status = store_.QueryValue(c.uid, base.hive, base.path, name, &value);
            if (status == 0) {
                w.U32(value.type);
                w.Blob(value.data);
            }
            answer(status);
            return;
        }
        case KV_WS_REG_ENUM_VALUE: {
            // Each request lists all values afresh and picks one by index. An index past the end
            // gives ERROR_NO_MORE_ITEMS, which ends a caller stepping through 0, 1, 2 and so on.
            uint32_t index = r.U32();
            std::vector<kv::machine::RegValue> values;
            uint32_t status = store_.ListValues(c.uid, base.hive, base.path, &values);
            if (status == 0 && index >= values.size()) {
                status = ERROR_NO_MORE_ITEMS;
            }
            if (status == 0) {
                w.Str(values[index].name);
                w.U32(values[index].type);
                w.Blob(values[index].data);
            }
            answer(status);
            return;
        }
        // The key to delete is the handle's path joined with the name; access is left to the
        // store's check of the account.
        case KV_WS_REG_DELETE_KEY:
            answer(store_.DeleteKey(c.uid, base.hive, Join(base.path, name)));
            return;
        case KV_WS_REG_DELETE_VALUE:
            answer(base.write ? store_.DeleteValue(c.uid, base.hive, base.path, name)
                              : static_cast<uint32_t>(ERROR_ACCESS_DENIED));
            return;
        // Unknown kinds get ERROR_INVALID_FUNCTION, but only after the key number and name parse
        // and the key resolves.
        default:
            answer(ERROR_INVALID_FUNCTION);
            return;
    }
}

}  // namespace kv::winsim
