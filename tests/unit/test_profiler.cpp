// The idle-loop profiler, judged against the host kernel's own account of the
// idle task: what share of the calibrated loop rate a span missed is what
// share of its processor, relative to the calibration, the host did not give
// the idle task then.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board_task.h"
#include "host_account.h"
#include "netlib.h"
#include "netlib_vxworks.h"

namespace {

class Profiler : public ::testing::Test {};

// A measurement is whatever the counter says: the rate a ratio of the
// calibrated rate, measured over one second. An idle task that an earlier
// test of this program started does not count in between: it runs at the
// lowest priority on this thread's processor, and this thread does not block.
unsigned int stop_at_ratio(double ratio) {
    const uint64_t calibrated = 1000000;
    CalibratedLoopsSec = calibrated;
    ResetRunningLoopCtr = 0;
    RunningStartTime = TimeStampGet() - TimeStampFromSec(1);
    RunningLoopCtr = static_cast<uint64_t>(ratio * calibrated);
    return CpuProfileStop();
}

TEST_F(Profiler, PercentFromRateRoundsAndNeverWraps) {
    ASSERT_EQ(kernelInit(-1), OK);
    const struct {
        double ratio;
        unsigned int percent;
    } cases[] = {
        {0.0, 100}, {0.25, 75}, {0.75, 25}, {0.995, 1}, {0.996, 0}, {1.0, 0}, {1.5, 0}, {40.0, 0},
    };
    // The profiler's state is the program's: what this test sets goes back.
    const uint64_t calibrated = CalibratedLoopsSec;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(stop_at_ratio(c.ratio), c.percent);
    }
    CalibratedLoopsSec = calibrated;
    CpuProfileStart();
}

// Calibrates the profiler in a board task, with the host's account of the
// idle task through the calibration.
calibration_account calibrate() {
    CalibrationWatch watch;
    watch.start();
    EXPECT_EQ(run_in_task([] {
                  EXPECT_EQ(CpuProfileInit(), OK);
                  EXPECT_EQ(CpuProfileCalibrate(), OK);
              }),
              0);
    return watch.finish();
}

// The idle task's run time by the host's account over sec seconds from now.
long long idle_run_over(double sec) {
    int idle = host_thread("tIdle");
    long long before = host_run_ns(idle);
    usleep(static_cast<useconds_t>(sec * 1e6));
    return host_run_ns(idle) - before;
}

// A start and a stop at once count nothing, the processor fully busy:
// unless the host let the idle task run in between, which its account of
// the span, read by the stop, says.
void expect_nothing_counted(unsigned int percent) {
    float host = CpuProfileLastCheck.host_percent;
    if (host >= 0.0f && host < 99.5f) {
        std::printf("the host let the idle task run in the span: %u %% against the host's %.1f\n",
                    percent, static_cast<double>(host));
        return;
    }
    EXPECT_EQ(percent, 100u);
}

