// Security attributes built from a descriptor text, for the named objects the
// library creates.
#pragma once

#include <win32/windows.h>

namespace kv::statedb {

// Request events: full access for LocalSystem and the administrators; any
// other signed-in account may only wait on them and set them, which is all
// the agent and the schedule runner do.
inline constexpr const WCHAR* kRequestEventDescriptor =
    u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)";  // SYNCHRONIZE | EVENT_MODIFY_STATE
// The senders' mutex: likewise, with the right to take and release it.
inline constexpr const WCHAR* kSenderMutexDescriptor =
    u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)";  // SYNCHRONIZE | MUTEX_MODIFY_STATE
// The agent's own single events: all access for everyone.
inline constexpr const WCHAR* kSingleEventDescriptor = u"D:(A;OICI;GA;;;WD)";

class SecurityAttributes {
public:
    explicit SecurityAttributes(const WCHAR* descriptorText) {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptorText, SDDL_REVISION_1,
                                                                 &descriptor_, nullptr)) {
            attributes_ = {sizeof attributes_, descriptor_, FALSE};
        }
    }
    ~SecurityAttributes() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    bool valid() const { return descriptor_ != nullptr; }
    LPSECURITY_ATTRIBUTES get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace kv::statedb
