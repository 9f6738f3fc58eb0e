// netlib_vxworks.cpp - the module's platform layer: time-base timestamps, the
// idle-loop CPU profiler, the run-data snapshot and reset, and the splitting
// of an entry's line into words.
#include "netlib_vxworks.h"

#include <stdlib.h>
#include <string.h>

#include <cstdio>

/* ---- time-base timestamps ------------------------------------------------ */

TIME_STAMP TimeStampGet() {
    uint32_t upper, lower;
    vxTimeBaseGet(&upper, &lower);
    return (static_cast<TIME_STAMP>(upper) << 32) | lower;
}

// The argument is sign-extended and multiplied in 64 bits; the product's bit
// pattern is the timestamp.
TIME_STAMP TimeStampFromSec(int Seconds) {
    return static_cast<TIME_STAMP>(static_cast<int64_t>(Seconds) * 300000000LL);
}

TIME_STAMP TimeStampFromMs(int Milliseconds) {
    return static_cast<TIME_STAMP>(static_cast<int64_t>(Milliseconds) * 300000LL);
}

TIME_STAMP TimeStampFromUs(int Microseconds) {
    return static_cast<TIME_STAMP>(static_cast<int64_t>(Microseconds) * 300LL);
}

// Both stamps are converted to double as unsigned values and subtracted as
// doubles.
static double time_stamp_distance(TIME_STAMP Ts1, TIME_STAMP Ts2) {
    double Calc = static_cast<double>(Ts2) - static_cast<double>(Ts1);
    if (Calc < 0) Calc = -Calc;
    return Calc;
}

// A distance too long for the result gives the largest result.
static unsigned int rounded_units(double units) {
    units += 0.5;
    return units >= 4294967296.0 ? 0xffffffffu : static_cast<unsigned int>(units);
}

unsigned int TimeStampDiffUs(TIME_STAMP Ts1, TIME_STAMP Ts2) {
    return rounded_units(time_stamp_distance(Ts1, Ts2) / 300.0);
}

unsigned int TimeStampDiffMs(TIME_STAMP Ts1, TIME_STAMP Ts2) {
    return rounded_units(time_stamp_distance(Ts1, Ts2) / 300000.0);
}

float TimeStampDiff(TIME_STAMP Ts1, TIME_STAMP Ts2) {
    return static_cast<float>(time_stamp_distance(Ts1, Ts2) / 300000000.0);
}

/* ---- idle-loop CPU profiler ------------------------------------------------ */

uint64_t CalibratedLoopsSec = 0;
volatile uint64_t RunningLoopCtr = 0;
TIME_STAMP RunningStartTime = 0;
int tIdle_id = -1;
volatile int ResetRunningLoopCtr = 0;

uint64_t CalibratedRunLoopsSec = 0;
int CalibrationSuspect = 0;
int CalibrationTaken = 0;
struct cpu_profile_check CpuProfileLastCheck = {0, 0.0f, -1.0f};

static const float CalibrationTimeSec = 1.0f;

// Given when the idle task has something to count (ResetRunningLoopCtr set
// to 1); it waits on it while the flag is IDLE_WAIT.
static SEM_ID IdleCount = nullptr;

// The current measurement: its number, and the idle task's run time at its
// start as the host accounts it (RunningStartRunKnown 0: no account).
static unsigned RunningGeneration = 0;
static uint64_t RunningStartRunNs = 0;
static int RunningStartRunKnown = 0;

// The mark of the current measurement: the counter, the time base and the
// idle task's run time when the test's own span ended.
static WDOG_ID MarkWdog = nullptr;
static int MarkTaken = 0;
static uint64_t MarkLoopCtr = 0;
static TIME_STAMP MarkTime = 0;
static uint64_t MarkRunNs = 0;
static int MarkRunKnown = 0;

// The idle task's run time, where the host keeps an account of it.
static int idle_run_ns(uint64_t *ns) {
    return tIdle_id != -1 && taskRunTimeGet(tIdle_id, ns) == OK;
}

// Starts the idle task counting from 0.
static void start_counting() {
    uint64_t run_ns = 0;
    int run_known = idle_run_ns(&run_ns);
    int key = intLock();
    ResetRunningLoopCtr = 1;
    RunningLoopCtr = 0;
    RunningStartTime = TimeStampGet();
    RunningGeneration++;
    RunningStartRunNs = run_ns;
    RunningStartRunKnown = run_known;
    MarkTaken = 0;
    intUnlock(key);
    semGive(IdleCount);
}

// Lets the idle task wait, taking no processor, until the next start. It
// keeps counting until it next tests its flag; the counter is no longer read,
// and a mark still to come is void.
static void stop_counting() {
    int key = intLock();
    ResetRunningLoopCtr = IDLE_WAIT;
    RunningGeneration++;
    intUnlock(key);
}

void CpuProfileRest() { stop_counting(); }

