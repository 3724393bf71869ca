// Records the machine time in the machine folder while the host serves, so
// that the machine clock never runs back across a reboot: every second the
// time the clock will show a little ahead (a power cut loses nothing that a
// program has seen), and the exact time when the machine shuts down.
#pragma once

#include <string>

#include "host_server.h"

namespace kv::winsim {

class ClockRecorder : public Facility {
public:
    // Wall time between records, and how far ahead of the clock each goes: a
    // record stays ahead of the clock unless the host is held up for longer
    // than the lead (then the programs reading the clock record ahead
    // themselves); after a power cut the clock starts at most the lead's
    // worth of machine time after the moment it stopped.
    static constexpr int64_t kPeriodNs = 1000000000;
    static constexpr unsigned kLeadMs = 5000;

    explicit ClockRecorder(std::string root);
    // The exact machine time now (an orderly end).
    void RecordNow();

    void OnConnect(ClientId, uid_t, pid_t) override {}
    void OnDisconnect(ClientId) override {}
    void OnRequest(ClientId, const KvWsHeader&, const std::vector<uint8_t>&) override {}
    int64_t NextWakeupNs() override { return next_; }
    void OnWakeup() override;

private:
    std::string root_;
    int64_t next_;
};

}  // namespace kv::winsim
