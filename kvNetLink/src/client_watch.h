// A bound on an SSH client that hangs while connected, and on the wait for an
// answer while the program stops: unless the watch is disarmed first, it ends
// the client once the bound of real time has passed, or once the deadline the
// stopping program set (SetAnswerDeadline) has passed on the machine clock,
// which ends every read of the client's output. Its own thread sleeps until
// then; only while a deadline is set does it look at the machine clock, ten
// times a second. Real time for the bound: a client that hangs is a fault of
// the world outside, however fast the machine's clock runs; the machine clock
// for the deadline: the program's stop counts its limit there.
#pragma once

#include <kv/win_types.h>

#include <chrono>
#include <thread>

namespace kvnet {

// From now on, every watch (armed now or later) ends its client withinMs
// milliseconds of the machine clock from now, unless disarmed first; INFINITE
// lifts the deadline.
void SetAnswerDeadline(DWORD withinMs);
// For the calling thread alone: the watches it arms from now on keep this
// deadline (withinMs of the machine clock from now) in place of the one
// SetAnswerDeadline sets; INFINITE gives it back to that one.
void SetThreadAnswerDeadline(DWORD withinMs);

class ClientWatch {
public:
    ClientWatch(HANDLE process, std::chrono::milliseconds bound);
    ~ClientWatch();  // disarms the watch and waits for its thread
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // True when the bound or the deadline passed and the client was ended.
    bool Fired();

private:
    void Watch(HANDLE process, std::chrono::milliseconds bound);
    bool DeadlinePassed() const;

    // The deadline of the thread that armed the watch, when it set one.
    bool ownDeadlineSet_ = false;
    ULONGLONG ownDeadline_ = 0;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace kvnet
