/*
 * Divides a byte count by 1,024 until it is below 1,024 or reaches TiB, then prints two decimals
 * and the unit.
 */
#include "byte_size_text.h"

namespace kvagent {

wxString FormatByteSize(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    constexpr size_t kLastUnit = sizeof kUnits / sizeof kUnits[0] - 1;
    size_t unit = 0;
    double count = bytes;
    // For example, 1,572,864 gives 1,536 after one step and 1.5 after two, printed as "1.50 MiB".
    while (count >= 1024.0 && unit < kLastUnit) {
        count *= 1.0 / 1024.0;
        ++unit;
    }
    return wxString::Format("%0.2f ", count) + kUnits[unit];
}

}  // namespace kvagent
