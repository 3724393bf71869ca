// tEVT, the service's ear: the only thread that looks at the named request
// events. It takes one request per 100 ms tick, answers it with PING, writes
// struct.toc before answering request 30006, and passes the backup and cancel
// requests on to tBSI and tCIB after the answer, so that a sender never waits
// for a worker.
#pragma once

#include <kv/win_types.h>

namespace kvws {

constexpr DWORD kRequestTickMs = 100;

// What the thread does to the system; the service's own set is in
// request_thread_ports.cpp, tests bring their own.
class RequestPorts {
public:
    virtual ~RequestPorts() = default;
    // state.thread = 1, the state rows read, the start confirmed on the thread's
    // event; false when any of it failed.
    virtual bool Start() = 0;
    // state.thread = 0.
    virtual void MarkStopped() = 0;
    // Waits on the thread's own event: true when it was set (the exit request),
    // false after the time-out.
    virtual bool WaitExitRequest(DWORD milliseconds) = 0;
    // Sets the thread's own event as the exit acknowledgement.
    virtual void AcknowledgeExit() = 0;
    // The next request (ZQSDB_GetRQ): 0 with *request set, ZQSDB_NOEVENT or an error.
    virtual DWORD TakeRequest(DWORD* request) = 0;
    // PING (ZQSDB_SendRQ with 30000): 0 or an error.
    virtual DWORD SendPing() = 0;
    // Sets the worker event that belongs to the request; false when it failed.
    virtual bool SignalWorker(DWORD request) = 0;
    // Deletes struct.toc, builds a fresh table and writes it, logging the outcome.
    virtual void WriteStructToc() = 0;
};

// One tick: at most one request taken, answered and passed on.
void RunRequestTick(RequestPorts& ports);

// The thread's whole life; the result is its exit code (1 when it could not
// confirm its start).
DWORD RunRequestThread(RequestPorts& ports);

}  // namespace kvws
