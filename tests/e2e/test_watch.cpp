// What the client launcher shows of a run beside its report: the round
// trips of the request/response tests (--latency) and the count so far on
// standard error (--interval S).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launchers.h"

namespace {

using testing::HasSubstr;
using testing::Not;

std::vector<std::string> client_args(const Server &server, std::vector<std::string> launcher,
                                     const std::vector<std::string> &options) {
    launcher.insert(launcher.end(), {"-H", "127.0.0.1", "-p", server.port_text()});
    launcher.insert(launcher.end(), options.begin(), options.end());
    return launcher;
}

// The numbers of the report line that follows the one at which title
// starts, or nothing.
std::vector<double> figures_after(const std::string &out, const std::string &title) {
    size_t at = out.find(title);
    if (at == std::string::npos) return {};
    size_t line = out.find('\n', at);
    if (line == std::string::npos) return {};
    std::istringstream words(out.substr(line + 1, out.find('\n', line + 1) - line - 1));
    std::vector<double> numbers;
    double n;
    while (words >> n) numbers.push_back(n);
    return numbers;
}

struct round_trips {
    long long transactions = -1;
    // mean, median, 90th, 99th, 99.9th percentile, longest
    std::vector<double> usec;
};

round_trips round_trips_of(const std::string &out) {
    round_trips r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\nRound trip \\(usec\\) of ([0-9]+) transactions\n")))
        r.transactions = atoll(m[1].str().c_str());
    r.usec = figures_after(out, "Mean       Median     90th       99th       99.9th     Max\n");
    return r;
}

// The report's lines whose two figures make what it counted: the time and
// the rate (in KBytes or transactions per second), or the messages sent and
// their size.
const char kTimeAndRate[] = "\n[0-9]+[ \\t]+[0-9]+[ \\t]+[0-9]+[ \\t]+[0-9]+[ \\t]+([0-9.]+)[ \\t]+([0-9.]+)";
const char kTimeAndKBytes[] = "\n[0-9]+[ \\t]+[0-9]+[ \\t]+[0-9]+[ \\t]+([0-9.]+)[ \\t]+([0-9.]+)";
const char kMessagesAndSize[] = "\n[0-9]+[ \\t]+([0-9]+)[ \\t]+[0-9.]+[ \\t]+([0-9]+)[ \\t]+[0-9]+[ \\t]+[0-9.]+\n";

// Each request/response test, timed, keeps a round trip for every
// transaction it counted, and they add up to its loop's time: the report's
// elapsed time, less at most the transaction that the timer cut short.
TEST(RunWatch, RoundTripsFollowTheReportAndAddUpToTheRunsTime) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    for (const char *test : {"TCP_RR", "UDP_RR", "TCP_CRR", "TCP_CC"}) {
        SCOPED_TRACE(test);
        Process client(cmd("ratebench", client_args(server, {"--latency"}, {"-t", test, "-l", "2"})));
        ASSERT_EQ(client.wait(60000), 0) << client.err();
        const std::string &out = client.out();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out, m, std::regex(kTimeAndRate)))
            << out;
        double elapsed = atof(m[1].str().c_str()), rate = atof(m[2].str().c_str());
        round_trips r = round_trips_of(out);
        ASSERT_EQ(r.usec.size(), 6u) << out;
        ASSERT_GT(r.transactions, 0) << out;
        EXPECT_GT(out.find("Round trip"), out.find(m[0].str())) << "the block follows the report";
        // The rate is the count over the elapsed time, both printed rounded.
        EXPECT_NEAR(static_cast<double>(r.transactions), rate * elapsed,
                    rate * 0.005 + elapsed * 0.005 + 1)
            << out;
        double sum_sec = r.usec[0] * static_cast<double>(r.transactions) / 1e6;
        EXPECT_LE(sum_sec, elapsed + 0.006) << out;
        EXPECT_GE(sum_sec, elapsed - 0.005 - r.usec[5] / 1e6) << out;
        for (size_t i = 1; i + 1 < r.usec.size(); i++) EXPECT_LE(r.usec[i], r.usec[i + 1]) << out;
        EXPECT_LE(r.usec[0], r.usec[5]) << out;
        EXPECT_GT(r.usec[1], 0.0) << out;
    }
}

