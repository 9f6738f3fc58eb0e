// What the host can watch of a run: the count so far, which another task
// reads only while the loop that keeps it is there; the histogram of
// round-trip times: its buckets, its percentiles, its account of a loop's
// time, and the block it prints after a report. (Both are judged end to end
// too, through the launcher's options.)
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "board_task.h"
#include "run_watch.h"

namespace {

void hook(WIND_TCB *tcb) { progress_task_ended(taskIdFromTcb(tcb)); }

// A loop's counter is read while it is shown, and not once it is taken
// back, nor once the task that showed it has ended in the middle of its loop
// (its frame, and the counter in it, are gone then). Another task's end
// leaves it shown.
TEST(Progress, CounterIsReadOnlyWhileItsLoopIsThere) {
    ASSERT_EQ(kernelInit(-1), OK);
    ASSERT_EQ(taskDeleteHookAdd(hook), OK);
    uint64_t count;
    int bytes_each;
    float seconds;
    EXPECT_FALSE(progress_read(&count, &bytes_each, &seconds));

    EXPECT_EQ(run_in_task([&] {
                  uint32_t sends = 41;
                  progress_watch(&sends, 4096);
                  sends++;
                  EXPECT_TRUE(progress_read(&count, &bytes_each, &seconds));
                  EXPECT_EQ(count, 42u);
                  EXPECT_EQ(bytes_each, 4096);
                  EXPECT_GE(seconds, 0.0f);
                  EXPECT_LT(seconds, 1.0f);
                  // Another task ends meanwhile.
                  EXPECT_EQ(run_in_task([] {}), 0);
                  EXPECT_TRUE(progress_read(&count, &bytes_each, &seconds));
                  progress_unwatch();
                  EXPECT_FALSE(progress_read(&count, &bytes_each, &seconds));
              }),
              0);

    EXPECT_EQ(run_in_task([] {
                  uint32_t transactions = 7;
                  progress_watch(&transactions, 0);
                  taskExit(1);
              }),
              1);
    EXPECT_FALSE(progress_read(&count, &bytes_each, &seconds)) << "the ended task's counter is read";
    taskDeleteHookDelete(hook);
}

std::unique_ptr<latency_histogram> empty_histogram() {
    return std::unique_ptr<latency_histogram>(new latency_histogram());
}

// Adds a time as a transaction of that length would.
void add(latency_histogram *h, uint64_t ticks, uint64_t times = 1) {
    h->counts[latency_bucket(ticks)] += times;
    h->transactions += times;
    h->sum_ticks += ticks * times;
    if (ticks > h->max_ticks) h->max_ticks = ticks;
}

// Every time lies in its bucket, the buckets follow one another without a
// gap, and none is wider than a sixty-fourth of the least time it holds.
TEST(LatencyHistogram, EveryTimeLiesInABucketNarrowerThanASixtyFourthOfIt) {
    const uint64_t times[] = {0,       1,          63,         64,         65,
                              127,     128,        129,        255,        256,
                              1000000, (1u << 20) - 1, 1u << 20, (1ULL << 40) + 12345,
                              UINT64_MAX - 1, UINT64_MAX};
    for (uint64_t t : times) {
        SCOPED_TRACE(t);
        int b = latency_bucket(t);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, LATENCY_BUCKETS);
        uint64_t low = latency_bucket_low(b);
        EXPECT_LE(low, t);
        if (b + 1 < LATENCY_BUCKETS) {
            uint64_t next = latency_bucket_low(b + 1);
            EXPECT_GT(next, t);
            EXPECT_LE(next - low, low < LATENCY_SUB_BUCKETS ? 1 : low / LATENCY_SUB_BUCKETS);
        }
    }
    EXPECT_EQ(latency_bucket(UINT64_MAX), LATENCY_BUCKETS - 1);
    for (int b = 1; b < LATENCY_BUCKETS; b++)
        ASSERT_EQ(latency_bucket(latency_bucket_low(b)), b) << "bucket " << b;
}

// Nearest-rank percentiles, each within its bucket's half width of the
// exact one, and never above the longest time.
TEST(LatencyHistogram, PercentilesAreTheNearestRanksWithinTheirBucket) {
    struct expected {
        double percent;
        uint64_t exact;
    };
    const struct {
        const char *what;
        void (*fill)(latency_histogram *);
        expected figures[5];
    } cases[] = {
        {"1 to 1000 ticks, one each",
         [](latency_histogram *h) {
             for (uint64_t t = 1; t <= 1000; t++) add(h, t);
         },
         {{50, 500}, {90, 900}, {99, 990}, {99.9, 999}, {100, 1000}}},
        {"one long transaction among 999 short ones",
         [](latency_histogram *h) {
             add(h, 30000, 999);
             add(h, 3000000);
         },
         {{50, 30000}, {90, 30000}, {99, 30000}, {99.9, 30000}, {100, 3000000}}},
        {"two long ones among 998",
         [](latency_histogram *h) {
             add(h, 30000, 998);
             add(h, 3000000, 2);
         },
         {{50, 30000}, {90, 30000}, {99, 30000}, {99.9, 3000000}, {100, 3000000}}},
        {"a single transaction",
         [](latency_histogram *h) { add(h, 123457); },
         {{50, 123457}, {90, 123457}, {99, 123457}, {99.9, 123457}, {100, 123457}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto h = empty_histogram();
        c.fill(h.get());
        for (const expected &e : c.figures) {
            SCOPED_TRACE(e.percent);
            uint64_t got = latency_percentile(h.get(), e.percent);
            EXPECT_LE(got, h->max_ticks);
            double off = static_cast<double>(got) - static_cast<double>(e.exact);
            EXPECT_LE(off < 0 ? -off : off, static_cast<double>(e.exact) / 128 + 1);
        }
    }
    auto none = empty_histogram();
    EXPECT_EQ(latency_percentile(none.get(), 50), 0u);
}

// The transactions' times add up to the loop's time to the last one: each
// counts from the one before it, the first from the loop's start.
TEST(LatencyHistogram, TransactionTimesAddUpToTheLoopsTime) {
    auto h = empty_histogram();
    latency_loop_start(h.get());
    TIME_STAMP start = h->last;
    for (int i = 0; i < 5; i++) {
        usleep(2000);
        latency_transaction(h.get());
    }
    EXPECT_EQ(h->transactions, 5u);
    EXPECT_EQ(h->sum_ticks, h->last - start);
    EXPECT_GE(h->sum_ticks, TimeStampFromMs(10));
    EXPECT_GE(h->max_ticks, TimeStampFromMs(2));
    // A second run's loop starts anew: the pause between the runs is no
    // transaction's.
    usleep(20000);
    latency_loop_start(h.get());
    latency_transaction(h.get());
    EXPECT_LT(h->max_ticks, TimeStampFromMs(20));
}

std::string report_of(const latency_histogram *h) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    latency_report(h, out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(LatencyHistogram, ReportShowsMicrosecondsOrNothing) {
    auto h = empty_histogram();
    EXPECT_EQ(report_of(h.get()), "");
    // 300 ticks are a microsecond.
    add(h.get(), 3000, 9);
    add(h.get(), 300000);
    EXPECT_EQ(report_of(h.get()),
              "\nRound trip (usec) of 10 transactions\n"
              "Mean       Median     90th       99th       99.9th     Max\n"
              "109.00     9.97       9.97       1000.00    1000.00    1000.00   \n");
}

}  // namespace
