/*
 * Reads the security descriptor sent with a creation request and decides which rights an account
 * gets on an object. ParseObjectSecurity turns the blob into an ordered list of entries, filling
 * in a default list for an empty blob. CheckAccess first maps generic rights to the object type's
 * specific rights with MapGenericRights, then walks the entries that apply to the account. The
 * result is the granted mask, or 0 when any asked right is missing.
 */
#include "object_security.h"

#include <kv/winsim_protocol.h>

namespace kv::winsim {

const GenericMapping kEventMapping = {kReadControl | kEventQueryState,
                                      kReadControl | kEventModifyState, kReadControl | kSynchronize,
                                      kEventAllAccess};
const GenericMapping kMutexMapping = {kReadControl | kMutexModifyState, kReadControl,
                                      kReadControl | kSynchronize, kMutexAllAccess};

// Non-generic bits pass through unchanged. For an event, GENERIC_READ | SYNCHRONIZE gives
// kReadControl | kEventQueryState | kSynchronize = 0x00120001.
uint32_t MapGenericRights(uint32_t mask, const GenericMapping& mapping) {
    uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (mask & kGenericRead) {
        out |= mapping.read;
    }
    if (mask & kGenericWrite) {
        out |= mapping.write;
    }
    if (mask & kGenericExecute) {
        out |= mapping.execute;
    }
    if (mask & kGenericAll) {
        out |= mapping.all;
    }
    return out;
}

bool ParseObjectSecurity(const std::vector<uint8_t>& blob, uid_t creator, ObjectSecurity& out) {
    out = ObjectSecurity{};
    if (blob.empty()) {
        // The default descriptor of a process's token: LocalSystem, the
        // administrators and the creating account have full access.
        out.aces.push_back({KV_WS_ACE_ALLOW, kGenericAll, KV_WS_TRUSTEE_LOCAL_SYSTEM, 0});
        out.aces.push_back({KV_WS_ACE_ALLOW, kGenericAll, KV_WS_TRUSTEE_ADMINISTRATORS, 0});
        out.aces.push_back({KV_WS_ACE_ALLOW, kGenericAll, KV_WS_TRUSTEE_UID, creator});
        return true;
    }
    wire::WireReader r(blob);
    uint32_t flags = r.U32();
    uint32_t count = r.U32();
    // Each entry is four U32s, 16 bytes, so a count the rest of the blob cannot hold is refused
    // before any entry is read.
    if (r.Failed() || count > r.Left() / 16) {
        return false;
    }
    out.daclPresent = (flags & KV_WS_SD_DACL_PRESENT) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        Ace ace;
        ace.type = r.U32();
        ace.mask = r.U32();
        ace.trustee = r.U32();
        ace.uid = r.U32();
        // A CREATOR_OWNER entry is fixed to the creating account at parse time, so later checks
        // never see that trustee.
        if (ace.trustee == KV_WS_TRUSTEE_CREATOR_OWNER) {
            ace.trustee = KV_WS_TRUSTEE_UID;
            ace.uid = creator;
        }
        out.aces.push_back(ace);
    }
    return !r.Failed();
}

namespace {

// Whether the account of `uid` is the trustee of an entry. LocalSystem and the
// administrators are root; every other account is a user.
bool AppliesTo(const Ace& ace, uid_t uid) {
    switch (ace.trustee) {
        case KV_WS_TRUSTEE_EVERYONE:
        case KV_WS_TRUSTEE_AUTHENTICATED:
            return true;
        case KV_WS_TRUSTEE_USERS:
        case KV_WS_TRUSTEE_INTERACTIVE:
            return uid != 0;
        case KV_WS_TRUSTEE_ADMINISTRATORS:
        case KV_WS_TRUSTEE_LOCAL_SYSTEM:
            return uid == 0;
        case KV_WS_TRUSTEE_UID:
            return ace.uid == uid;
        default:
            return false;
    }
}

}  // namespace

uint32_t CheckAccess(const ObjectSecurity& security, uid_t uid, uint32_t desired,
                     const GenericMapping& mapping) {
    // Entry masks are trimmed to the type's own rights plus the standard ones, so stray bits in a
    // descriptor grant nothing.
    const uint32_t validRights = mapping.all | kStandardRightsRequired;
    bool maximum = (desired & kMaximumAllowed) != 0;
    uint32_t wanted = MapGenericRights(desired & ~kMaximumAllowed, mapping);
    if (!security.daclPresent) {
        // Without a DACL every right is granted: MAXIMUM_ALLOWED adds the type's full mask.
        return maximum ? (wanted | mapping.all) : wanted;
    }
    // Entries are taken in order: a deny entry refuses the rights it names
    // that no earlier entry granted.
    uint32_t granted = 0;
    uint32_t denied = 0;
    for (const Ace& ace : security.aces) {
        if (!AppliesTo(ace, uid)) {
            continue;
        }
        uint32_t rights = MapGenericRights(ace.mask, mapping) & validRights;
        if (ace.type == KV_WS_ACE_DENY) {
            // Example: deny MODIFY_STATE then allow GENERIC_ALL on an event gives granted
            // 0x001F0001, without the 0x0002 bit.
            denied |= rights & ~granted;
        } else {
            granted |= rights & ~denied;
        }
    }
    // Every wanted bit must be granted. A request of 0 without MAXIMUM_ALLOWED passes this test
    // but returns 0.
    if ((wanted & granted) != wanted) {
        return 0;
    }
    if (maximum) {
        if (granted == 0) {
            return 0;
        }
        // MAXIMUM_ALLOWED returns everything granted, not only what was named. It still fails when
        // nothing applies.
        return wanted | granted;
    }
    return wanted;
}

}  // namespace kv::winsim
