// host_account.h - the host kernel's own account of the board's threads, to
// judge figures that depend on load (CPU utilisation) against: a thread of
// this process found by its name, the time the host has let it run, and that
// account taken for the idle task through the profiler's calibration.
#ifndef RATEBENCH_TESTS_HOST_ACCOUNT_H
#define RATEBENCH_TESTS_HOST_ACCOUNT_H

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_task.h"
#include "netlib_vxworks.h"
#include "vxhost.h"

// The host's id of this process's thread with the given name (the host keeps
// at most 15 characters of it), or -1 when there is none.
inline int host_thread(const char *name) {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int found = -1;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300];
        char comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE *f = fopen(path, "r");
        if (f == nullptr) continue;
        if (fgets(comm, sizeof comm, f) != nullptr) comm[strcspn(comm, "\n")] = '\0';
        fclose(f);
        if (strcmp(comm, name) == 0) {
            found = atoi(entry->d_name);
            break;
        }
    }
    closedir(dir);
    return found;
}

// Nanoseconds the host has let thread tid of this process run, or -1 when
// it has gone. The host adds a running thread's time at each clock tick and
// when the thread leaves its processor: read by a thread that holds the same
// processor (so that tid is not running), the figure is exact to the moment.
inline long long host_run_ns(int tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

// The host's account of the idle task while the profiler calibrated: its
// share of the board's processor from the calibration's start to the moment
// the calibrating task read the counter, known between two bounds since
// both moments lie between two looks at the idle task.
struct calibration_account {
    bool ended = false;  // the calibration was seen to set its rate
    double low_share = 0.0;
    double high_share = 0.0;
    double seconds = 0.0;  // from the start to the read, about

    // Why a figure cannot be judged against this account; empty when it can.
    std::string unusable() const {
        char why[256] = "";
        if (!ended)
            snprintf(why, sizeof why,
                     "other programs kept the board's processor busy while the profiler "
                     "calibrated: it counted nothing (the idle task had at most %.3f%% of the "
                     "processor), so it has nothing to compare with",
                     100 * high_share);
        else if (low_share <= 0.0 || high_share - low_share > low_share / 50)
            snprintf(why, sizeof why,
                     "the idle task's share of the processor while the profiler calibrated is "
                     "known only between %.3f%% and %.3f%%",
                     100 * low_share, 100 * high_share);
        return why;
    }
    double share() const { return (low_share + high_share) / 2; }
    // Loops the idle task counted per nanosecond that the host let it run,
    // while the profiler calibrated.
    double loops_per_ns() const {
        return static_cast<double>(CalibratedLoopsSec) / (share() * seconds * 1e9);
    }

    // The idle task's share of its processor in a span of span_sec seconds
    // in which the host let it run idle_ns, relative to its share while the
    // profiler calibrated: 1 when it got as much as then.
    double idle_ratio(long long idle_ns, double span_sec) const {
        return static_cast<double>(idle_ns) / 1e9 / span_sec / share();
    }
};

// A profiler figure beside the host's account of its span: the idle task's
// share of the processor relative to calibration (idle_ratio above), and the
// factor by which the figure was brought to another span, if it was.
struct judged_figure {
    double percent;
    double idle_ratio;
    double scale;
};

// The host counts time, the profiler counts loops: how fast the processor
// runs the loop is in neither account, and a shared machine slows one of its
// processors now and then, unseen by the host (seen here, on a virtual
// machine beside busy neighbours: by up to 7 % over most seconds, to half
// speed over a few). Figures agree with the host's account when one ratio
// of the loop's speed to its speed in calibration, within band (a fraction)
// either way, puts each within tolerance points of what the host's account
// gives: the share of the calibrated rate missing, at most 100, then scaled.
// Returns that ratio, the one nearest center, or 0 when there is none. A
// slowdown that comes and goes within a run fits no one ratio: such a run is
// worth trying again. center is the speed the run is known to have had
// (reference_speed), or 1.
inline double common_speed(const std::vector<judged_figure> &figures, double tolerance,
                           double band = 0.10, double center = 1.0) {
    auto fits = [&](double speed) {
        for (const judged_figure &f : figures) {
            double missing = 100.0 * (1.0 - speed * f.idle_ratio);
            if (missing < 0.0) missing = 0.0;
            if (missing > 100.0) missing = 100.0;
            double expected = missing * f.scale;
            if (expected > 100.0) expected = 100.0;
            if (f.percent < expected - tolerance || f.percent > expected + tolerance) return false;
        }
        return true;
    };
    for (int step = 0; step <= band * 1000; step++) {
        if (fits(center * (1.0 + step * 0.001))) return center * (1.0 + step * 0.001);
        if (fits(center * (1.0 - step * 0.001))) return center * (1.0 - step * 0.001);
    }
    return 0.0;
}

// The loop's speed in a span where the idle task had the processor to
// itself (loops it counted over the host's account of its run time there),
// against its speed in calibration. The calibration may have met the shared
// processor at another speed (seen: 1.2 times slower, every figure of the
// next minute 15 points low); a figure is then judged at this speed.
inline double reference_speed(const calibration_account &calibration, uint64_t loops,
                              long long idle_ns) {
    if (idle_ns <= 0 || CalibratedLoopsSec == 0) return 1.0;
    return static_cast<double>(loops) / static_cast<double>(idle_ns) / calibration.loops_per_ns();
}

// Follows the profiler's calibration from a thread on the board's processor:
// looks at the idle task's run time every half millisecond until the
// calibration has started, and again around its end a second later. The
// watcher takes the processor from the idle task for each look, so every
// look is exact. Start it after kernelInit and before the calibration,
// finish it after.
class CalibrationWatch {
public:
    ~CalibrationWatch() {
        if (thread_.joinable()) thread_.join();
    }
    void start() { thread_ = std::thread([this] { watch(); }); }
    calibration_account finish() {
        if (thread_.joinable()) thread_.join();
        return account_;
    }

private:
    struct look {
        TIME_STAMP before;
        TIME_STAMP after;
        long long run_ns;
    };

    static look take(int tid) {
        look l;
        l.before = TimeStampGet();
        l.run_ns = host_run_ns(tid);
        l.after = TimeStampGet();
        return l;
    }
    static void pause_sec(double sec) {
        if (sec <= 0) return;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(sec);
        ts.tv_nsec = static_cast<long>((sec - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
    static double since(TIME_STAMP then) { return TimeStampDiff(then, TimeStampGet()); }
    // The profiler's start time, read under the lock its writers hold.
    static TIME_STAMP start_time() {
        int key = intLock();
        TIME_STAMP start = RunningStartTime;
        intUnlock(key);
        return start;
    }

    void watch() {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(kernelCpu(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        const double step = 0.0005;
        TIME_STAMP began = TimeStampGet();
        int idle;
        while ((idle = host_thread("tIdle")) < 0) {
            if (since(began) > 20) return;
            pause_sec(step);
        }

        // The start lies between the last look before it and the first after.
        std::vector<look> looks;
        TIME_STAMP start;
        for (;;) {
            start = start_time();
            looks.push_back(take(idle));
            if (start != 0) break;
            if (since(began) > 20) return;
            pause_sec(step);
        }
        long long start_low = 0, start_high = looks.back().run_ns;
        for (const look &l : looks) {
            if (l.after <= start) start_low = l.run_ns;
            if (l.before >= start && l.run_ns < start_high) start_high = l.run_ns;
        }

        // The calibrating task reads the counter and then sets the rate,
        // about a second after the start: a look followed by a rate still 0
        // came before the read (or in the few instructions after it, while
        // the idle task is held off), and a look after the rate was seen set
        // came after it. The looks begin early enough for one to come before
        // the read even when other programs keep the watcher waiting.
        pause_sec(1.0 - 0.02 - since(start));
        look before_read = {start, start, start_low};
        for (;;) {
            look l = take(idle);
            if (peek(CalibratedLoopsSec) != 0) break;
            before_read = l;
            if (since(start) > 3) {
                // Nothing counted: the rate stays 0.
                account_.high_share = (l.run_ns - start_low) / 1e9 / since(start);
                return;
            }
            pause_sec(step);
        }
        look after_read = take(idle);
        double shortest = TimeStampDiff(start, before_read.before);
        double longest = TimeStampDiff(start, after_read.after);
        account_.ended = true;
        account_.seconds = (shortest + longest) / 2;
        account_.low_share = (before_read.run_ns - start_high) / 1e9 / longest;
        account_.high_share = (after_read.run_ns - start_low) / 1e9 / shortest;
        if (account_.low_share < 0.0) account_.low_share = 0.0;
    }

    std::thread thread_;
    calibration_account account_;
};

#endif
