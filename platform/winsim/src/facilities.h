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

private:
    struct Stores;
    std::unique_ptr<Stores> stores_;
    std::vector<std::unique_ptr<Facility>> list_;
    bool ok_ = true;
};

}  // namespace kv::winsim
