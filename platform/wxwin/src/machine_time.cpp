// Time on the machine clock for wx programs (machine_time.h).
#include "wxwin/machine_time.h"

#include <cmath>

#include "layer.h"

namespace kv::wxwin {

uint64_t MachineMs() {
    return layer::TickMs();
}

void SleepMachineMs(uint32_t ms) {
    layer::SleepMs(ms);
}

MachineTimer::MachineTimer(std::function<void()> onFire)
    : onFire_(std::move(onFire)), waker_(this) {}

MachineTimer::~MachineTimer() {
    Stop();
}

bool MachineTimer::Start(uint32_t intervalMs, bool oneShot) {
    interval_ = intervalMs;
    oneShot_ = oneShot;
    running_ = true;
    due_ = layer::TickMs() + intervalMs;
    ArmFor(intervalMs);
    return true;
}

void MachineTimer::Stop() {
    running_ = false;
    waker_.Stop();
}

// The real time the machine clock takes for `machineMsLeft` at its rate; the
// wake-up looks at the clock again, so a rate that changes costs a wake-up.
void MachineTimer::ArmFor(uint64_t machineMsLeft) {
    double rate = layer::ClockRate();
    double realMs =
        rate > 0 ? static_cast<double>(machineMsLeft) / rate : static_cast<double>(machineMsLeft);
    waker_.StartOnce(static_cast<int>(std::min(std::ceil(realMs) + 1, 1e9)));
}

void MachineTimer::Wake() {
    if (!running_) {
        return;
    }
    uint64_t now = layer::TickMs();
    if (now < due_) {
        ArmFor(due_ - now);
        return;
    }
    if (oneShot_) {
        running_ = false;
    } else {
        // Periods missed while the loop was busy are not made up, as with
        // the system's timers.
        due_ = now + interval_;
        ArmFor(interval_);
    }
    // Last: the callback may stop, restart or destroy the timer.
    onFire_();
}

}  // namespace kv::wxwin
