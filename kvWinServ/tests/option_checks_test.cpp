// What the service takes as a whole number of an option: decimal digits with
// an optional minus, nothing around them, within the option's bounds.
#include "option_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace kvws {
namespace {

struct NumberCase {
    const char16_t* text;
    long long low;
    long long high;
    bool taken;
};

const NumberCase kNumbers[] = {
    {u"1", 1, 0xFFFFFFFFLL, true},
    {u"4294967295", 1, 0xFFFFFFFFLL, true},
    {u"4294967296", 1, 0xFFFFFFFFLL, false},  // past the row field's width
    {u"99999999999999999999999", 0, 60000, false},
    {u"0", 1, 0xFFFFFFFFLL, false},
    {u"-1", 1, 0xFFFFFFFFLL, false},
    {u"-1", -1, 9, true},
    {u"-2", -1, 9, false},
    {u"-0", 0, 60000, true},
    {u"60000", 0, 60000, true},
    {u"60001", 0, 60000, false},
    {u"", 0, 60000, false},
    {u"-", 0, 60000, false},
    {u"+5", 0, 60000, false},
    {u" 5", 0, 60000, false},
    {u"5 ", 0, 60000, false},
    {u"5.0", 0, 60000, false},
    {u"1e3", 0, 60000, false},
    {u"0x10", 0, 60000, false},
    {u"abc", 0, 60000, false},
};

TEST(BadOptionNumbers, OnlyWholeDecimalNumbersWithinTheBoundsAreTaken) {
    for (const NumberCase& c : kNumbers) {
        std::string shown;
        for (const char16_t* unit = c.text; *unit != 0; ++unit) {
            shown.push_back(static_cast<char>(*unit));
        }
        EXPECT_EQ(IsWholeNumberIn(c.text, c.low, c.high), c.taken)
            << "'" << shown << "' in [" << c.low << ", " << c.high << "]";
    }
    EXPECT_FALSE(IsWholeNumberIn(nullptr, 0, 1));
}

}  // namespace
}  // namespace kvws
