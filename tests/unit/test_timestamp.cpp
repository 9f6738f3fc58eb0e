#include <gtest/gtest.h>

#include "netlib_vxworks.h"

namespace {

struct distance_case {
    TIME_STAMP ticks;
    unsigned int us;
    unsigned int ms;
};

// Rounding to nearest at the half-way points of both units.
TEST(TimeStampDiff, RoundsToNearestInEitherOrder) {
    const distance_case cases[] = {
        {0, 0, 0},           {449, 1, 0},           {450, 2, 0},
        {149999, 500, 0},    {150000, 500, 1},      {300000000, 1000000, 1000},
    };
    const TIME_STAMP base = 123456789ULL;
    for (const distance_case &c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(TimeStampDiffUs(base, base + c.ticks), c.us);
        EXPECT_EQ(TimeStampDiffUs(base + c.ticks, base), c.us);
        EXPECT_EQ(TimeStampDiffMs(base, base + c.ticks), c.ms);
        EXPECT_EQ(TimeStampDiffMs(base + c.ticks, base), c.ms);
        EXPECT_EQ(TimeStampDiff(base, base + c.ticks), TimeStampDiff(base + c.ticks, base));
    }
}

TEST(TimeStampDiff, SecondsAsFloat) {
    EXPECT_EQ(TimeStampDiff(0, 300000000ULL), 1.0f);
    EXPECT_EQ(TimeStampDiff(1000, 1150), static_cast<float>(5.0e-7));
    EXPECT_EQ(TimeStampDiff(77, 77), 0.0f);
}

// Stamps with the top bit set are large positive values: 1.5 ms on each side
// of 2^63 are 3 ms apart.
TEST(TimeStampDiff, TopBitSetIsUnsigned) {
    const TIME_STAMP half = 1ULL << 63;
    TIME_STAMP before = half - 450000, after = half + 450000;
    EXPECT_EQ(TimeStampDiffMs(before, after), 3u);
    EXPECT_NEAR(TimeStampDiff(after, before), 0.003f, 0.00001f);
}

TEST(TimeStampDiff, TooLongForTheResultGivesTheLargest) {
    const TIME_STAMP hours_72 = 72ULL * 3600 * 300000000;
    EXPECT_EQ(TimeStampDiffUs(0, hours_72), 0xffffffffu);
    EXPECT_EQ(TimeStampDiffMs(0, hours_72), 259200000u);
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
