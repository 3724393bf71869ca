// The lock a machine host holds on its machine folder while it serves the
// machine: one host per machine. It is a lock the kernel keeps on the open
// file `host.lock` (an open-file-description lock), so it goes with the host
// however the host ends, killed included; no stale record is left to clear.
#pragma once

#include <string>

namespace kv::winsim {

class HostLock {
public:
    HostLock() = default;
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    // Takes the lock of the machine in `folder`; false when another host
    // holds it (errno EWOULDBLOCK) or the lock file cannot be opened (errno).
    bool Take(const std::string& folder);
    // Takes over a lock this process holds already through descriptor `fd`
    // (kept open across a restart of the host's program); false when `fd` is
    // not the lock file of `folder`.
    bool Adopt(const std::string& folder, int fd);
    // The descriptor holding the lock (-1 when none), and whether it stays
    // open when the process runs another program.
    int Descriptor() const { return fd_; }
    void KeepAcrossExec(bool keep);

private:
    int fd_ = -1;
};

// Whether a host serves the machine in `folder` now.
bool MachineServed(const std::string& folder);

}  // namespace kv::winsim
