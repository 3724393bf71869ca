// Byte counts as the agent shows them: two decimals and a unit of powers of
// 1024 ("1.50 KiB").
#pragma once

#include <wx/string.h>

namespace kvagent {

// "%0.2f " and one of B, KiB, MiB, GiB, TiB: the unit steps while the number
// is 1024 or more and stays at TiB beyond. A negative count, NaN or an
// infinite one gives "0.00 B".
wxString FormatByteSize(double bytes);

}  // namespace kvagent
