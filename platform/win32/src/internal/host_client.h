// The client side of the machine host's socket. One connection per process,
// opened on first use; the host keeps this process's named-object handles on
// it and drops them when it closes (the process ended or was killed). A
// reader thread hands each answer to the call that waits for it.
#pragma once

#include <kv/winsim_protocol.h>
#include <win32/base.h>

#include <functional>
#include <vector>

namespace kvw {

namespace wire = kv::wire;

using ReplyHandler = std::function<void(DWORD status, std::vector<uint8_t> payload)>;

// Sends a request and waits for its answer. Returns the answer's status, or
// ERROR_NOT_READY when the process has no machine host to talk to.
DWORD HostCall(uint32_t kind, const std::vector<uint8_t>& payload,
               std::vector<uint8_t>* reply = nullptr);
// Sends a request whose answer goes to `handler` on the reader thread. Answers
// with status ERROR_IO_PENDING are events of a request that stays open (the
// handler is called for each); the first answer with any other status ends it. Returns
// false (and calls nothing) when the host cannot be reached. `request` gets the
// request number.
bool HostSend(uint32_t kind, const std::vector<uint8_t>& payload, ReplyHandler handler,
              uint32_t* request);
// Whether this process can reach a machine host.
bool HostAvailable();
// Closes the connection (the host drops this process's handles); the next
// call connects to the machine that KV_MACHINE_ROOT names then.
void HostDisconnect();
// The connection that calls go over now: it changes with every disconnect, so
// a host handle made on an earlier connection is known to name nothing (the
// new connection's handles reuse its numbers).
uint64_t HostConnectionNumber();

}  // namespace kvw
