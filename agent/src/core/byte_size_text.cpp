/*
 * Formats a byte count in powers of 1024. A negative or non-finite count is first clamped to zero,
 * then the count is scaled, printed with snprintf and read back as UTF-8.
 */
#include "byte_size_text.h"

#include <cmath>
#include <cstdio>

namespace kvagent {

wxString FormatByteSize(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    constexpr size_t kLastUnit = sizeof(kUnits) / sizeof(kUnits[0]) - 1;
    double number = bytes;
    if (!std::isfinite(number) || number < 0) {
        number = 0;
    }
    size_t unit = 0;
    // For example, 5,000,000 becomes 4,882.81 after one step and 4.77 after two, printed as "4.77
    // MiB".
    while (number >= 1024 && unit < kLastUnit) {
        number *= 1.0 / 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%0.2f %s", number, kUnits[unit]);
    return wxString::FromUTF8(text);
}

}  // namespace kvagent
