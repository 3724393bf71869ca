// A file or device answered by the machine host ("X:\...", "\\.\...").
#pragma once

#include <stdint.h>

#include "handles.h"

namespace kvw {

struct RemoteFile : KernelObject {
    explicit RemoteFile(uint32_t handle) : KernelObject(Kind::RemoteFile), hostHandle(handle) {}
    ~RemoteFile() override;
    const uint32_t hostHandle;
};

}  // namespace kvw
