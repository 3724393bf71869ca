// FormatByteSize: two decimals and a unit of powers of 1024.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "byte_size_text.h"

namespace kvagent {
namespace {

struct ByteSizeCase {
    double bytes;
    const char* text;
};

TEST(ByteSizeTest, FormatsEachCountWithItsUnit) {
    const ByteSizeCase cases[] = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        // The unit steps only while the number is 1024 or more; rounding
        // can then show 1024.00.
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {3221225472.0, "3.00 GiB"},
        {1099511627776.0, "1.00 TiB"},
        // Past the last unit the number stays in TiB.
        {std::pow(2.0, 50), "1024.00 TiB"},
        {std::pow(2.0, 60), "1048576.00 TiB"},
        // Neither a negative count nor one that is no number is a size.
        {-1, "0.00 B"},
        {-1e18, "0.00 B"},
        {std::numeric_limits<double>::quiet_NaN(), "0.00 B"},
        {std::numeric_limits<double>::infinity(), "0.00 B"},
    };
    for (const ByteSizeCase& c : cases) {
        EXPECT_EQ(FormatByteSize(c.bytes), c.text) << "bytes " << c.bytes;
    }
}

}  // namespace
}  // namespace kvagent