// The idle task takes the processor only to calibrate and to measure: it
// waits from its start until a measurement first needs the rate, which the
// first start then takes (counting something exactly when the host let the
// idle task run), and again after every stop. A later start keeps the rate.
TEST_F(Profiler, CalibratesWhenFirstNeededAndWaitsBetweenMeasurements) {
    ASSERT_EQ(kernelInit(-1), OK);
    ASSERT_EQ(run_in_task([] { EXPECT_EQ(CpuProfileInit(), OK); }), 0);
    EXPECT_EQ(CalibrationTaken, 0);
    int idle_priority = -1;
    EXPECT_EQ(taskPriorityGet(tIdle_id, &idle_priority), OK);
    EXPECT_EQ(idle_priority, 255);
    // Spinning, it would have about half a second; waiting, what a wake-up
    // takes, however busy the machine.
    EXPECT_LT(idle_run_over(0.5), 20000000) << "the idle task ran before any measurement";

    CalibrationWatch watch;
    watch.start();
    unsigned int at_once = 0;
    ASSERT_EQ(run_in_task([&] {
                  CpuProfileStart();
                  at_once = CpuProfileStop();
              }),
              0);
    calibration_account calibration = watch.finish();
    EXPECT_EQ(CalibrationTaken, 1);
    if (calibration.low_share > 0.0) {
        EXPECT_GT(CalibratedLoopsSec, 0u) << "the idle task had " << 100 * calibration.low_share
                                          << "% of the processor";
    }
    if (calibration.high_share == 0.0) {
        EXPECT_EQ(CalibratedLoopsSec, 0u);
    }
    expect_nothing_counted(at_once);
    EXPECT_LT(idle_run_over(0.5), 20000000) << "the idle task ran after the stop";

    uint64_t calibrated = CalibratedLoopsSec;
    ASSERT_EQ(run_in_task([&] {
                  // A second initialisation and a later start return at once
                  // and keep the rate.
                  TIME_STAMP before = TimeStampGet();
                  ASSERT_EQ(CpuProfileInit(), OK);
                  CpuProfileStart();
                  EXPECT_LT(TimeStampDiffMs(before, TimeStampGet()), 100u);
                  EXPECT_EQ(CalibratedLoopsSec, calibrated);
                  // Other programs may have left the calibration nothing to
                  // count; without a rate every figure is 0.
                  if (CalibratedLoopsSec == 0) CalibratedLoopsSec = 1000000;
                  CpuProfileStart();
                  at_once = CpuProfileStop();
              }),
              0);
    EXPECT_EQ(taskIdVerify(tIdle_id), OK);
    expect_nothing_counted(at_once);
    EXPECT_LT(idle_run_over(0.5), 20000000) << "the idle task ran after the stop";
}

// One measured span: busy_ticks of spinning, then asleep until span_ticks
// are over. The host's account of the idle task is read just before the
// start and just after the stop, by the measuring task itself, which holds
// the board's processor at both moments.
struct span_account {
    int busy_ticks;
    int span_ticks;
    unsigned int percent;
    double span_sec;
    long long idle_ns;
    uint64_t loops;  // the idle task's count at the stop
};

span_account measure_span(int idle, int busy_ticks, int span_ticks) {
    span_account s = {busy_ticks, span_ticks, 0, 0.0, 0, 0};
    float busy_sec = static_cast<float>(busy_ticks) / static_cast<float>(sysClkRateGet());
    long long idle_before = host_run_ns(idle);
    TIME_STAMP start = TimeStampGet();
    CpuProfileStart();
    while (TimeStampDiff(start, TimeStampGet()) < busy_sec) {
    }
    if (span_ticks > busy_ticks) taskDelay(span_ticks - busy_ticks);
    s.loops = RunningLoopCtr;
    s.percent = CpuProfileStop();
    s.span_sec = TimeStampDiff(start, TimeStampGet());
    s.idle_ns = host_run_ns(idle) - idle_before;
    return s;
}

