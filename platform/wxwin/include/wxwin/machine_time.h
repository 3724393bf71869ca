// Time on the machine clock for wx programs: wxTimer and wxMilliSleep count
// real milliseconds, these count the machine's (a machine with a fast clock
// keeps its programs' exact counts).
#pragma once

#include <wx/timer.h>

#include <cstdint>
#include <functional>

namespace kv::wxwin {

// Machine milliseconds since the machine started (GetTickCount64).
uint64_t MachineMs();
// Sleeps the calling thread for machine milliseconds.
void SleepMachineMs(uint32_t ms);

// A timer in machine milliseconds, run by the GUI thread's event loop: it
// fires when the machine clock has passed the interval (never early), then
// again after each further interval unless one-shot.
class MachineTimer {
public:
    explicit MachineTimer(std::function<void()> onFire);
    ~MachineTimer();
    MachineTimer(const MachineTimer&) = delete;
    MachineTimer& operator=(const MachineTimer&) = delete;

    bool Start(uint32_t intervalMs, bool oneShot = false);
    void Stop();
    bool IsRunning() const { return running_; }

private:
    class Waker : public wxTimer {
    public:
        explicit Waker(MachineTimer* owner) : owner_(owner) {}
        void Notify() override { owner_->Wake(); }

    private:
        MachineTimer* owner_;
    };

    void Wake();
    void ArmFor(uint64_t machineMsLeft);

    std::function<void()> onFire_;
    Waker waker_;
    uint32_t interval_ = 0;
    bool oneShot_ = false;
    bool running_ = false;
    uint64_t due_ = 0;
};

}  // namespace kv::wxwin
