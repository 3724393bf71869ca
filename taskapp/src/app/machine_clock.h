// "Now" on the machine clock, as seconds since 1970.
#pragma once

#include <cstdint>

namespace kvta {

int64_t MachineNow();

}  // namespace kvta