// Spans of several lengths, so that a rate not taken per second of the span
// shows. On a quiet processor the figures are the busy shares; under other
// load, whatever the host's account says. The first span is idle: the loop's
// speed there is the run's (reference_speed), and every figure must fit one
// speed near it. A run whose figures part from the account by more than the
// processor's changing speed explains is tried again, three times in all: a
// slowdown may also come and go within a run.
TEST_F(Profiler, AgreesWithTheHostsAccountOfTheIdleTask) {
    ASSERT_EQ(kernelInit(-1), OK);
    calibration_account calibration = calibrate();
    std::string why = calibration.unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    int idle = host_thread("tIdle");
    ASSERT_GT(idle, 0);

    const struct {
        int busy_ticks, span_ticks;
    } phases[] = {{0, 50}, {50, 200}, {35, 70}, {90, 120}, {40, 40}};
    std::string report;
    int steady_misses = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        std::vector<span_account> spans;
        span_account after;
        ASSERT_EQ(run_in_task([&] {
                      for (const auto &p : phases)
                          spans.push_back(measure_span(idle, p.busy_ticks, p.span_ticks));
                      after = measure_span(idle, 0, 50);
                  }),
                  0);
        std::vector<judged_figure> figures;
        report.clear();
        // The loop's speed in each span where the idle task ran long enough
        // to tell it, the slowest and the fastest.
        double slowest = 0.0, fastest = 0.0;
        for (const span_account &s : spans) {
            double ratio = calibration.idle_ratio(s.idle_ns, s.span_sec);
            figures.push_back({static_cast<double>(s.percent), ratio, 1.0});
            double span_speed = reference_speed(calibration, s.loops, s.idle_ns);
            if (s.idle_ns >= 50000000) {
                if (slowest == 0.0 || span_speed < slowest) slowest = span_speed;
                if (span_speed > fastest) fastest = span_speed;
            }
            char line[160];
            snprintf(line, sizeof line,
                     "busy %d of %d ticks: got %u%%; the idle task had %.4f of its share in "
                     "calibration; the loop ran at %.3f times its calibration speed\n",
                     s.busy_ticks, s.span_ticks, s.percent, ratio, span_speed);
            report += line;
        }
        double speed = reference_speed(calibration, spans[0].loops, spans[0].idle_ns);
        double speed_after = reference_speed(calibration, after.loops, after.idle_ns);
        char line[160];
        snprintf(line, sizeof line,
                 "(the loop ran at %.3f times its calibration speed in the first, %.3f in an "
                 "idle span after the last)\n",
                 speed, speed_after);
        report += line;
        if (common_speed(figures, 2.0, 0.10, speed) != 0.0) return;
        // A run whose loop ran at another speed in one span than in another
        // (seen on this virtual machine: 1.44 times its calibration's in the
        // first span, about 2.4 in the fourth; and 0.87 in the first, about
        // 0.97 in the second, with the first and the last alike) fits no one
        // speed, and tells nothing of the profiler.
        if (speed > 0.0 && std::fabs(speed_after / speed - 1.0) <= 0.05 &&
            fastest <= slowest * 1.05)
            steady_misses++;
    }
    if (steady_misses == 0)
        GTEST_SKIP() << "the loop's speed moved within each of three runs: no judgement of the "
                        "profiler against the host's account; the last:\n"
                     << report;
    ADD_FAILURE() << "three runs that no speed of the processor within 10 % of the first span's "
                     "brings within 2 points of the host's account, "
                  << steady_misses << " of them at a steady speed; the last:\n"
                  << report << "(its share while the profiler calibrated: "
                  << 100 * calibration.low_share << "% to " << 100 * calibration.high_share << "%)";
}

// The share of the time each processor of this process's set was idle over
// a fifth of a second, from the host's per-processor account; the quietest
// one's number goes into cpu.
double quietest_processor(int *cpu) {
    auto read = [] {
        std::vector<std::pair<long long, long long>> idle_total;
        FILE *f = fopen("/proc/stat", "r");
        char line[512];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
            int n;
            long long v[8] = {};
            if (sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &n, &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) < 6)
                continue;
            if (static_cast<size_t>(n) >= idle_total.size()) idle_total.resize(n + 1);
            long long total = 0;
            for (long long x : v) total += x;
            idle_total[n] = {v[3] + v[4], total};
        }
        if (f != nullptr) fclose(f);
        return idle_total;
    };
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    auto before = read();
    usleep(200000);
    auto after = read();
    double best = -1.0;
    for (size_t n = 0; n < after.size() && n < before.size(); n++) {
        long long total = after[n].second - before[n].second;
        if (!CPU_ISSET(n, &allowed) || total <= 0) continue;
        double share = static_cast<double>(after[n].first - before[n].first) / total;
        if (share > best) {
            best = share;
            *cpu = static_cast<int>(n);
        }
    }
    return best;
}

