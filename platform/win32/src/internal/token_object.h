// A token: the process's own (OpenProcessToken), or an account's from
// LogonUserA, which names the Linux user, group and groups that play it.
#pragma once

#include <stdint.h>

#include <vector>

#include "handles.h"

namespace kvw {

struct TokenObject : KernelObject {
    TokenObject() : KernelObject(Kind::Token) {}
    bool logon = false;  // from LogonUserA: the fields below hold
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
};

}  // namespace kvw
