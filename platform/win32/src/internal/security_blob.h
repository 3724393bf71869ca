// The security blob (kv/winsim_protocol.h) behind a PSECURITY_DESCRIPTOR made
// by ConvertStringSecurityDescriptorToSecurityDescriptorW, and what its DACL
// grants the accounts that local files and folders know as "others".
#pragma once

#include <stdint.h>
#include <win32/base.h>

#include <vector>

namespace kvw {

// The blob of the descriptor in `security` (empty for none: the default).
// False when the descriptor is not one this layer made.
bool SecurityBlobOf(const SECURITY_ATTRIBUTES* security, std::vector<uint8_t>& blob);

// Rights of every account but the owner and the administrators (Everyone,
// Authenticated Users, Users, Interactive), as a local file's group and
// others keep them.
constexpr unsigned kOthersRead = 0x1u;
constexpr unsigned kOthersWrite = 0x2u;

struct DescriptorRights {
    bool given = false;        // a descriptor of this layer was passed
    bool daclPresent = false;  // without a DACL everyone has access
    bool isProtected = false;  // "D:P": nothing is inherited from the parent
    unsigned own = 0;          // kOthers* granted on the object itself (entries not inherit-only)
    unsigned inherit = 0;      // kOthers* the object passes on (entries with OI or CI)
    bool passesOn = false;     // any entry passes rights on (to whichever account)
};

// What the descriptor in `security` grants; `given` false for none. False when
// the descriptor is not one this layer made.
bool DescriptorRightsOf(const SECURITY_ATTRIBUTES* security, DescriptorRights& rights);

}  // namespace kvw
