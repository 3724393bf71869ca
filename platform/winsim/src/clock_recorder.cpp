/*
 * Writes the machine time into the folder at root_, on each wakeup kLeadMs ahead and in RecordNow
 * exactly; a failed write is only reported on stderr.
 */
#include "clock_recorder.h"

#include <stdio.h>
#include <win32/machine.h>

namespace kv::winsim {

// next_ starts at now, so the first record is due at once.
ClockRecorder::ClockRecorder(std::string root)
    : root_(std::move(root)), next_(HostServer::MonotonicNowNs()) {}

void ClockRecorder::OnWakeup() {
    if (KvMachineRecordClock(root_.c_str(), kLeadMs) != 0) {
        fprintf(stderr, "winsim: cannot record the machine time in %s\n", root_.c_str());
    }
    next_ = HostServer::MonotonicNowNs() + kPeriodNs;
}

void ClockRecorder::RecordNow() {
    if (KvMachineRecordClock(root_.c_str(), 0) != 0) {
        fprintf(stderr, "winsim: cannot record the machine time in %s\n", root_.c_str());
    }
}

}  // namespace kv::winsim
