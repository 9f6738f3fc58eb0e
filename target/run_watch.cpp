// run_watch.cpp - the count so far, and the histogram of round trips.
#include "run_watch.h"

#include <math.h>

#include "run_state.h"

/* ---- the count so far ---------------------------------------------------- */

// The shown counter lives in the client half's frame: it is shown and taken
// back, and read, under intLock, so that no reader follows the pointer
// after the loop has ended.
RUN_ZERO static uint32_t *progress_count;
RUN_ZERO static int progress_bytes_each;
RUN_ZERO static TIME_STAMP progress_start;
RUN_ZERO static int progress_task;

void progress_watch(uint32_t *count, int bytes_each) {
    int key = intLock();
    progress_count = count;
    progress_bytes_each = bytes_each;
    progress_start = TimeStampGet();
    progress_task = taskIdSelf();
    intUnlock(key);
}

void progress_unwatch() {
    int key = intLock();
    progress_count = nullptr;
    intUnlock(key);
}

void progress_task_ended(int tid) {
    int key = intLock();
    if (tid == progress_task) progress_count = nullptr;
    intUnlock(key);
}

bool progress_read(uint64_t *count, int *bytes_each, float *seconds) {
    int key = intLock();
    bool under_way = progress_count != nullptr;
    if (under_way) {
        *count = *static_cast<volatile uint32_t *>(progress_count);
        *bytes_each = progress_bytes_each;
        *seconds = TimeStampDiff(progress_start, TimeStampGet());
    }
    intUnlock(key);
    return under_way;
}

/* ---- round trips ---------------------------------------------------------- */

// Outside the run data: the host's, for the module's life.
struct latency_histogram *rr_latency = nullptr;

int latency_bucket(uint64_t ticks) {
    if (ticks < LATENCY_SUB_BUCKETS) return static_cast<int>(ticks);
    int power = 63 - __builtin_clzll(ticks);  // LATENCY_SUB_BITS or more
    int shift = power - LATENCY_SUB_BITS;
    int sub = static_cast<int>(ticks >> shift) - LATENCY_SUB_BUCKETS;
    return LATENCY_SUB_BUCKETS * (shift + 1) + sub;
}

uint64_t latency_bucket_low(int bucket) {
    if (bucket < LATENCY_SUB_BUCKETS) return static_cast<uint64_t>(bucket);
    int shift = bucket / LATENCY_SUB_BUCKETS - 1;
    uint64_t sub = static_cast<uint64_t>(bucket % LATENCY_SUB_BUCKETS);
    return (LATENCY_SUB_BUCKETS + sub) << shift;
}

void latency_loop_start(struct latency_histogram *h) { h->last = TimeStampGet(); }

void latency_transaction(struct latency_histogram *h) {
    TIME_STAMP now = TimeStampGet();
    uint64_t ticks = now - h->last;
    h->last = now;
    h->counts[latency_bucket(ticks)]++;
    h->transactions++;
    h->sum_ticks += ticks;
    if (ticks > h->max_ticks) h->max_ticks = ticks;
}

uint64_t latency_percentile(const struct latency_histogram *h, double percent) {
    if (h->transactions == 0) return 0;
    // The rank of the time asked for, 1 for the shortest. A percentage of a
    // tenth or a hundredth has no exact double (99.9 % of 1000 comes out a
    // little above 999): the rank is taken to a millionth.
    double wanted = percent / 100.0 * static_cast<double>(h->transactions);
    uint64_t rank = static_cast<uint64_t>(ceil(wanted - 1e-6));
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (int b = 0; b < LATENCY_BUCKETS; b++) {
        seen += h->counts[b];
        if (seen < rank) continue;
        uint64_t low = latency_bucket_low(b);
        uint64_t high = b + 1 < LATENCY_BUCKETS ? latency_bucket_low(b + 1) - 1 : UINT64_MAX;
        uint64_t middle = low + (high - low) / 2;
        return middle < h->max_ticks ? middle : h->max_ticks;
    }
    return h->max_ticks;
}

double latency_usec(uint64_t ticks) {
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(TIME_BASE_TICKS_PER_SEC);
}

void latency_report(const struct latency_histogram *h, FILE *out) {
    if (h->transactions == 0) return;
    fprintf(out,
            "\nRound trip (usec) of %llu transactions\n"
            "Mean       Median     90th       99th       99.9th     Max\n"
            "%-10.2f %-10.2f %-10.2f %-10.2f %-10.2f %-10.2f\n",
            static_cast<unsigned long long>(h->transactions),
            latency_usec(h->sum_ticks) / static_cast<double>(h->transactions),
            latency_usec(latency_percentile(h, 50.0)), latency_usec(latency_percentile(h, 90.0)),
            latency_usec(latency_percentile(h, 99.0)), latency_usec(latency_percentile(h, 99.9)),
            latency_usec(h->max_ticks));
}
