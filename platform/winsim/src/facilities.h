// The facilities the host serves, registered on its socket server. Each later
// facility (files and devices, registry, services, event log, system) is one
// more entry here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_server.h"

namespace kv::winsim {

// Creates the facilities of the machine in `root` and registers them with
// `host`; the returned objects must live as long as the host serves.
std::vector<std::unique_ptr<Facility>> RegisterFacilities(HostServer& host,
                                                          const std::string& root);

}  // namespace kv::winsim