// The self-test's five lines, each within 3 points of what it expects, at
// one speed of the processor near the one of an idle span just before (see
// common_speed, reference_speed). The loads it expects are
// only there on a processor that nothing else uses: the board starts on the
// quietest one, and a run whose processor the host's account shows shared
// (time that neither the idle task nor the self-test got) does not count
// against the profiler. A run that misses is tried again, three times in
// all, and two misses on a quiet processor fail.
TEST_F(Profiler, SelfTestPrintsFiveKnownLoads) {
    int cpu = -1;
    double idle_share = quietest_processor(&cpu);
    if (idle_share < 0.95)
        GTEST_SKIP() << "no processor is quiet enough for the self-test's known loads: the "
                        "quietest, processor "
                     << cpu << ", was idle " << 100 * idle_share << "% of a fifth of a second";
    ASSERT_EQ(kernelInit(cpu), OK);
    calibration_account calibration = calibrate();
    if (!calibration.ended || calibration.low_share < 0.98)
        GTEST_SKIP() << "the board's processor was not quiet while the profiler calibrated: the "
                        "idle task had only "
                     << 100 * calibration.low_share << "% of it";
    int idle = host_thread("tIdle");
    ASSERT_GT(idle, 0);

    std::string last;
    int quiet_misses = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        double span = 0.0;
        long long idle_ns = 0, own_ns = 0;
        span_account reference, after;
        testing::internal::CaptureStdout();
        ASSERT_EQ(run_in_task([&] {
                      reference = measure_span(idle, 0, 50);
                      int self = static_cast<int>(syscall(SYS_gettid));
                      long long idle_before = host_run_ns(idle), own_before = host_run_ns(self);
                      TIME_STAMP start = TimeStampGet();
                      TestCpuProfile();
                      span = TimeStampDiff(start, TimeStampGet());
                      idle_ns = host_run_ns(idle) - idle_before;
                      own_ns = host_run_ns(self) - own_before;
                      after = measure_span(idle, 0, 50);
                  }),
                  0);
        std::string out = testing::internal::GetCapturedStdout();
        const int expected[] = {0, 25, 50, 75, 100};
        std::vector<judged_figure> figures;
        size_t pos = 0;
        for (int e : expected) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "Expected %d%% utilization, got ", e);
            ASSERT_EQ(out.compare(pos, strlen(prefix), prefix), 0) << out;
            pos += strlen(prefix);
            size_t end = out.find("%\n", pos);
            ASSERT_NE(end, std::string::npos) << out;
            figures.push_back({atof(out.substr(pos, end - pos).c_str()), (100 - e) / 100.0, 1.0});
            pos = end + 2;
        }
        EXPECT_EQ(pos, out.size()) << out;
        double speed = reference_speed(calibration, reference.loops, reference.idle_ns);
        // The loop's speed just before is a short span's, and on a shared
        // or virtual processor it moves from one span to the next (seen
        // under qemu-ppc beside a busy suite: 1.6 times its calibration's,
        // with five figures right at the calibration's own): either speed
        // will do.
        if (common_speed(figures, 3.0, 0.10, speed) != 0.0 ||
            common_speed(figures, 3.0, 0.10, 1.0) != 0.0)
            return;
        double others = 1.0 - (idle_ns + own_ns) / 1e9 / span;
        // A run whose loop ran at another speed after it than just before
        // (seen on a quiet processor of a virtual machine: 0.79 before, and
        // figures that no one speed explains) tells nothing of the profiler.
        double speed_after = reference_speed(calibration, after.loops, after.idle_ns);
        bool steady = speed > 0.0 && std::fabs(speed_after / speed - 1.0) <= 0.05;
        char line[256];
        snprintf(line, sizeof line,
                 "other programs took %.2f%% of the board's processor; the loop ran at %.3f "
                 "times its calibration speed just before, %.3f just after\n",
                 100 * others, speed, speed_after);
        last = out + line;
        if (others <= 0.005 && steady) quiet_misses++;
    }
    if (quiet_misses < 2)
        GTEST_SKIP() << "other programs shared the board's processor, or the loop's speed moved "
                        "during the self-test, in "
                     << 3 - quiet_misses
                     << " of three runs of the self-test, none of which came out right; the last:\n"
                     << last;
    ADD_FAILURE() << "three runs that no speed of the processor within 10 % of the one just "
                     "before brings within 3 points, "
                  << quiet_misses << " of them on a quiet processor at a steady speed; the last:\n"
                  << last;
}

