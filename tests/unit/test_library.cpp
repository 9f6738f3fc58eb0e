#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "board_task.h"
#include "netlib.h"
#include "netsh.h"
#include "nettest_bsd.h"

namespace {

using testing::HasSubstr;

// Every test starts from the module as loaded (what a test sets, such as
// debug, the fill file or the processor count, is run data), with the
// client's defaults.
class Library : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        ASSERT_EQ(init_module(), 0);
        netlib_init();
        set_defaults();
    }
};

/* ---- buffer rings ------------------------------------------------------------ */

std::vector<ring_elt *> walk(ring_elt *ring, int steps) {
    std::vector<ring_elt *> seen;
    for (ring_elt *e = ring; steps-- > 0; e = e->next) seen.push_back(e);
    return seen;
}

TEST_F(Library, RingOrderIsFirstThenLastDownToSecond) {
    ring_elt *one = allocate_buffer_ring(1, 16, 8, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->next, one);
    dealloc_buffer_ring(one);

    ring_elt *ring = allocate_buffer_ring(3, 16, 8, 0);
    ASSERT_NE(ring, nullptr);
    // Built 1, 2, 3: the second element is the one built last, so the first
    // buffer filled after element 1 is element 3's.
    std::vector<ring_elt *> order = walk(ring, 4);
    EXPECT_EQ(order[3], order[0]);
    EXPECT_EQ(std::set<ring_elt *>(order.begin(), order.end()).size(), 3u);
    dealloc_buffer_ring(order[1]);  // from any element
}

TEST_F(Library, BufferPlacementByAlignmentAndOffset) {
    const struct {
        int alignment, offset;
    } cases[] = {{1, 0}, {8, 3}, {4096, 0}, {16, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alignment * 1000 + c.offset);
        ring_elt *ring = allocate_buffer_ring(2, 64, c.alignment, c.offset);
        ASSERT_NE(ring, nullptr);
        for (ring_elt *e : walk(ring, 2)) {
            uintptr_t base = reinterpret_cast<uintptr_t>(e->buffer_base);
            uintptr_t data = reinterpret_cast<uintptr_t>(e->buffer_ptr);
            EXPECT_EQ((data - c.offset) % c.alignment, 0u);
            EXPECT_GE(data - c.offset, base);
            EXPECT_LT(data - c.offset - base, static_cast<uintptr_t>(c.alignment));
            if (c.alignment == 1 && c.offset == 0) {
                EXPECT_EQ(data, base);
            }
        }
        dealloc_buffer_ring(ring);
    }
}

TEST_F(Library, CountingPatternInTheHostsByteOrder) {
    ring_elt *ring = allocate_buffer_ring(1, 5, 1, 0);
    ASSERT_NE(ring, nullptr);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(ring->buffer_ptr);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const unsigned char expected[] = {0x00, 0x01, 0x00, 0x02, 0x00};
#else
    const unsigned char expected[] = {0x01, 0x00, 0x02, 0x00, 0x00};
#endif
    EXPECT_EQ(std::vector<unsigned char>(b, b + 5), std::vector<unsigned char>(expected, expected + 5));
    dealloc_buffer_ring(ring);

    // The 16-bit counter runs on through its sign.
    ring = allocate_buffer_ring(1, 2 * 32768 + 2, 2, 0);
    ASSERT_NE(ring, nullptr);
    int16_t values[2];
    memcpy(values, ring->buffer_ptr + 2 * 32766, sizeof values);
    EXPECT_EQ(values[0], 32767);
    EXPECT_EQ(values[1], -32768);
    dealloc_buffer_ring(ring);
}