STATUS CpuProfileCalibrate() {
    if (tIdle_id == -1) return ERROR;
    int TicksPerSec = sysClkRateGet();
    start_counting();
    taskDelay(TicksPerSec);
    int key = intLock();
    uint64_t loops = RunningLoopCtr;
    TIME_STAMP now = TimeStampGet();
    intUnlock(key);
    stop_counting();
    CalibrationTaken = 1;
    uint64_t run_ns;
    int run_known = RunningStartRunKnown && idle_run_ns(&run_ns);
    CalibratedLoopsSec = static_cast<uint64_t>(static_cast<float>(loops) / CalibrationTimeSec);
    CalibrationSuspect = 0;
    CalibratedRunLoopsSec = 0;
    if (run_known) {
        // The host's account tells whether the idle task really had the
        // processor for the second: if not, the rate is too low, and every
        // figure taken with it too high (or cut to 0 later on).
        double run_sec = static_cast<double>(run_ns - RunningStartRunNs) / 1e9;
        double span_sec = TimeStampDiff(RunningStartTime, now);
        if (run_sec > 0.0) CalibratedRunLoopsSec = static_cast<uint64_t>(loops / run_sec);
        if (span_sec <= 0.0 || run_sec < CALIBRATION_IDLE_SHARE_MIN * span_sec) CalibrationSuspect = 1;
    }
    return OK;
}

STATUS CpuProfileInit() {
    if (tIdle_id != -1) return OK;
    if (IdleCount == nullptr) IdleCount = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (IdleCount == nullptr) return ERROR;
    ResetRunningLoopCtr = IDLE_WAIT;
    tIdle_id = taskSpawn("tIdle", 255, 0, 4096, reinterpret_cast<FUNCPTR>(reinterpret_cast<void (*)()>(tIdle)), 1, 2, 3, 4, 5,
                         6, 7, 8, 9, 10);
    if (tIdle_id == ERROR) {
        tIdle_id = -1;
        return ERROR;
    }
    if (MarkWdog == nullptr) MarkWdog = wdCreate();
    return OK;
}

void CpuProfileStart() {
    // The rate is taken when a figure first needs it.
    if (!CalibrationTaken) CpuProfileCalibrate();
    start_counting();
}

int tIdle() {
    for (;;) {
        if (ResetRunningLoopCtr != 0) {
            int key = intLock();
            int wait = ResetRunningLoopCtr == IDLE_WAIT;
            if (!wait) {
                RunningLoopCtr = 0;
                ResetRunningLoopCtr = 0;
            }
            intUnlock(key);
            // A start between the test and the wait has given the semaphore
            // already: the wait ends at once and the flag is tested again.
            if (wait) semTake(IdleCount, WAIT_FOREVER);
            continue;
        }
        RunningLoopCtr++;
    }
}

// The busy percentage of a span of ElapsedTimeSec in which the idle loop
// counted loops, and what can be told of the figure besides.
static unsigned int span_percent(uint64_t loops, float ElapsedTimeSec, int run_known,
                                 uint64_t run_ns) {
    float LoopsSec = static_cast<float>(loops) / ElapsedTimeSec;
    struct cpu_profile_check check = {0, 0.0f, -1.0f};
    if (run_known && ElapsedTimeSec > 0.0f) {
        double run_sec = static_cast<double>(run_ns - RunningStartRunNs) / 1e9;
        double busy = 100.0 * (1.0 - run_sec / ElapsedTimeSec);
        check.host_percent = static_cast<float>(busy < 0.0 ? 0.0 : busy);
        // Too short a run of the idle task tells nothing of its speed.
        if (CalibratedRunLoopsSec != 0 && run_sec >= LOOP_SPEED_MIN_RUN_SEC)
            check.loop_speed = static_cast<float>(static_cast<double>(loops) / run_sec /
                                                  static_cast<double>(CalibratedRunLoopsSec));
    }

    // Without a calibration there is nothing to compare with; a count where
    // the calibration saw none means it met a busy processor.
    if (CalibratedLoopsSec == 0) {
        if (loops > 0) {
            check.over_calibration = 1;
            CalibrationSuspect = 1;
        }
        CpuProfileLastCheck = check;
        return 0;
    }
    float Calibrated = static_cast<float>(CalibratedLoopsSec);
    // A stop at the very start divides nothing by no time, which is not a
    // number: nothing counted means the processor was fully busy.
    if (LoopsSec != LoopsSec) LoopsSec = 0.0f;
    // More than the calibrated rate allows: the calibration met a busy
    // processor. Said, and mended before the next measured run.
    if (LoopsSec > Calibrated * (1.0f + OVER_CALIBRATION_TOLERANCE)) {
        check.over_calibration = 1;
        CalibrationSuspect = 1;
    }
    CpuProfileLastCheck = check;
    if (LoopsSec > Calibrated) LoopsSec = Calibrated;
    float PercentRatio = (Calibrated - LoopsSec) / Calibrated * 100.0f;
    PercentRatio = static_cast<float>(static_cast<double>(PercentRatio) + 0.5);
    return static_cast<unsigned int>(PercentRatio);
}