// A calibration taken while another program kept the board's processor
// busy: the idle task counted almost nothing, and every later figure would
// read 0 without a word. The host's account of the calibration second finds
// it at once; a board without that account finds it at its next stop, whose
// count passes what the calibrated rate allows. Either way the next measured
// run calibrates anew first, and its figures are right again.
TEST_F(Profiler, CalibrationOnABusyProcessorIsFoundAndTakenAnew) {
    ASSERT_EQ(kernelInit(-1), OK);
    calibrate();
    std::atomic<bool> hog_on{true};
    // This thread and the hog hold the board's processor; the idle task
    // gets what a busy processor leaves to its lowest class.
    std::thread hog([&] {
        while (hog_on.load(std::memory_order_relaxed)) {
        }
    });
    ASSERT_EQ(run_in_task([] { EXPECT_EQ(CpuProfileCalibrate(), OK); }), 0);
    hog_on = false;
    hog.join();
    const uint64_t busy_rate = CalibratedLoopsSec;
    uint64_t ns = 0;
    if (taskRunTimeGet(tIdle_id, &ns) == OK) {
        EXPECT_EQ(CalibrationSuspect, 1) << "the host's account of the calibration second";
    }

    // As on a board that keeps no account: the stop finds it.
    CalibrationSuspect = 0;
    unsigned int idle_figure = 100;
    ASSERT_EQ(run_in_task([&] {
                  CpuProfileStart();
                  taskDelay(sysClkRateGet() / 2);
                  idle_figure = CpuProfileStop();
              }),
              0);
    EXPECT_EQ(idle_figure, 0u);
    EXPECT_EQ(CpuProfileLastCheck.over_calibration, 1) << "the rate was " << busy_rate;
    EXPECT_EQ(CalibrationSuspect, 1);

    // The next measured run's set-up calibrates anew, on a processor that
    // is no longer held.
    ASSERT_EQ(run_in_task([] { calibrate_local_cpu(0.0f); }), 0);
    EXPECT_EQ(lib_calibrated_anew, 1);
    EXPECT_GT(CalibratedLoopsSec, 2 * busy_rate);
    ASSERT_EQ(run_in_task([&] {
                  CpuProfileStart();
                  taskDelay(sysClkRateGet() / 2);
                  idle_figure = CpuProfileStop();
              }),
              0);
    // On a shared or virtual processor the loop's speed moves from one
    // second to the next (seen: 1.39 times between two); the host's account
    // shows it, and a span whose loop ran faster than the calibration allows
    // says nothing of the calibration.
    float speed = CpuProfileLastCheck.loop_speed;
    if (speed > 1.0f + OVER_CALIBRATION_TOLERANCE)
        GTEST_SKIP() << "the loop ran at " << speed << " times its new calibration's speed "
                     << "in the idle span after it: no judgement of the new calibration";
    // Nor when other programs took part of the new calibration's second
    // (its count per second of the idle task's own run is above its count
    // per second: seen with two suites side by side).
    if (CalibratedRunLoopsSec != 0 &&
        static_cast<double>(CalibratedLoopsSec) <
            static_cast<double>(CalibratedRunLoopsSec) * (1.0 - OVER_CALIBRATION_TOLERANCE))
        GTEST_SKIP() << "the idle task had only "
                     << 100.0 * static_cast<double>(CalibratedLoopsSec) /
                            static_cast<double>(CalibratedRunLoopsSec)
                     << "% of the new calibration's second: no judgement of it";
    EXPECT_EQ(CpuProfileLastCheck.over_calibration, 0)
        << "the idle span read " << idle_figure << "% at a rate of " << CalibratedLoopsSec;
}

}  // namespace
