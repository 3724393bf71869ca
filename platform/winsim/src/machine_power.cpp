#include "machine_power.h"

namespace kv::winsim {

namespace {
// Every service that accepts the shut-down control gets at least this long
// (machine clock) before it is ended.
constexpr uint64_t kServicesShutdownWaitMs = 20000;
}  // namespace

void MachinePowerFacility::Request(kv::machine::ShutdownAction action) {
    if (action != kv::machine::ShutdownAction::Shutdown &&
        action != kv::machine::ShutdownAction::Reboot) {
        return;  // a log-off: the machine has no interactive session to end
    }
    int expected = 0;
    requested_.compare_exchange_strong(expected, static_cast<int>(action));
}

kv::machine::ShutdownAction MachinePowerFacility::Completed() const {
    if (!servicesStopped_.load()) {
        return kv::machine::ShutdownAction::None;
    }
    return static_cast<kv::machine::ShutdownAction>(requested_.load());
}

void MachinePowerFacility::OnWakeup() {
    if (!started_ && requested_.load() != 0 && (!ready_ || ready_())) {
        started_ = true;
        PostShutdown(kServicesShutdownWaitMs, [this] {
            servicesStopped_ = true;
            host_.Stop();
        });
    }
    ServiceFacility::OnWakeup();
}

}  // namespace kv::winsim
