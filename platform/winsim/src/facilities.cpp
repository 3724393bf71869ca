#include "facilities.h"

#include "object_facility.h"

namespace kv::winsim {

std::vector<std::unique_ptr<Facility>> RegisterFacilities(HostServer& host, const std::string&) {
    std::vector<std::unique_ptr<Facility>> facilities;
    facilities.push_back(std::make_unique<ObjectFacility>(host));
    host.AddFacility(KV_WS_GROUP_OBJECTS, facilities.back().get());
    return facilities;
}

}  // namespace kv::winsim
