// A byte count as the user reads it: "1.00 MiB".
#pragma once

#include <wx/string.h>

namespace kvagent {

// The count scaled by 1,024 to the largest unit not above it ("B", "KiB",
// "MiB", "GiB", "TiB"; never beyond "TiB") with two decimals and the unit.
// A count below 1,024, zero and negative ones included, stays in "B".
wxString FormatByteSize(double bytes);

}  // namespace kvagent
