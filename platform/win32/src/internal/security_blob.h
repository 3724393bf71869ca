// The security blob (kv/winsim_protocol.h) behind a PSECURITY_DESCRIPTOR made
// by ConvertStringSecurityDescriptorToSecurityDescriptorW.
#pragma once

#include <stdint.h>
#include <win32/base.h>

#include <vector>

namespace kvw {

// The blob of the descriptor in `security` (empty for none: the default).
// False when the descriptor is not one this layer made.
bool SecurityBlobOf(const SECURITY_ATTRIBUTES* security, std::vector<uint8_t>& blob);
// The Linux mode of a new local file or folder with this descriptor
// (`defaultMode` without one): the owner keeps full access; the group and
// others get read and write as far as Everyone, Authenticated Users or Users
// are granted them.
unsigned ModeForSecurity(const SECURITY_ATTRIBUTES* security, unsigned defaultMode, bool directory);

}  // namespace kvw
