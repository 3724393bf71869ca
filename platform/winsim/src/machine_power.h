// The machine's SCM facility together with its power: an orderly shut-down or
// reboot, asked for by a program (ExitWindowsEx, accepted by the machine) or
// by a stop signal to the host, gives the services their shut-down control
// and then stops the host's loop; the host then records the orderly end and
// exits (or, for a reboot, starts again).
#pragma once

#include <service_facility.h>

#include <atomic>
#include <functional>

namespace kv::winsim {

class MachinePowerFacility : public kv::machine::ServiceFacility {
public:
    MachinePowerFacility(HostServer& host, kv::machine::MachineServices& machine)
        : ServiceFacility(host, machine), host_(host) {}

    // Asks for a shut-down or reboot; safe in a signal handler and on any
    // thread. The first request wins; it starts at the host's next wake-up.
    void Request(kv::machine::ShutdownAction action);
    // What the host's loop ended for: the action of a completed shut-down
    // (Shutdown or Reboot), or None when the loop ended otherwise.
    kv::machine::ShutdownAction Completed() const;

    // Asked at each wake-up once a shut-down is requested, until it answers
    // true: the shut-down of the services starts only then (the GUI
    // programs have been told and have ended, or their time is up).
    void SetReadyCheck(std::function<bool()> ready) { ready_ = std::move(ready); }

    void OnWakeup() override;

private:
    std::function<bool()> ready_;
    HostServer& host_;
    std::atomic<int> requested_{0};
    bool started_ = false;
    std::atomic<bool> servicesStopped_{false};
};

}  // namespace kv::winsim
