// The tests' poll: how often it looks and how long it waits before it gives up.
#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <unistd.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
using kv::testing::WaitFor;

// Real time a wait took, in milliseconds.
template <typename Wait>
double MillisecondsOf(Wait wait) {
    const Clock::time_point start = Clock::now();
    wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(WaitForPolls, TrueAtTheLookWhereTheConditionHolds) {
    int looks = 0;
    EXPECT_TRUE(WaitFor([&] { return ++looks == 3; }, 100));
    EXPECT_EQ(looks, 3);
}

// A wait that goes on looks less often than every 5 ms, yet gives up no
// sooner than `polls` looks 5 ms apart would.
TEST(WaitForPolls, ALongWaitLooksLessOftenAndLastsItsPolls) {
    int looks = 0;
    bool held = true;
    const double waited = MillisecondsOf([&] {
        held = WaitFor(
            [&] {
                ++looks;
                return false;
            },
            200);
    });
    EXPECT_FALSE(held);
    EXPECT_LT(looks, 200);
    EXPECT_GE(waited, 200 * 5.0);
}

// A look that takes long itself (a program asked, an X round trip) counts as
// long as it took: the bound stays what the 5 ms looks would have made of it.
TEST(WaitForPolls, SlowLooksKeepTheirWholeBound) {
    int looks = 0;
    const double waited = MillisecondsOf([&] {
        WaitFor(
            [&] {
                ++looks;
                usleep(10000);
                return false;
            },
            100);
    });
    // Fewer looks than polls while a look takes under about a second and a
    // half, however loaded the machine.
    EXPECT_LT(looks, 100);
    EXPECT_GE(waited, 100 * (10.0 + 5.0));
}

}  // namespace