// Counted runs: every repetition's transactions are kept, and only those;
// without the option, or in a stream test, there is no block.
TEST(RunWatch, RoundTripsOfEveryRepetitionAndOnlyWhenAsked) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    const struct {
        const char *what;
        std::vector<std::string> launcher, options;
        long long transactions;  // -1: no block
    } cases[] = {
        {"two runs of 300", {"--latency"}, {"-t", "TCP_RR", "-l", "-300", "-i", "2,2"}, 600},
        {"UDP, 250", {"--latency"}, {"-t", "UDP_RR", "-l", "-250"}, 250},
        {"without the option", {}, {"-t", "TCP_RR", "-l", "-300"}, -1},
        {"a stream test", {"--latency"}, {"-t", "TCP_STREAM", "-l", "-100000"}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Process client(cmd("ratebench", client_args(server, c.launcher, c.options)));
        ASSERT_EQ(client.wait(60000), 0) << client.err();
        if (c.transactions < 0) {
            EXPECT_THAT(client.out(), Not(HasSubstr("Round trip"))) << client.out();
            continue;
        }
        round_trips r = round_trips_of(client.out());
        EXPECT_EQ(r.transactions, c.transactions) << client.out();
        EXPECT_EQ(r.usec.size(), 6u) << client.out();
    }
}

// Every S seconds (a second, or half of one) a line with the count so far:
// bytes in a stream test (whole sends), transactions in the others; it
// grows, and ends within what the report counted. Without the option
// standard error stays empty.
TEST(RunWatch, IntervalLinesCountSoFarOnStandardError) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    const struct {
        std::vector<std::string> launcher, options;
        const char *unit;  // nullptr: no lines
        int each;          // what a count is a multiple of
        const char *counted;
        double scale;      // of the product of the two figures counted
        double every;      // seconds between two lines
    } cases[] = {
        {{"--interval", "1"},
         {"-t", "TCP_STREAM", "-l", "3", "-f", "K", "--", "-m", "4096"},
         "bytes", 4096, kTimeAndKBytes, 1024, 1.0},
        {{"--interval", "1"},
         {"-t", "UDP_STREAM", "-l", "3", "--", "-m", "1000"},
         "bytes", 1000, kMessagesAndSize, 1, 1.0},
        {{"--interval", "1"}, {"-t", "TCP_RR", "-l", "3"}, "transactions", 1, kTimeAndRate, 1, 1.0},
        {{"--interval", "0.5"}, {"-t", "TCP_RR", "-l", "2"}, "transactions", 1, kTimeAndRate, 1, 0.5},
        {{}, {"-t", "TCP_RR", "-l", "2"}, nullptr, 0, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[1] + (c.launcher.empty() ? "" : " every " + c.launcher[1]));
        Process client(cmd("ratebench", client_args(server, c.launcher, c.options)));
        ASSERT_EQ(client.wait(60000), 0) << client.err();
        if (c.unit == nullptr) {
            EXPECT_EQ(client.err(), "");
            continue;
        }
        std::regex line(std::string("ratebench: ([0-9]+\\.[0-9]) s: ([0-9]+) ") + c.unit +
                        " so far\n");
        std::string err = client.err();
        std::vector<double> seconds;
        std::vector<long long> counts;
        for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i) {
            seconds.push_back(atof((*i)[1].str().c_str()));
            counts.push_back(atoll((*i)[2].str().c_str()));
        }
        ASSERT_GE(counts.size(), 2u) << err;
        EXPECT_EQ(std::regex_replace(err, line, ""), "") << "nothing else on standard error";
        for (size_t i = 1; i < counts.size(); i++) {
            EXPECT_GT(counts[i], counts[i - 1]) << err;
            EXPECT_NEAR(seconds[i] - seconds[i - 1], c.every, c.every / 2) << err;
        }
        for (long long n : counts) EXPECT_EQ(n % c.each, 0) << n;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(client.out(), m, std::regex(c.counted))) << client.out();
        double total = atof(m[1].str().c_str()) * atof(m[2].str().c_str()) * c.scale;
        EXPECT_LE(static_cast<double>(counts.back()), total * 1.01) << client.out() << err;
    }
}

}  // namespace
