// Who a caller is, as the machine services see it: the real uid the kernel
// reports for the caller's socket. LocalSystem and the administrators are root
// unless the host names more administrators.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kv::machine {

constexpr uid_t kLocalSystemUid = 0;

struct AccountPolicy {
    // Whether the account may change machine-wide state (HKLM, services, ...).
    std::function<bool(uid_t)> isAdministrator = [](uid_t uid) { return uid == 0; };
    // Whether the account holds the shut-down privilege.
    std::function<bool(uid_t)> holdsShutdownPrivilege = [](uid_t) { return true; };
};

}  // namespace kv::machine
