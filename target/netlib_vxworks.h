// netlib_vxworks.h - the module's platform layer: time-base timestamps, the
// idle-loop CPU profiler, the run-data snapshot and reset, and the splitting
// of an entry's line into words.
#ifndef RATEBENCH_NETLIB_VXWORKS_H
#define RATEBENCH_NETLIB_VXWORKS_H

#include <stdint.h>

#include "vxkernel.h"

// Ticks of the processor time base; it counts at a fixed rate.
typedef uint64_t TIME_STAMP;

constexpr unsigned long long TIME_BASE_TICKS_PER_SEC = 300000000ULL;

TIME_STAMP TimeStampGet();
TIME_STAMP TimeStampFromSec(int Seconds);
TIME_STAMP TimeStampFromMs(int Milliseconds);
TIME_STAMP TimeStampFromUs(int Microseconds);
// Distances between two timestamps, in either order.
unsigned int TimeStampDiffUs(TIME_STAMP Ts1, TIME_STAMP Ts2);
unsigned int TimeStampDiffMs(TIME_STAMP Ts1, TIME_STAMP Ts2);
float TimeStampDiff(TIME_STAMP Ts1, TIME_STAMP Ts2);

// The idle-loop profiler. Its state lives as long as the loaded module and is
// left alone by the per-run reset.
extern uint64_t CalibratedLoopsSec;        // idle iterations per second; 0 until calibrated
extern volatile uint64_t RunningLoopCtr;   // iterations since the last start
extern TIME_STAMP RunningStartTime;        // time base at the last start
extern int tIdle_id;                       // the idle task, -1 until spawned
extern volatile int ResetRunningLoopCtr;   // 1 until the idle task has zeroed the counter;
                                           // IDLE_WAIT while nothing is measured
// The idle task's flag between measurements: it waits, taking no processor.
constexpr int IDLE_WAIT = 2;

STATUS CpuProfileInit();
void CpuProfileStart();
unsigned int CpuProfileStop();
int tIdle();
void TestCpuProfile();

// What can be told of a figure beside it: the checks of the span of the last
// CpuProfileStop (or of the mark that CpuProfileMarked used).
struct cpu_profile_check {
    int over_calibration;  // the loop counted more than the calibrated rate allows
    float loop_speed;      // the loop's count per second of the idle task's own run,
                           // over the calibration's (the host's account); 0: unknown
    float host_percent;    // the host's account of the busy share; -1: unknown
};
extern struct cpu_profile_check CpuProfileLastCheck;

// By how much a count may pass the calibrated rate before the calibration is
// taken to have met a busy processor.
constexpr float OVER_CALIBRATION_TOLERANCE = 0.02f;
// The idle task's least share of the calibration second, by the host's
// account, for the calibration to be believed.
constexpr double CALIBRATION_IDLE_SHARE_MIN = 0.95;
// The idle task's least run time in a span for its speed to be told.
constexpr double LOOP_SPEED_MIN_RUN_SEC = 0.05;

// Loops per second of the idle task's own run time in the calibration, where
// the host keeps an account of it (0 where not).
extern uint64_t CalibratedRunLoopsSec;
// 1 once the calibration is known to have met a busy processor (a count
// above its rate, or the host's account of the calibration second): the
// next measured run recalibrates first.
extern int CalibrationSuspect;

// Ends the current measurement without a figure: the idle task waits.
void CpuProfileRest();

// 1 once a calibration has been taken.
extern int CalibrationTaken;

// One second of calibration: sets CalibratedLoopsSec. The first
// CpuProfileStart (or the first run that asks for a CPU figure) takes it;
// ERROR before CpuProfileInit.
STATUS CpuProfileCalibrate();
// Marks the end of the current measurement's own span ticks from now (a
// watchdog; a later start makes a pending mark void). ERROR without one.
STATUS CpuProfileMarkAfter(int ticks);
// 1, with the busy percentage from the start to the mark in *percent (and
// CpuProfileLastCheck of that span), once the current measurement has its
// mark; 0 before.
int CpuProfileMarked(unsigned int *percent);

// Run state and argument splitting of the two entries.

// The argument vector of an entry: the program name and at most 99 words.
#define ENTRY_ARGV_SIZE 100

// Snapshot of the initialised run data, then the profiler's start.
void RatebenchInit();
// Restores the initialised run data from the snapshot and zeroes the
// zero-initialised run data.
void RatebenchReset();
// Splits line in place at blanks into argv[1] onward (argv[0] is the
// caller's); stores and returns the count, entry 0 included. Words beyond
// the vector's ENTRY_ARGV_SIZE entries are counted but not stored.
int ParseArgs(char *line, int *argc, char **argv);

#endif
