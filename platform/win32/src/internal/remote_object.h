// A named event or mutex kept by the machine host: the host's handle number on
// this process's connection. The host handle is closed with the last local
// handle that shares it.
#pragma once

#include <stdint.h>

#include "handles.h"

namespace kvw {

struct RemoteObject : KernelObject {
    RemoteObject(uint32_t type, uint32_t handle)
        : KernelObject(Kind::RemoteObject), objectType(type), hostHandle(handle) {}
    ~RemoteObject() override;
    const uint32_t objectType;  // KV_WS_OBJECT_EVENT or KV_WS_OBJECT_MUTEX
    const uint32_t hostHandle;
};

}  // namespace kvw