unsigned int CpuProfileStop() {
    uint64_t run_ns = 0;
    int key = intLock();
    TIME_STAMP StopTime = TimeStampGet();
    float ElapsedTimeSec = TimeStampDiff(RunningStartTime, StopTime);
    uint64_t loops = RunningLoopCtr;
    int run_known = RunningStartRunKnown && idle_run_ns(&run_ns);
    intUnlock(key);
    stop_counting();
    return span_percent(loops, ElapsedTimeSec, run_known, run_ns);
}

// The watchdog's routine: the mark of measurement number generation, if it
// is still the current one.
static void mark_span_end(_Vx_usr_arg_t generation) {
    int key = intLock();
    if (static_cast<unsigned>(generation) == RunningGeneration) {
        MarkLoopCtr = RunningLoopCtr;
        MarkTime = TimeStampGet();
        MarkRunKnown = RunningStartRunKnown && idle_run_ns(&MarkRunNs);
        MarkTaken = 1;
    }
    intUnlock(key);
}

STATUS CpuProfileMarkAfter(int ticks) {
    if (MarkWdog == nullptr) return ERROR;
    return wdStart(MarkWdog, ticks, mark_span_end, static_cast<_Vx_usr_arg_t>(RunningGeneration));
}

int CpuProfileMarked(unsigned int *percent) {
    int key = intLock();
    int taken = MarkTaken;
    uint64_t loops = MarkLoopCtr;
    float ElapsedTimeSec = TimeStampDiff(RunningStartTime, MarkTime);
    int run_known = MarkRunKnown;
    uint64_t run_ns = MarkRunNs;
    intUnlock(key);
    if (taken) *percent = span_percent(loops, ElapsedTimeSec, run_known, run_ns);
    return taken;
}

void TestCpuProfile() {
    float TickPeriodSec = 1.0f / static_cast<float>(sysClkRateGet());
    static const int busy_ticks[] = {0, 25, 50, 75, 100};
    for (int N : busy_ticks) {
        unsigned int UtilPercent;
        if (N == 0) {
            CpuProfileStart();
            taskDelay(100);
            UtilPercent = CpuProfileStop();
        } else {
            float TimeToWorkSec = static_cast<float>(static_cast<double>(TickPeriodSec) * N);
            TIME_STAMP StartTime = TimeStampGet();
            CpuProfileStart();
            float DeltaTimeSec;
            do {
                DeltaTimeSec = TimeStampDiff(StartTime, TimeStampGet());
            } while (DeltaTimeSec < TimeToWorkSec);
            if (N < 100) taskDelay(100 - N);
            UtilPercent = CpuProfileStop();
        }
        printf("Expected %d%% utilization, got %d%%\n", N, static_cast<int>(UtilPercent));
        fflush(stdout);
        if (N < 100) taskDelay(sysClkRateGet());
    }
}

/* ---- run state ----------------------------------------------------------------------- */

// The two groups of run data lie in sections of their own (see run_state.h);
// the linker marks where each begins and ends. A program that links none of
// the run data has neither section: the weak marks are then null.
extern char __start_ratebench_data[] __attribute__((weak));
extern char __stop_ratebench_data[] __attribute__((weak));
extern char __start_ratebench_bss[] __attribute__((weak));
extern char __stop_ratebench_bss[] __attribute__((weak));

// The snapshot area, as large as the initialised run data; made by the first
// RatebenchInit.
static char *ratebench_dataduplicate = nullptr;

void RatebenchInit() {
    size_t size = static_cast<size_t>(__stop_ratebench_data - __start_ratebench_data);
    if (ratebench_dataduplicate == nullptr) ratebench_dataduplicate = static_cast<char *>(malloc(size));
    if (ratebench_dataduplicate != nullptr) memcpy(ratebench_dataduplicate, __start_ratebench_data, size);
    CpuProfileInit();
}

void RatebenchReset() {
    if (ratebench_dataduplicate != nullptr)
        memcpy(__start_ratebench_data, ratebench_dataduplicate,
               static_cast<size_t>(__stop_ratebench_data - __start_ratebench_data));
    memset(__start_ratebench_bss, 0, static_cast<size_t>(__stop_ratebench_bss - __start_ratebench_bss));
}

/* ---- argument splitting ------------------------------------------------------------- */

int ParseArgs(char *line, int *argc, char **argv) {
    if (line == nullptr) {
        fprintf(stderr, "parseArgs(): no argument specified\n");
        return 0;
    }
    char *newline = strchr(line, '\n');
    if (newline != nullptr) *newline = '\0';
    int count = 1;
    char *rest = line;
    char *blank;
    while ((blank = strchr(rest, ' ')) != nullptr) {
        if (*rest != ' ') {
            *blank = '\0';
            if (count < ENTRY_ARGV_SIZE) argv[count] = rest;
            count++;
        }
        rest = blank + 1;
    }
    if (count < ENTRY_ARGV_SIZE) argv[count] = rest;
    count++;
    *argc = count;
    return count;
}
