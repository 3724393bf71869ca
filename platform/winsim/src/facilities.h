// The facilities the host serves, registered on its socket server. Each later
// facility (files and devices, services, system) is one more entry in
// facilities.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_server.h"

namespace kv::winsim {

// Everything the host serves for one machine; lives as long as the host serves.
class Facilities {
public:
    Facilities(HostServer& host, const std::string& root);
    ~Facilities();
    Facilities(const Facilities&) = delete;
    Facilities& operator=(const Facilities&) = delete;
    // False when a store of the machine could not be opened (the reason is on stderr).
    bool Ok() const { return ok_; }
    // A stop signal: the machine shuts down in order (its services get the
    // shut-down control) and then the host's loop ends; a host without the
    // machine services just stops. Safe in a signal handler.
    void StopSignal();
    // After the host's loop has ended: records an orderly shut-down that has
    // completed (after the facilities have gone: file systems flushed); true
    // when the machine asked to be started again (a reboot).
    bool FinishRun();

private:
    // Makes the machine services and serves the SCM and shut-down requests;
    // false when the machine cannot boot (the reasons are on stderr).
    bool StartMachine(HostServer& host, const std::string& root);

    HostServer& host_;
    struct Stores;
    std::unique_ptr<Stores> stores_;
    std::vector<std::unique_ptr<Facility>> list_;
    bool ok_ = true;
};

}  // namespace kv::winsim
