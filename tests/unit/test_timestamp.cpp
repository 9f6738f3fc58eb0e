#include <gtest/gtest.h>

#include "netlib_vxworks.h"

namespace {

// The distance between two stamps in three units; in either order the same.
struct distance_case {
    const char *what;
    TIME_STAMP from;
    TIME_STAMP ticks;  // to the later stamp
    unsigned int us;
    unsigned int ms;
    float seconds;  // the nearest float of the distance in seconds
};

TEST(TimeStampDiff, DistanceInEitherOrder) {
    const TIME_STAMP base = 123456789ULL;
    const TIME_STAMP half = 1ULL << 63;
    const distance_case cases[] = {
        {"none", base, 0, 0, 0, 0.0f},
        // Rounded to the nearest at the half-way points of both units.
        {"below half a microsecond", base, 449, 1, 0, 1.49666667e-6f},
        {"half a microsecond", base, 150, 1, 0, 5.0e-7f},
        {"one and a half microseconds", base, 450, 2, 0, 1.5e-6f},
        {"below half a millisecond", base, 149999, 500, 0, 4.99996667e-4f},
        {"half a millisecond", base, 150000, 500, 1, 5.0e-4f},
        {"one second", base, 300000000, 1000000, 1000, 1.0f},
        // Stamps with the top bit set are large positive values; as doubles
        // they lose their low bits: 2^63 - 449536 and 2^63 + 450560.
        {"across the top bit", half - 450000, 900000, 3000, 3, 0.00300032f},
        // Too long for the microseconds: the largest there is.
        {"72 hours", 0, 72ULL * 3600 * 300000000, 0xffffffffu, 259200000u, 259200.0f},
    };
    for (const distance_case &c : cases) {
        SCOPED_TRACE(c.what);
        const TIME_STAMP to = c.from + c.ticks;
        EXPECT_EQ(TimeStampDiffUs(c.from, to), c.us);
        EXPECT_EQ(TimeStampDiffUs(to, c.from), c.us);
        EXPECT_EQ(TimeStampDiffMs(c.from, to), c.ms);
        EXPECT_EQ(TimeStampDiffMs(to, c.from), c.ms);
        EXPECT_EQ(TimeStampDiff(c.from, to), c.seconds);
        EXPECT_EQ(TimeStampDiff(to, c.from), c.seconds);
    }
}

TEST(TimeStampFrom, FullSixtyFourBitProducts) {
    EXPECT_EQ(TimeStampFromSec(10), 3000000000ULL);
    EXPECT_EQ(TimeStampFromSec(20000), 6000000000000ULL);
    EXPECT_EQ(TimeStampFromMs(7), 2100000ULL);
    EXPECT_EQ(TimeStampFromMs(100000), 30000000000ULL);
    EXPECT_EQ(TimeStampFromUs(3), 900ULL);
    // A negative argument gives the two's-complement pattern.
    EXPECT_EQ(TimeStampFromSec(-1), static_cast<TIME_STAMP>(-300000000LL));
}

TEST(TimeStampGet, CountsAtThreeHundredMegahertz) {
    TIME_STAMP start = TimeStampGet();
    taskDelay(sysClkRateGet() / 5);  // 200 ms
    TIME_STAMP end = TimeStampGet();
    ASSERT_GT(end, start);
    unsigned int ms = TimeStampDiffMs(start, end);
    EXPECT_GE(ms, 199u);
    EXPECT_LT(ms, 1000u);
}

}  // namespace
