/*
 * Reads a service's access record as a flat list of allow and deny entries, rewrites it with any
 * creator-owner entry bound to a real uid, and checks a caller's desired service rights against
 * it. Both public functions go through Parse, which accepts only a record with the DACL-present
 * flag and exactly 8 + 16 × count bytes. The check walks the entries in order, keeps those whose
 * trustee matches the caller, maps generic rights to service rights and lets the first entry that
 * mentions a right decide it.
 */
#include <kv/win_errors.h>
#include <kv/winsim_protocol.h>
#include <win32/service.h>
#include <winsim_machine/service_security.h>

#include "wire_fields.h"

namespace kv::machine {

namespace {

// One 16-byte entry: allow or deny, a rights mask, a trustee kind, and a uid that only the UID
// trustee reads.
struct Entry {
    uint32_t type = 0;
    uint32_t mask = 0;
    uint32_t trustee = 0;
    uint32_t uid = 0;
};

constexpr uint32_t kEntryBytes = 16;

bool Parse(const std::vector<uint8_t>& blob, std::vector<Entry>* entries) {
    FieldReader r(blob);
    uint32_t flags = r.U32();
    uint32_t count = r.U32();
    // The size must match the count exactly, so a record with 2 entries is 8 + 32 = 40 bytes; the
    // size_t cast keeps count × 16 from wrapping in 32 bits.
    if (r.Failed() || (flags & KV_WS_SD_DACL_PRESENT) == 0 ||
        blob.size() != 8 + static_cast<size_t>(count) * kEntryBytes) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        e.type = r.U32();
        e.mask = r.U32();
        e.trustee = r.U32();
        e.uid = r.U32();
        // Only allow and deny entries are known, and any other type rejects the whole record.
        if (e.type != KV_WS_ACE_ALLOW && e.type != KV_WS_ACE_DENY) {
            return false;
        }
        entries->push_back(e);
    }
    return !r.Failed();
}

// The service rights of a mask, generic rights mapped as services map them.
uint32_t MapServiceRights(uint32_t mask) {
    constexpr uint32_t kInterrogate = 0x0080u;
    constexpr uint32_t kEnumerateDependents = 0x0008u;
    constexpr uint32_t kPauseContinue = 0x0040u;
    // Non-generic bits pass through unchanged, and each generic bit adds its service rights, so
    // GENERIC_WRITE alone yields READ_CONTROL | SERVICE_CHANGE_CONFIG.
    uint32_t out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) {
        out |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | kInterrogate |
               kEnumerateDependents;
    }
    if (mask & GENERIC_WRITE) {
        out |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    }
    if (mask & GENERIC_EXECUTE) {
        out |= READ_CONTROL | SERVICE_START | SERVICE_STOP | kPauseContinue |
               SERVICE_USER_DEFINED_CONTROL;
    }
    if (mask & GENERIC_ALL) {
        out |= SERVICE_ALL_ACCESS;
    }
    return out;
}

bool AppliesTo(const Entry& e, uid_t caller, bool administrator) {
    switch (e.trustee) {
        case KV_WS_TRUSTEE_EVERYONE:
        case KV_WS_TRUSTEE_AUTHENTICATED:
            return true;
        case KV_WS_TRUSTEE_USERS:
        case KV_WS_TRUSTEE_INTERACTIVE:
            return !administrator;  // as the named objects count them
        case KV_WS_TRUSTEE_ADMINISTRATORS:
            return administrator;
        case KV_WS_TRUSTEE_LOCAL_SYSTEM:
            return caller == 0;
        case KV_WS_TRUSTEE_UID:
            return e.uid == caller;
        // Unknown trustees apply to nobody, and that includes a creator-owner entry that was never
        // normalized.
        default:
            return false;
    }
}

}  // namespace

bool NormalizeServiceDacl(std::vector<uint8_t>& blob, uid_t owner) {
    std::vector<Entry> entries;
    if (!Parse(blob, &entries)) {
        return false;
    }
    FieldWriter w;
    // Only the DACL-present flag is written back, so any other header bits are dropped.
    w.U32(KV_WS_SD_DACL_PRESENT);
    w.U32(static_cast<uint32_t>(entries.size()));
    for (Entry& e : entries) {
        if (e.trustee == KV_WS_TRUSTEE_CREATOR_OWNER) {
            e.trustee = KV_WS_TRUSTEE_UID;
            e.uid = owner;
        }
        for (uint32_t v : {e.type, e.mask, e.trustee, e.uid}) {
            w.U32(v);
        }
    }
    blob = std::move(w.Bytes());
    return true;
}

uint32_t CheckServiceDacl(const std::vector<uint8_t>& blob, uid_t caller,
                          const std::function<bool(uid_t)>& isAdministrator, uint32_t desired,
                          uint32_t* granted) {
    *granted = 0;
    std::vector<Entry> entries;
    if (!Parse(blob, &entries)) {
        return ERROR_ACCESS_DENIED;  // a record that cannot be read grants nothing
    }
    bool administrator = isAdministrator(caller);
    uint32_t allowed = 0;
    uint32_t denied = 0;
    for (const Entry& e : entries) {
        if (!AppliesTo(e, caller, administrator)) {
            continue;
        }
        uint32_t rights = MapServiceRights(e.mask) & SERVICE_ALL_ACCESS;
        if (e.type == KV_WS_ACE_DENY) {
            // The first mention of a right wins: with deny START and then allow ALL, START lands
            // in denied and the later allow cannot add it, while an allow placed before the deny
            // keeps it.
            denied |= rights & ~allowed;
        } else {
            allowed |= rights & ~denied;
        }
    }
    // With MAXIMUM_ALLOWED, the grant is the wanted rights plus everything allowed.
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    uint32_t wanted = MapServiceRights(desired & ~MAXIMUM_ALLOWED);
    // Every wanted right must be allowed, and MAXIMUM_ALLOWED also fails when nothing is allowed
    // at all; a desire of 0 without it succeeds and grants 0.
    if ((wanted & allowed) != wanted || (maximum && allowed == 0)) {
        return ERROR_ACCESS_DENIED;
    }
    *granted = maximum ? (wanted | allowed) : wanted;
    return ERROR_SUCCESS;
}

}  // namespace kv::machine
