#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_task.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "ratebench.h"

namespace {

std::vector<std::string> split(const char *text, int *count) {
    std::string line(text);
    char *argv[ENTRY_ARGV_SIZE];
    argv[0] = const_cast<char *>("prog");
    *count = ParseArgs(&line[0], count, argv);
    std::vector<std::string> words;
    for (int i = 1; i < *count && i < ENTRY_ARGV_SIZE; i++) words.push_back(argv[i]);
    return words;
}

TEST(ParseArgs, SplitsAtBlanksOnly) {
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"-t TCP_RR", {"-t", "TCP_RR"}},
        {"   -t    TCP_RR", {"-t", "TCP_RR"}},
        {"-d ", {"-d", ""}},
        {"", {""}},
        {"-H host\n-d -d", {"-H", "host"}},
        {"-H\thost -d", {"-H\thost", "-d"}},
        {"a  b  ", {"a", "b", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int count = 0;
        EXPECT_EQ(split(c.line, &count), c.words);
        EXPECT_EQ(count, static_cast<int>(c.words.size()) + 1);
    }
}

TEST(ParseArgs, NoLineAddsNoWord) {
    char *argv[ENTRY_ARGV_SIZE];
    int count = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParseArgs(nullptr, &count, argv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parseArgs(): no argument specified\n");
    EXPECT_EQ(count, 1);
}

TEST(ParseArgs, CountsWordsBeyondTheVectorWithoutStoringThem) {
    std::string line;
    for (int i = 0; i < 150; i++) line += "w ";
    line += "last";
    char *argv[ENTRY_ARGV_SIZE + 1];
    argv[ENTRY_ARGV_SIZE] = nullptr;
    int count = 0;
    EXPECT_EQ(ParseArgs(&line[0], &count, argv), 152);
    EXPECT_EQ(argv[ENTRY_ARGV_SIZE], nullptr);
}

TEST(ClientEntry, RefusesMoreThan99Words) {
    ASSERT_EQ(kernelInit(-1), OK);
    std::string line;
    for (int i = 0; i < 100; i++) line += "-d ";
    line.pop_back();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_in_task([&] { ratebench(&line[0], 0, 0); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ratebench: too many arguments: 100 words, at most 99\n");
}

// The reset restores what the snapshot holds, zeroes the rest and leaves the
// profiler alone.
TEST(RunReset, RestoresSnapshotZeroesTheRestKeepsTheProfiler) {
    ASSERT_EQ(kernelInit(-1), OK);
    ASSERT_EQ(init_module(), 0);
    // A processor busy with other work may leave the calibration nothing to
    // count: a rate of the test's own marks what the reset must keep.
    const uint64_t calibrated_before = CalibratedLoopsSec;
    const uint64_t calibrated = 123456789;
    CalibratedLoopsSec = calibrated;
    int idle = tIdle_id;

    shell_num_cpus = 4;
    libfmt = 'M';
    req_size = 77;
    client_port_min = 6000;
    confidence = 3.0;
    debug = 2;
    use_zbuf_sock_lib = 1;
    snprintf(host_name, HOST_NAME_SIZE, "somewhere");
    ratebench_request.content.request_type = 13;
    times_up = 1;

    RatebenchReset();
    EXPECT_EQ(shell_num_cpus, 1);
    EXPECT_EQ(libfmt, 'm');
    EXPECT_EQ(req_size, 1);
    EXPECT_EQ(client_port_min, 5000);
    EXPECT_EQ(confidence, -10.0);
    EXPECT_EQ(debug, 0);
    EXPECT_EQ(use_zbuf_sock_lib, 0);
    EXPECT_STREQ(host_name, "");
    EXPECT_EQ(ratebench_request.content.request_type, 0);
    EXPECT_EQ(times_up, 0);
    EXPECT_EQ(std::string(sockets_usage).substr(0, 8), "\nUsage: ");

    EXPECT_EQ(CalibratedLoopsSec, calibrated);
    EXPECT_EQ(tIdle_id, idle);
    EXPECT_EQ(taskIdVerify(tIdle_id), OK);
    CalibratedLoopsSec = calibrated_before;
}

}  // namespace
