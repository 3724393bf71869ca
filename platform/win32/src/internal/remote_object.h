// A named event or mutex kept by the machine host: the host's handle number on
// this process's connection. The host handle is closed with the last local
// handle that shares it. A handle made on an earlier connection (before the
// host restarted, say) names nothing: its calls fail with ERROR_INVALID_HANDLE
// rather than reach whatever the new connection numbers alike.
#pragma once

#include <stdint.h>

#include "handles.h"

namespace kvw {

struct RemoteObject : KernelObject {
    RemoteObject(uint32_t type, uint32_t handle, uint64_t connectionNumber)
        : KernelObject(Kind::RemoteObject),
          objectType(type),
          hostHandle(handle),
          connection(connectionNumber) {}
    ~RemoteObject() override;
    // Whether the connection it was made on is still the one in use.
    bool Current() const;
    const uint32_t objectType;  // KV_WS_OBJECT_EVENT or KV_WS_OBJECT_MUTEX
    const uint32_t hostHandle;
    const uint64_t connection;
};

}  // namespace kvw
