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
extern volatile int ResetRunningLoopCtr;   // 1 until the idle task has zeroed the counter

STATUS CpuProfileInit();
void CpuProfileStart();
unsigned int CpuProfileStop();
int tIdle();
void TestCpuProfile();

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
