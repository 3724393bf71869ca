// The DACL of a service, as SetServiceObjectSecurity sets it and the SCM keeps
// it in the service's record: the security blob of the host's socket
// (kv/winsim_protocol.h), checked against a caller's account when the service
// is opened.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace kv::machine {

// Whether `blob` is a well-formed descriptor with a DACL. The creator-owner
// entries name `owner` afterwards, as Windows resolves them when it sets a DACL.
bool NormalizeServiceDacl(std::vector<uint8_t>& blob, uid_t owner);

// The service rights of `desired` (generic rights mapped as for services,
// MAXIMUM_ALLOWED honoured) that the DACL grants the account of `caller`;
// ERROR_ACCESS_DENIED when it refuses any of them. Entries are taken in order:
// a deny entry refuses what no earlier entry granted.
uint32_t CheckServiceDacl(const std::vector<uint8_t>& blob, uid_t caller,
                          const std::function<bool(uid_t)>& isAdministrator, uint32_t desired,
                          uint32_t* granted);

}  // namespace kv::machine
