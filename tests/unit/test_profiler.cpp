#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_task.h"
#include "netlib_vxworks.h"

namespace {

class Profiler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kernelInit(-1), OK); }
};

// With the idle task not running, a measurement is whatever the counter says:
// the rate a ratio of the calibrated rate, measured over one second.
unsigned int stop_at_ratio(double ratio) {
    const uint64_t calibrated = 1000000;
    CalibratedLoopsSec = calibrated;
    RunningStartTime = TimeStampGet() - TimeStampFromSec(1);
    RunningLoopCtr = static_cast<uint64_t>(ratio * calibrated);
    return CpuProfileStop();
}

TEST_F(Profiler, PercentFromRateRoundsAndNeverWraps) {
    const struct {
        double ratio;
        unsigned int percent;
    } cases[] = {
        {0.0, 100}, {0.25, 75}, {0.75, 25}, {0.995, 1}, {0.996, 0}, {1.0, 0}, {1.5, 0}, {40.0, 0},
    };
    ASSERT_EQ(tIdle_id, -1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(stop_at_ratio(c.ratio), c.percent);
    }
}

TEST_F(Profiler, CalibratesOnceAndStopRightAfterStartIsFullyBusy) {
    unsigned int at_once = 0, asleep = 100;
    uint64_t calibrated = 0;
    int idle_priority = -1;
    ASSERT_EQ(run_in_task([&] {
                  ASSERT_EQ(CpuProfileInit(), OK);
                  calibrated = CalibratedLoopsSec;
                  taskPriorityGet(tIdle_id, &idle_priority);

                  // A second initialisation returns at once and keeps the rate.
                  TIME_STAMP before = TimeStampGet();
                  ASSERT_EQ(CpuProfileInit(), OK);
                  EXPECT_LT(TimeStampDiffMs(before, TimeStampGet()), 100u);
                  EXPECT_EQ(CalibratedLoopsSec, calibrated);

                  CpuProfileStart();
                  at_once = CpuProfileStop();

                  CpuProfileStart();
                  taskDelay(sysClkRateGet() / 2);
                  asleep = CpuProfileStop();
              }),
              0);
    EXPECT_GT(calibrated, 0u);
    EXPECT_EQ(taskIdVerify(tIdle_id), OK);
    EXPECT_EQ(idle_priority, 255);
    EXPECT_EQ(at_once, 100u);
    EXPECT_LE(asleep, 3u);
}

// The self-test's five lines, each within 3 points of what it expects. The
// figures come from a shared machine, so a noisy run is tried again, at most
// three times in all.
TEST_F(Profiler, SelfTestPrintsFiveKnownLoads) {
    ASSERT_EQ(run_in_task([] { CpuProfileInit(); }), 0);
    std::string worst;
    for (int attempt = 0; attempt < 3; attempt++) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(run_in_task(TestCpuProfile), 0);
        std::string out = testing::internal::GetCapturedStdout();
        const int expected[] = {0, 25, 50, 75, 100};
        size_t pos = 0;
        bool close = true;
        for (int e : expected) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "Expected %d%% utilization, got ", e);
            ASSERT_EQ(out.compare(pos, strlen(prefix), prefix), 0) << out;
            pos += strlen(prefix);
            size_t end = out.find("%\n", pos);
            ASSERT_NE(end, std::string::npos) << out;
            int got = atoi(out.substr(pos, end - pos).c_str());
            if (abs(got - e) > 3) close = false;
            pos = end + 2;
        }
        EXPECT_EQ(pos, out.size()) << out;
        if (close) return;
        worst = out;
    }
    ADD_FAILURE() << "three runs off by more than 3 points, the last:\n" << worst;
}

}  // namespace
