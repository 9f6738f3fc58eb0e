// run_watch.h - what the host can watch of a client's run beside its report:
// the count its loop has reached so far, and the round trips of the
// request/response tests.
#ifndef RATEBENCH_RUN_WATCH_H
#define RATEBENCH_RUN_WATCH_H

#include <stdint.h>
#include <stdio.h>

#include "netlib_vxworks.h"

/* ---- the count so far ---------------------------------------------------- */

// A client half shows its loop's own counter of messages or transactions
// (nummessages) before the loop, with the bytes that each stands for (0 for
// a transaction), and takes it back after the loop. The loop itself does
// nothing more than count.
void progress_watch(uint32_t *count, int bytes_each);
void progress_unwatch();
// A task ends (from a delete hook): if it is the one whose loop is shown,
// its frame goes with it, and so does the counter. A client half that ends
// its task in the middle of a loop (taskExit) takes nothing back itself.
void progress_task_ended(int tid);

// What another task sees: false while no loop is under way; else the count,
// the bytes each stands for, and the seconds since the loop began.
bool progress_read(uint64_t *count, int *bytes_each, float *seconds);

/* ---- round trips ---------------------------------------------------------- */

// Round-trip times kept in a histogram of fixed size: when the host gives
// one (rr_latency), each transaction that completes adds the time since the
// one before it (or since its run's loop began), in time-base ticks.
// Without one the tests record nothing.
//
// Log-linear buckets: a time below 2^LATENCY_SUB_BITS ticks has a bucket of
// its own; above, each power of two is split into 2^LATENCY_SUB_BITS equal
// buckets, so that a bucket is at most 1/64 of the times it holds wide.
// Every 64-bit time has a bucket.
#define LATENCY_SUB_BITS 6
#define LATENCY_SUB_BUCKETS (1 << LATENCY_SUB_BITS)
#define LATENCY_BUCKETS ((64 - LATENCY_SUB_BITS + 1) * LATENCY_SUB_BUCKETS)

struct latency_histogram {
    uint64_t counts[LATENCY_BUCKETS];
    uint64_t transactions;
    uint64_t sum_ticks;
    uint64_t max_ticks;
    TIME_STAMP last;  // when the last transaction completed, or the loop began
};

// The host's histogram, or null. It outlives every run: the per-run reset
// leaves it alone, and the host allocates it before the entry runs.
extern struct latency_histogram *rr_latency;

// The bucket of a time, and the least time the bucket holds.
int latency_bucket(uint64_t ticks);
uint64_t latency_bucket_low(int bucket);
// A run's loop begins now: the first transaction's time counts from here.
void latency_loop_start(struct latency_histogram *h);
// A transaction completed now.
void latency_transaction(struct latency_histogram *h);
// The time within which percent of the transactions completed, at the
// middle of its bucket (never above the longest): the nearest-rank
// percentile. 0 when nothing is recorded.
uint64_t latency_percentile(const struct latency_histogram *h, double percent);
// Ticks in microseconds.
double latency_usec(uint64_t ticks);
// After the report: the transactions' mean, median, 90th, 99th and 99.9th
// percentile and longest round trip, in microseconds; nothing when no
// transaction completed.
void latency_report(const struct latency_histogram *h, FILE *out);

#endif