class FillFile : public Library {
protected:
    void write_fill(const std::string &content) {
        snprintf(fill_file, FILL_FILE_SIZE, "/tmp/ratebench-fill-%d", static_cast<int>(getpid()));
        FILE *f = fopen(fill_file, "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    void TearDown() override { unlink(fill_file); }
};

TEST_F(FillFile, ShortFileIsRepeatedAndElementsGoOnInBuildOrder) {
    write_fill("abc");
    ring_elt *ring = allocate_buffer_ring(1, 8, 1, 0);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(std::string(ring->buffer_ptr, 8), "abcabcab");
    dealloc_buffer_ring(ring);

    write_fill("0123456789ABCDEFGHIJ");
    ring = allocate_buffer_ring(3, 6, 1, 0);
    ASSERT_NE(ring, nullptr);
    std::vector<ring_elt *> order = walk(ring, 3);  // elements 1, 3, 2
    EXPECT_EQ(std::string(order[0]->buffer_ptr, 6), "012345");
    EXPECT_EQ(std::string(order[2]->buffer_ptr, 6), "6789AB");
    EXPECT_EQ(std::string(order[1]->buffer_ptr, 6), "CDEFGH");
    dealloc_buffer_ring(ring);
}

TEST_F(FillFile, MissingOrEmptyFillFileEndsTheTask) {
    testing::internal::CaptureStderr();
    snprintf(fill_file, FILL_FILE_SIZE, "/nonexistent/fill");
    EXPECT_EQ(run_in_task([] { allocate_buffer_ring(1, 8, 1, 0); }), 1);
    write_fill("");
    EXPECT_EQ(run_in_task([] { allocate_buffer_ring(1, 8, 1, 0); }), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Could not open requested fill file: No such file or directory\n"));
    EXPECT_THAT(err, HasSubstr("Could not read requested fill file"));
}

TEST_F(Library, RingsThatDescribeNoRingAreRefused) {
    const struct {
        int width, size, alignment, offset;
    } cases[] = {
        {0, 16, 8, 0}, {-1, 16, 8, 0}, {1, -1, 8, 0}, {1, 16, 0, 0}, {1, 16, 3, 0},
        {1, 16, -8, 0}, {1, 16, 8, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.size << " " << c.alignment << " "
                                        << c.offset);
        EXPECT_FALSE(buffer_ring_is_sane(c.width, c.size, c.alignment, c.offset));
        EXPECT_EQ(allocate_buffer_ring(c.width, c.size, c.alignment, c.offset), nullptr);
    }
}

// A server builds at most 256 MiB for one ring at a remote request, counting
// each element's record and block.
TEST_F(Library, ServerRingBoundIsInBytes) {
    const int record = static_cast<int>(sizeof(struct ring_elt));
    const int full_element = 256 * 1024;  // 1024 of them make 256 MiB
    const struct {
        int width, size, alignment, offset;
        bool sane;
    } cases[] = {
        {1024, full_element - record - 64, 64, 0, true},
        {1024, full_element - record - 64, 64, 1, false},
        {1024, full_element - record - 64 + 1, 64, 0, false},
        {4096, full_element / 4 - record - 8, 8, 0, true},  // wide rings are fine
        {1, 256 * 1024 * 1024 - record - 1, 1, 0, true},
        {1, 256 * 1024 * 1024, 1, 0, false},
        {1000, 1 << 20, 8, 0, false},
        {1, 16, 1 << 30, 0, false},
        {1, 16, 8, 0x7fffffff, false},
        {0x7fffffff, 0, 1, 0, false},
        // Past 64 bits when multiplied out.
        {0x7fffffff, 0x7fffffff, 1 << 30, 0x7fffffff, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.size << " " << c.alignment << " "
                                        << c.offset);
        EXPECT_EQ(buffer_ring_is_sane(c.width, c.size, c.alignment, c.offset) != 0, c.sane);
    }
}

// The ring builder keeps no bound of its own (its callers check theirs with
// buffer_ring_is_sane): a ring as wide as asked is built, and only a block
// that cannot be addressed fails.
TEST_F(Library, RingsAreBuiltAsLargeAsAsked) {
    ring_elt *ring = allocate_buffer_ring(16385, 1, 8, 0);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(walk(ring, 16385).back()->next, ring);
    dealloc_buffer_ring(ring);
    dealloc_buffer_ring(nullptr);
    if (sizeof(size_t) == 4) {
        // 2 GiB of data, 1 GiB of alignment and 2 GiB of offset: no 32-bit size.
        EXPECT_EQ(allocate_buffer_ring(1, 0x7fffffff, 1 << 30, 0x7fffffff), nullptr);
    }
}

/* ---- CPU figures ------------------------------------------------------------- */

TEST_F(Library, ServiceDemand) {
    // 1 MiB in 1 s at 50 % on one processor: 1024 KB/s, 488.28 us/KB.
    EXPECT_NEAR(calc_service_demand(1048576.0, 1.0f, 50.0f, 1), 488.28f, 0.01f);
    // 500 transactions at 10 % on two processors: 400 us a transaction.
    EXPECT_NEAR(calc_service_demand(500 * 1024.0, 1.0f, 10.0f, 2), 400.0f, 0.001f);
    // Zeros stand for the local figures of the last run: 2 MiB in its 2 s at
    // 37 % on one processor, 1024 KB/s, 361.33 us/KB.
    vx_cpu_rate = 37.0f;
    EXPECT_EQ(calc_cpu_util(0.0f), 37.0f);
    lib_elapsed = 2.0f;
    lib_num_loc_cpus = 1;
    EXPECT_NEAR(calc_service_demand(2097152.0, 0.0f, 0.0f, 0), 361.33f, 0.01f);
}

TEST_F(Library, ServiceDemandDebugLines) {
    debug = 1;
    lib_num_loc_cpus = 4;
    testing::internal::CaptureStdout();
    calc_service_demand(1048576.0, 1.0f, 50.0f, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "calc_service_demand called:  units_sent = 1048576.000000\n"
              "                             elapsed_time = 1.000000\n"
              "                             cpu_util = 50.000000\n"
              "                             num cpu = 0\n"
              "calc_service_demand using:   units_sent = 1048576.000000\n"
              "                             elapsed_time = 1.000000\n"
              "                             cpu_util = 50.000000\n"
              "                             num cpu = 4\n"
              "calc_service_demand got:     thruput = 1024.000000\n"
              "                             servdem = 1953.125000\n");
}

TEST_F(Library, CpuRatesAndProcessorCount) {
    EXPECT_EQ(calibrate_local_cpu(-3.0f), 0.0f);
    EXPECT_EQ(calibrate_local_cpu(0.0f), 0.0f);
    EXPECT_EQ(calibrate_local_cpu(250.0f), 250.0f);
    shell_num_cpus = 32;
    EXPECT_EQ(get_num_cpus(), 32);
    shell_num_cpus = 33;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_in_task([] { get_num_cpus(); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sorry, this system has more CPUs (33) than I can handle (32).\n"
              "Please alter MAXCPUS in netlib.h and recompile.\n");
    testing::internal::CaptureStdout();
    shell_num_cpus = 1;
    loc_cpu_rate();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0");
}

TEST_F(Library, ElapsedTimeBorrowsAcrossTheSecond) {
    float elapsed = 0;
    cpu_start(0);
    time1.tv_sec -= 1;  // as if started a second earlier
    cpu_stop(0, &elapsed);
    EXPECT_NEAR(elapsed, 1.0f, 0.05f);
    EXPECT_EQ(elapsed, lib_elapsed);
    EXPECT_GE(time2.tv_usec, time1.tv_usec);
}

/* ---- units ------------------------------------------------------------------- */

TEST_F(Library, ThroughputUnits) {
    const struct {
        char fmt;
        double bytes;
        float elapsed;
        double rate;
        const char *label;
    } cases[] = {
        {'m', 1250000.0, 1.0f, 10.0, "10^6bits"},    {'M', 1048576.0, 2.0f, 0.5, "MBytes"},
        {'G', 1073741824.0, 1.0f, 1.0, "GBytes"},   {'g', 250000000.0, 1.0f, 2.0, "10^9bits"},
        {'k', 1250.0, 1.0f, 10.0, "10^3bits"},      {'K', 2048.0, 1.0f, 2.0, "KBytes"},
        {'x', 2048.0, 1.0f, 2.0, "KBytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        libfmt = c.fmt;
        lib_elapsed = c.elapsed;
        EXPECT_DOUBLE_EQ(calc_thruput(c.bytes), c.rate);
        EXPECT_STREQ(format_units(), c.label);
    }
    libfmt = 'M';
    char *first = format_units();
    libfmt = 'm';
    EXPECT_EQ(format_units(), first);
    EXPECT_STREQ(first, "10^6bits");
}

TEST_F(Library, FormatNumberAndCpuMethod) {
    const struct {
        char fmt;
        double number;
        const char *text;
    } cases[] = {{'M', 1048576.0, "1.00   "}, {'m', 1048576.0, "8.39   "},
                 {'K', 1536.0, "1.50   "},    {'G', 123456789012.0, "114.98 "},
                 {'k', 1000.0, "8.00   "},    {'g', 125000000000.0, "1000.00"}};
    for (const auto &c : cases) {
        libfmt = c.fmt;
        EXPECT_STREQ(format_number(c.number), c.text) << c.fmt;
    }
    const char letters[] = "UIPTLRN";
    for (int m = 0; m < 7; m++) EXPECT_EQ(format_cpu_method(m), letters[m]);
    EXPECT_EQ(format_cpu_method(7), '?');
    EXPECT_EQ(format_cpu_method(-1), '?');
}

/* ---- confidence -------------------------------------------------------------- */

TEST_F(Library, CriticalValues) {
    EXPECT_EQ(confid(95, 1), 12.706);
    EXPECT_EQ(confid(99, 1), 63.657);
    EXPECT_EQ(confid(95, 30), 2.042);
    EXPECT_EQ(confid(99, 30), 2.750);
    EXPECT_EQ(confid(99, 2), 9.925);
    EXPECT_EQ(confid(90, 5), 0.0);
}

TEST_F(Library, ThreeRepetitionsMissTheInterval) {
    init_stat();
    const double results[] = {100.0, 102.0, 98.0};
    for (int n = 1; n <= 3; n++) {
        calculate_confidence(n, 10.0f, results[n - 1], -1.0f, -1.0f, -1.0f, -1.0f);
        if (n == 1) {
            EXPECT_EQ(confidence, -10.0);
        }
    }
    EXPECT_NEAR(measured_mean_result, 100.0, 1e-9);
    EXPECT_NEAR(measured_var_result, 8.0 / 3.0, 1e-9);
    EXPECT_NEAR(result_confid, 0.05 - 0.2292, 0.0001);
    EXPECT_NEAR(confidence, -0.1792, 0.0001);
    EXPECT_EQ(loc_cpu_confid, 0.05);

    testing::internal::CaptureStdout();
    display_confidence();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "!!! WARNING\n"
              "!!! Desired confidence was not achieved within the specified iterations.\n"
              "!!! This implies that there was variability in the test environment that\n"
              "!!! must be investigated before going further.\n"
              "!!! Confidence intervals: Throughput      : 22.9%\n"
              "!!!                       Local CPU util  :  0.0%\n"
              "!!!                       Remote CPU util :  0.0%\n\n");

    float time, lcpu, rcpu, lsd, rsd;
    double thruput;
    retrieve_confident_values(&time, &thruput, &lcpu, &rcpu, &lsd, &rsd);
    EXPECT_EQ(time, 10.0f);
    EXPECT_DOUBLE_EQ(thruput, 100.0);
    EXPECT_EQ(lcpu, -1.0f);
}

TEST_F(Library, SteadyResultsMeetTheIntervalAndZeroCpuIsNotANumber) {
    init_stat();
    for (int n = 1; n <= 2; n++) calculate_confidence(n, 1.0f, 50.0, 0.0f, 20.0f, 0.0f, 0.0f);
    EXPECT_TRUE(std::isnan(loc_cpu_confid));
    EXPECT_EQ(result_confid, interval);
    EXPECT_EQ(confidence, rem_cpu_confid);
    EXPECT_EQ(confidence, interval);
}

}  // namespace
