// Helpers shared by the clients of the machine host's facilities.
#pragma once

#include <win32/windows.h>

#include "handles.h"
#include "host_client.h"

namespace kvw {

// A host handle (event source ...) closed with a request of its kind.
struct HostObject : KernelObject {
    HostObject(uint32_t handle, uint32_t closeKind)
        : KernelObject(Kind::HostHandle), hostHandle(handle), closeKind_(closeKind) {}
    ~HostObject() override {
        wire::WireWriter w;
        w.U32(hostHandle);
        HostSend(closeKind_, w.Bytes(), nullptr, nullptr);
    }
    const uint32_t hostHandle;

private:
    uint32_t closeKind_;
};

// Writes a text field (a null text as an empty one).
inline void PutText(wire::WireWriter& w, LPCWSTR text) {
    if (text == nullptr) {
        w.Str(u"", 0);
    } else {
        w.Str(text, KvWcsLen(text));
    }
}

}  // namespace kvw
