// Access checks of named objects: the descriptor carried in a creation request
// and the check of a caller's account (by its real uid) against it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace kv::winsim {

// Rights of events and mutexes (Windows values).
constexpr uint32_t kSynchronize = 0x00100000u;
constexpr uint32_t kReadControl = 0x00020000u;
constexpr uint32_t kStandardRightsRequired = 0x000F0000u;
constexpr uint32_t kEventModifyState = 0x0002u;
constexpr uint32_t kEventQueryState = 0x0001u;
constexpr uint32_t kEventAllAccess = kStandardRightsRequired | kSynchronize | 0x3u;
constexpr uint32_t kMutexModifyState = 0x0001u;
constexpr uint32_t kMutexAllAccess = kStandardRightsRequired | kSynchronize | 0x1u;
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericExecute = 0x20000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;

struct GenericMapping {
    uint32_t read;
    uint32_t write;
    uint32_t execute;
    uint32_t all;
};
extern const GenericMapping kEventMapping;
extern const GenericMapping kMutexMapping;

uint32_t MapGenericRights(uint32_t mask, const GenericMapping& mapping);

struct Ace {
    uint32_t type = 0;  // KV_WS_ACE_ALLOW / KV_WS_ACE_DENY
    uint32_t mask = 0;
    uint32_t trustee = 0;
    uint32_t uid = 0;
};

struct ObjectSecurity {
    bool daclPresent = true;
    std::vector<Ace> aces;
};

// Reads the security blob of a creation request. An empty blob gives the
// default descriptor for the creator. False for a malformed blob.
bool ParseObjectSecurity(const std::vector<uint8_t>& blob, uid_t creator, ObjectSecurity& out);

// The rights of `desired` (generic rights mapped, MAXIMUM_ALLOWED honoured)
// that the account of `uid` is granted; 0 when any asked right is refused.
uint32_t CheckAccess(const ObjectSecurity& security, uid_t uid, uint32_t desired,
                     const GenericMapping& mapping);

}  // namespace kv::winsim
