// padded_run.h - the idle task's own count of a timed run whose server
// measures its CPU until its own timer, padding seconds past the client's,
// and is idle then: what the server's CPU figure must be, from the loops
// the idle task counted while the server measured.
#ifndef RATEBENCH_TESTS_PADDED_RUN_H
#define RATEBENCH_TESTS_PADDED_RUN_H

#include <cstdio>
#include <string>

#include "board_task.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "vxhost.h"

// Takes the board's calibration, as its first measured run would, and says
// why a server's CPU figure means nothing here; empty when it means what it
// says.
inline std::string profiler_uncalibrated() {
    if (!peek(CalibrationTaken)) run_in_task([] { calibrate_local_cpu(0.0f); });
    if (peek(CalibratedLoopsSec) != 0) return "";
    return "other programs kept the board's processor busy while the profiler calibrated: it "
           "counted nothing, so the server's CPU figures are 0";
}

// The server's figure is the share of the calibrated loop rate that the idle
// task missed over the test's own seconds, though the server measures until
// its timer, padding seconds later, and is idle then. The loops are those the
// counter holds when the test's own time is over (the server restarted it
// when it set the run up, and marks the same moment); the span is the
// test's own clock from when the client's part begins. Both count the same
// loops, so the figure does not depend on how fast this shared processor
// runs the loop, which the host's account does not show (the profiler's
// tests judge the loop count against the host's account).
class PaddedRunCount {
public:
    // When the client's part begins, and when the test's own time is over.
    // Then the caller, on the board's processor, keeps it busy for two of the
    // padding's seconds: the figure is the test's own, and must not count
    // them (charged over the whole span, they would add about 40 points).
    void test_began() { start_ = TimeStampGet(); }
    void test_over() {
        loops_ = RunningLoopCtr;
        TIME_STAMP over = TimeStampGet();
        span_ = TimeStampDiff(start_, over);
        while (TimeStampDiff(over, TimeStampGet()) < 2.0f) {
        }
    }
    // Empty when the server's figure is the busy share of the test's own
    // seconds, within tolerance points (the server rounds to a point); else
    // the count.
    std::string disagreement(float cpu_util, double tolerance = 2.0) const {
        double rate = static_cast<double>(peek(CalibratedLoopsSec));
        double expected = 100.0 * (1.0 - static_cast<double>(loops_) / (rate * span_));
        if (expected < 0.0) expected = 0.0;
        if (cpu_util >= expected - tolerance && cpu_util <= expected + tolerance) return "";
        char count[300];
        snprintf(count, sizeof count,
                 "the server's figure %g%%; over the test's %g s the idle task counted %g of "
                 "the calibrated rate, so the processor was busy %g%% of them",
                 cpu_util, span_, static_cast<double>(loops_) / (rate * span_), expected);
        return count;
    }

private:
    TIME_STAMP start_ = 0;
    double span_ = 0.0;
    uint64_t loops_ = 0;
};

#endif
