// The client halves of the TCP and UDP stream and request/response tests
// against a real server (a second board in a child process): every report
// form of every verbosity, with and without CPU figures, the exported
// results, the chosen defaults and a remote failure; through a relay that
// changes one field of the real server's answers, figures that no server can
// have given; against scripted servers, the confidence loop and the UDP
// tests' averages, short and lost datagrams, a data port that refuses; in a
// network namespace of its own, sends the host refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "../e2e/process.h"
#include "board_task.h"
#include "control_peer.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "ratebench.h"
#include "ratebenchd.h"
#include "server_board.h"

namespace {

using testing::HasSubstr;

// Whether text is what printf(format, ...) prints for some values. The %s
// conversions print the given strings, in order; the text of every other
// conversion must read back to a value that prints the same. The fields
// found are stored in *fields.
bool printed_by(const std::string &format, const std::string &text,
                const std::vector<std::string> &strings, std::vector<std::string> *fields) {
    size_t t = 0, next_string = 0;
    char buf[256];
    for (size_t f = 0; f < format.size();) {
        if (format[f] != '%' || format[f + 1] == '%') {
            if (t >= text.size() || text[t] != format[f]) return false;
            f += format[f] == '%' ? 2 : 1;
            t++;
            continue;
        }
        size_t end = format.find_first_of("cdfgs", f + 1);
        std::string conversion_text = format.substr(f, end - f + 1);
        char conversion = format[end];
        f = end + 1;
        size_t start = t;
        if (conversion == 's') {
            if (next_string >= strings.size()) return false;
            snprintf(buf, sizeof buf, conversion_text.c_str(), strings[next_string++].c_str());
            if (text.compare(start, strlen(buf), buf) != 0) return false;
            t += strlen(buf);
            continue;
        }
        bool left = conversion_text[1] == '-';
        size_t width = strtoul(conversion_text.c_str() + (left ? 2 : 1), nullptr, 10);
        if (!left)
            while (t < text.size() && text[t] == ' ') t++;
        size_t value_start = t;
        if (conversion == 'c') {
            if (t >= text.size()) return false;
            t++;
        } else {
            while (t < text.size() && strchr("0123456789.-+e", text[t]) != nullptr) t++;
        }
        std::string value = text.substr(value_start, t - value_start);
        if (value.empty()) return false;
        if (left)
            while (t < text.size() && text[t] == ' ' && t - start < width) t++;
        if (conversion == 'c')
            snprintf(buf, sizeof buf, conversion_text.c_str(), value[0]);
        else if (conversion == 'd')
            snprintf(buf, sizeof buf, conversion_text.c_str(), atoi(value.c_str()));
        else
            snprintf(buf, sizeof buf, conversion_text.c_str(), strtod(value.c_str(), nullptr));
        if (text.compare(start, t - start, buf) != 0) return false;
        fields->push_back(value);
    }
    return t == text.size();
}

TEST(PrintedBy, ReadsBackEveryConversion) {
    std::vector<std::string> fields;
    EXPECT_TRUE(printed_by("%6d|%-6.2f|%c %s\n", "    12|3.50  |U ab\n", {"ab"}, &fields));
    EXPECT_THAT(fields, testing::ElementsAre("12", "3.50", "U"));
    const char *wrong[] = {"   12|3.50  |U ab\n", "    12|3.5   |U ab\n", "    12|3.50  |U ac\n",
                           "    12|3.50  |U ab\n\n"};
    for (const char *text : wrong) EXPECT_FALSE(printed_by("%6d|%-6.2f|%c %s\n", text, {"ab"}, &fields)) << text;
}

// The report formats, as the system prints them.
const std::string kStreamTputTitle =
    "Recv   Send    Send\t\t\t     \n Socket Socket  Message\tElapsed\t\t     \n"
    "Size   Size    Size\tTime\t Throughput   CPU\nbytes  bytes   bytes\tsecs.\t %s/sec\t     Util%%\n\n";
const std::string kStreamTput = "%6d %6d %6d    %-6.2f   %7.2f     %d\n";
const std::string kStreamCpuTitle =
    "Recv   Send    Send\t\t\t     Utilization       Service Demand\n"
    "Socket Socket  Message\tElapsed\t\t     Send     Recv     Send    Recv\n"
    "Size   Size    Size\tTime\t Throughput  local    remote   local   remote\n"
    "bytes  bytes   bytes\tsecs.\t %-8.8s/s  %% %c      %% %c\t us/KB\t us/KB\n\n";
const std::string kStreamCpu = "%6d %6d %6d    %-6.2f     %7.2f   %-6.2f\t%-6.2f\t %-6.3f\t %-6.3f\n";
const std::string kStreamVerbose =
    "\nAlignment      Offset\t      %-8.8s %-8.8s    Sends   %-8.8s Recvs\n"
    "Local  Remote  Local  Remote  Xfered   Per\t\t   Per\n"
    "Send   Recv    Send   Recv\t       Send (avg)\t   Recv (avg)\n"
    "%5d   %5d  %5d\t %5d %6.4g  %6.2f    %6d   %6.2f %6d\n"
    "\nMaximum\nSegment\nSize (bytes)\n%6d\n";
const std::string kRrTputTitle =
    "Local /Remote\nSocket Size   Request  Resp.   Elapsed\tTrans.\n"
    "Send   Recv   Size     Size    Time\tRate\t     \nbytes  Bytes  bytes    bytes   secs.\tper sec\t  \n\n";
const std::string kRrTput = "%-6d %-6d %-6d\t %-6d  %-6.2f\t%7.2f\t\n%-6d %-6d\n";
const std::string kRrCpuTitle =
    "Local /Remote\nSocket Size   Request Resp.  Elapsed Trans.   CPU    CPU    S.dem   S.dem\n"
    "Send   Recv   Size    Size   Time    Rate     local  remote local   remote\n"
    "bytes  bytes  bytes   bytes  secs.   per sec  %% %c    %% %c\tus/Tr\tus/Tr\n\n";
const std::string kRrCpu =
    "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f  %-6.2f %-6.2f %-6.3f  %-6.3f\n%-6d %-6d\n";
const std::string kRrVerbose =
    "Alignment      Offset\nLocal  Remote  Local  Remote\nSend   Recv    Send   Recv\n%5d  %5d   %5d\t%5d";
const std::string kUdpStreamTputTitle =
    "Socket\tMessage\t Elapsed      Messages\t\t      \nSize\tSize\t Time\t      Okay Errors   Throughput\n"
    "bytes\tbytes\t secs\t\t #\t#   %s/sec\n\n";
const std::string kUdpStreamTput =
    "%6d  %6d   %-7.2f   %7d %6d    %7.2f\n%6d           %-7.2f      %7d        %7.2f\n\n";
const std::string kUdpStreamCpuTitle =
    "Socket\tMessage\t Elapsed      Messages\t\t\t CPU\t  Service\n"
    "Size\tSize\t Time\t      Okay Errors   Throughput\t Util\t  Demand\n"
    "bytes\tbytes\t secs\t\t #\t#   %s/sec %% %c%c     us/KB\n\n";
const std::string kUdpStreamCpu =
    "%6d  %6d   %-7.2f   %7d %6d    %7.1f\t %-6.2f\t  %-6.3f\n"
    "%6d           %-7.2f   %7d           %7.1f     %-6.2f   %-6.3f\n\n";
const std::string kUdpRrCpu =
    "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f   %-6.2f %-6.2f %-6.3f  %-6.3f\n%-6d %-6d\n";

// A server board in a child process, on a free port; ended by its PID.
class ServerProcess {
public:
    ServerProcess() : port_(free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string line = "-p " + std::to_string(port_);
            if (kernelInit(-1) != OK || run_in_task(RatebenchInit) != 0) _exit(1);
            _exit(run_in_task([&] { ratebenchd(&line[0], 0, 0); }));
        }
        // Its own listener, not whatever else may hold the port.
        for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
            if (listening_in(pid_, port_)) return;
            usleep(10000);
        }
    }
    ~ServerProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_;
};

// One server for the whole program, started before any board thread of
// this process exists: a process with threads cannot be forked safely.
ServerProcess shared_server;

class TcpClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        ASSERT_EQ(init_module(), 0);
    }
    // Runs the client entry with the server's address and port before
    // options, in its zero-copy form when use_zbuf is set; its exit status,
    // with what it printed in out_ and err_.
    int run_client(const std::string &options, int use_zbuf = 0) {
        std::string line = "-H 127.0.0.1 -p " + std::to_string(server_port()) + " " + options;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int returned = 0;
        int status = run_in_task([&] { returned = ratebench(&line[0], use_zbuf, 0); });
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        cpu_checks_ = take_cpu_checks(&err_);
        // The entry's task ends with what the entry returns, as a launcher's.
        return status != 0 ? status : returned;
    }
    virtual int server_port() { return shared_server.port(); }
    std::string out_, err_, cpu_checks_;
};

// What the report of one test looks like: how to run it briefly, its
// banner, its terse line with CPU figures, its two forms at verbosity 1 and
// 2 and its verbose block, with the texts that their %s conversions print;
// how each form prints the exported throughput, when the test exports.
struct ReportedTest {
    const char *name;
    const char *run;  // length and test options of a short run
    const char *banner;
    const char *terse_cpu;
    std::string tput_form, cpu_form, verbose;
    std::vector<std::string> form_strings, verbose_strings;
    const char *export_in_tput_form, *export_in_cpu_form;  // null: no exports
};

const ReportedTest kReportedTests[] = {
    {"TCP_STREAM", "-l -10000 -- -m 4096", "TCP STREAM TEST", "%6.3f %c\n",
     kStreamTputTitle + kStreamTput, kStreamCpuTitle + kStreamCpu, kStreamVerbose, {"10^6bits"},
     {"Bytes", "Bytes", "Bytes"}, "%.2f", "%.2f"},
    {"TCP_RR", "-l -200", "TCP REQUEST/RESPONSE TEST", "%6.3f %c\n", kRrTputTitle + kRrTput,
     kRrCpuTitle + kRrCpu, kRrVerbose, {}, {}, "%.2f", "%.2f"},
    // The exports are the send side's; the CPU form shows its throughput to
    // one decimal.
    {"UDP_STREAM", "-l 1 -- -m 1024", "UDP UNIDIRECTIONAL SEND TEST", "%6.2f %c\n",
     kUdpStreamTputTitle + kUdpStreamTput, kUdpStreamCpuTitle + kUdpStreamCpu, "", {"10^6bits"},
     {}, "%.2f", "%.1f"},
    {"UDP_RR", "-l -200", "UDP REQUEST/RESPONSE TEST", "%6.3f %c\n", kRrTputTitle + kRrTput,
     kRrCpuTitle + kUdpRrCpu, "", {}, {}, nullptr, nullptr},
};

struct ReportCase {
    const ReportedTest *test;
    int verbosity;
    const char *cpu;  // "", "-C" or "-c -C"
};

std::string case_name(const ReportCase &c) {
    std::string cpu = c.cpu[0] == '\0' ? "NoCpu" : (strlen(c.cpu) == 2 ? "RemoteCpu" : "BothCpus");
    std::string name;
    for (const char *p = c.test->name; *p; p++)
        if (*p != '_') name += *p;
    std::string verbosity = c.verbosity < 0 ? "Minus" + std::to_string(-c.verbosity)
                                            : std::to_string(c.verbosity);
    return name + "Verbosity" + verbosity + cpu;
}

void PrintTo(const ReportCase &c, std::ostream *os) { *os << case_name(c); }

class Report : public TcpClient, public testing::WithParamInterface<ReportCase> {};

TEST_P(Report, PrintsExactlyItsForm) {
    const ReportCase &c = GetParam();
    const ReportedTest &t = *c.test;
    bool cpu_form = c.cpu[0] != '\0';
    bool local_cpu = strstr(c.cpu, "-c") != nullptr;
    // The CPU options are global ones: they go before the test's own.
    std::string run = t.run;
    size_t test_options = run.find(" --");
    std::string options = std::string("-t ") + t.name + " " + run.substr(0, test_options) +
                          " -v " + std::to_string(c.verbosity) + " " + c.cpu +
                          (test_options == std::string::npos ? "" : run.substr(test_options));
    ASSERT_EQ(run_client(options), 0) << out_ << err_;

    std::string format = std::string(t.banner) + " to %s\n";
    std::vector<std::string> strings = {"127.0.0.1"};
    if (c.verbosity == 0) {
        format += cpu_form ? t.terse_cpu : "%7.2f\n";
    } else if (c.verbosity >= 1 && c.verbosity <= 2) {
        format += cpu_form ? t.cpu_form : t.tput_form;
        strings.insert(strings.end(), t.form_strings.begin(), t.form_strings.end());
    }
    if (c.verbosity >= 2) {
        format += t.verbose;
        strings.insert(strings.end(), t.verbose_strings.begin(), t.verbose_strings.end());
    }
    std::vector<std::string> fields;
    ASSERT_TRUE(printed_by(format, out_, strings, &fields)) << out_;
    EXPECT_EQ(err_, "");

    // The exports hold the reported figures; a test without them leaves
    // them as the run began.
    if (t.export_in_tput_form == nullptr) {
        EXPECT_EQ(Global_Ratebench_thruput, 0.0);
        EXPECT_EQ(Global_Ratebench_cpu_util, 0.0f);
        return;
    }
    char figure[64];
    snprintf(figure, sizeof figure, c.verbosity > 0 && cpu_form ? t.export_in_cpu_form
                                                                : t.export_in_tput_form,
             Global_Ratebench_thruput);
    if (c.verbosity >= 0 && c.verbosity < 3 && (c.verbosity > 0 || !cpu_form)) {
        EXPECT_THAT(fields, testing::Contains(figure));
    }
    EXPECT_GT(Global_Ratebench_thruput, 0.0);
    if (local_cpu) {
        EXPECT_GE(Global_Ratebench_cpu_util, 0.0f);
        EXPECT_LE(Global_Ratebench_cpu_util, 100.0f);
        snprintf(figure, sizeof figure, "%.2f", Global_Ratebench_cpu_util);
        if (c.verbosity == 1 || c.verbosity == 2) {
            EXPECT_THAT(fields, testing::Contains(figure));
        }
    } else {
        EXPECT_EQ(Global_Ratebench_cpu_util, -1.0f);
    }
    // 10000 bytes in sends of 4096: three whole messages reached the server.
    if (strcmp(t.name, "TCP_STREAM") == 0 && c.verbosity >= 2) {
        size_t n = fields.size();
        EXPECT_EQ(fields[n - 6], "1.229e+04") << "bytes transferred";
        EXPECT_EQ(fields[n - 5], "4096.00") << "per send";
        EXPECT_EQ(fields[n - 4], "3") << "sends";
    }
}

std::vector<ReportCase> all_report_cases() {
    std::vector<ReportCase> cases;
    for (const ReportedTest &test : kReportedTests)
        for (int verbosity = -1; verbosity <= 3; verbosity++)
            for (const char *cpu : {"", "-C", "-c -C"}) cases.push_back({&test, verbosity, cpu});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SocketTests, Report, testing::ValuesIn(all_report_cases()),
                         [](const testing::TestParamInfo<ReportCase> &info) { return case_name(info.param); });

TEST_F(TcpClient, BannerShowsConfidenceAndNoDelay) {
    const struct {
        const char *options;
        const char *banner;
    } cases[] = {
        {"-t TCP_STREAM -l -4096 -v 0 -i 2,2 -I 99,5 -- -D",
         "TCP STREAM TEST to 127.0.0.1 : +/-2.5% @ 99% conf. : nodelay\n"},
        {"-t TCP_RR -l -10 -v 0 -- -D", "TCP REQUEST/RESPONSE TEST to 127.0.0.1 : nodelay\n"},
        {"-t TCP_RR -l -10 -v 0 -P 0", ""},
        // The UDP tests have no no-delay option, and their banners no piece
        // for it.
        {"-t UDP_STREAM -l -1 -v 0 -i 2,1 -I 99,5 -- -D",
         "UDP UNIDIRECTIONAL SEND TEST to 127.0.0.1 : +/-2.5% @ 99% conf.\n"},
        {"-t UDP_RR -l -10 -v 0 -- -D", "UDP REQUEST/RESPONSE TEST to 127.0.0.1\n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run_client(c.options), 0) << out_ << err_;
        EXPECT_EQ(out_.substr(0, strlen(c.banner)), c.banner) << c.options;
        if (c.banner[0] == '\0') {
            EXPECT_THAT(out_, testing::Not(HasSubstr("TEST")));
        }
    }
}

// Without -m a send is as large as the send buffer (16384 bytes, set and
// read back as set); without -W the ring holds one send more than fit in
// the buffer, and at least two.
TEST_F(TcpClient, StreamSizesDefaultToTheSendBuffer) {
    const struct {
        const char *options;
        int send_size;
        int width;
    } cases[] = {
        {"", 16384, 2}, {"-m 1000", 1000, 17}, {"-m 20000", 20000, 2}, {"-m 4096", 4096, 5},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run_client(std::string("-t TCP_STREAM -l -1 -P 0 -- -s 16384 ") + c.options), 0)
            << err_;
        EXPECT_EQ(lss_size, 16384) << c.options;
        EXPECT_EQ(send_size, c.send_size) << c.options;
        EXPECT_EQ(send_width, c.width) << c.options;
    }
    ASSERT_EQ(run_client("-t TCP_STREAM -l -1 -P 0 -W 5 -- -s 16384 -m 1000"), 0) << err_;
    EXPECT_EQ(send_width, 5) << "a width given is kept";
}

TEST_F(TcpClient, RequestResponseWidthsOfZeroBecomeOne) {
    for (const char *test : {"TCP_RR", "UDP_RR"}) {
        ASSERT_EQ(run_client(std::string("-t ") + test + " -l -10 -P 0 -W 0,0"), 0) << err_;
        EXPECT_EQ(send_width, 1) << test;
        EXPECT_EQ(recv_width, 1) << test;
    }
}

TEST_F(TcpClient, RemoteFailureIsReportedAndNoReportFollows) {
    const struct {
        const char *test;
        int status;
        const char *out, *err;
    } cases[] = {
        {"TCP_STREAM", 1, "ratebench: remote error 22", ""},
        {"TCP_RR", 1, "ratebench: remote error 22", ""},
        {"UDP_STREAM", 1, "", "send_udp_stream: error on remote: "},
        {"UDP_RR", 1, "ratebench: remote error 22", ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run_client(std::string("-t ") + c.test + " -l -10 -P 0 -A 3"), c.status) << c.test;
        EXPECT_EQ(out_, c.out) << c.test;
        EXPECT_THAT(err_, testing::StartsWith(c.err)) << c.test;
        EXPECT_THAT(err_, HasSubstr(strerror(EINVAL))) << c.test;
        EXPECT_EQ(Global_Ratebench_thruput, 0.0) << c.test << ": nothing exported";
    }
}

// Without -m a datagram is as large as the send buffer, but no larger than a
// datagram can be (65507 bytes): 16384 or 100000 bytes set and read back as
// set, or the system's own size, in either form of the client; without -W
// the ring holds 32 buffers.
TEST_F(TcpClient, UdpStreamSizesDefaultToTheSendBufferAndItsRingTo32Buffers) {
    const struct {
        const char *options;
        int use_zbuf;
        int lss;        // 0: the system's
        int send_size;  // 0: the send buffer's, at most 65507
        int width;
    } cases[] = {
        {"-- -s 16384", 0, 16384, 16384, 32},
        {"-- -s 16384 -m 1000", 0, 16384, 1000, 32},
        {"-W 5 -- -s 16384 -m 1000", 0, 16384, 1000, 5},
        {"-- -s 100000", 0, 100000, 65507, 32},
        {"", 0, 0, 0, 32},
        {"", 1, 0, 0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.use_zbuf ? " (zero-copy)" : ""));
        ASSERT_EQ(run_client(std::string("-t UDP_STREAM -l 1 -v 1 -P 0 ") + c.options, c.use_zbuf), 0)
            << err_;
        if (c.lss != 0) {
            EXPECT_EQ(lss_size, c.lss);
        }
        EXPECT_EQ(send_size, c.send_size != 0 ? c.send_size : std::min(lss_size, 65507));
        EXPECT_EQ(send_width, c.width);
        char sizes[32];
        snprintf(sizes, sizeof sizes, "%6d  %6d ", lss_size, send_size);
        EXPECT_THAT(out_, testing::StartsWith(sizes));
    }
}

// A ring of the client's own options is bounded as a server's: one that
// would take more than MAX_RING_BYTES (each buffer with its record,
// alignment and offset) is refused before the test, with its bytes and the
// bound, in every client half and both forms of the stream tests; nothing
// of it is built, so the peak of the process's memory stays well below it.
TEST_F(TcpClient, RingsLargerThanTheBoundAreRefusedUnbuilt) {
    const long long record = sizeof(struct ring_elt);
    // Two buffers, with their records and alignment, one byte past the bound.
    const std::string over_by_one = std::to_string(MAX_RING_BYTES / 2 - record - 8 + 1);
    const struct {
        std::string options;
        int use_zbuf;
        const char *half;
        int width, size, alignment, offset;
    } cases[] = {
        {"-t TCP_STREAM -l 1 -W 100000000 -- -m 16K", 0, "send_tcp_stream", 100000000, 16384, 8, 0},
        {"-t TCP_STREAM -l 1 -W 100000000 -- -m 16K", 1, "send_tcp_stream", 100000000, 16384, 8, 0},
        {"-t TCP_STREAM -l 1 -W 2 -- -m " + over_by_one, 0, "send_tcp_stream", 2,
         atoi(over_by_one.c_str()), 8, 0},
        // The default width, two buffers of 200 MiB.
        {"-t TCP_STREAM -l 1 -- -s 16K -m 200M", 0, "send_tcp_stream", 2, 200 << 20, 8, 0},
        {"-t TCP_STREAM -l 1 -W 1 -a 256M -- -m 1", 0, "send_tcp_stream", 1, 1, 256 << 20, 0},
        {"-t TCP_STREAM -l 1 -W 1 -o 256M -- -m 1", 1, "send_tcp_stream", 1, 1, 8, 256 << 20},
        // The default width, 32 datagrams of 9 MiB.
        {"-t UDP_STREAM -l 1 -- -m 9M", 0, "send_udp_stream", 32, 9 << 20, 8, 0},
        {"-t UDP_STREAM -l 1 -- -m 9M", 1, "send_udp_stream", 32, 9 << 20, 8, 0},
        {"-t TCP_RR -l -10 -W 100000000", 0, "send_tcp_rr", 100000000, 1, 8, 0},
        // The receive ring refused before the send ring is built.
        {"-t TCP_RR -l -10 -W 1,100000000", 0, "send_tcp_rr", 100000000, 1, 8, 0},
        {"-t UDP_RR -l -10 -- -r 1,300M", 0, "send_udp_rr", 1, 300 << 20, 8, 0},
        {"-t TCP_CRR -l -10 -W 30000000 -- -r 64", 0, "send_tcp_conn_rr", 30000000, 64, 8, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options + (c.use_zbuf ? " (zero-copy)" : ""));
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(run_client("-P 0 " + c.options, c.use_zbuf), 1);
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        // A client's process ends with its task and closes its control
        // connection, which the shared server would otherwise serve on.
        close(netlib_control);
        unsigned long long bytes =
            static_cast<unsigned long long>(c.width) * (record + c.size + c.alignment + c.offset);
        EXPECT_GT(bytes, static_cast<unsigned long long>(MAX_RING_BYTES));
        EXPECT_EQ(err_, "ratebench: " + std::string(c.half) + ": refused a ring of " + std::to_string(c.width) +
                            " buffers of " + std::to_string(c.size) + " bytes with alignment " +
                            std::to_string(c.alignment) + " and offset " + std::to_string(c.offset) + ": " +
                            std::to_string(bytes) + " bytes in all, more than the " +
                            std::to_string(MAX_RING_BYTES) + " bytes a ring may take\n");
        EXPECT_EQ(out_, "") << "no report";
        EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024LL, MAX_RING_BYTES / 2) << "kilobytes of peak";
    }
    // A ring that is no ring at all (an alignment that is no power of two)
    // is not built either, and says so without a bound.
    EXPECT_EQ(run_client("-P 0 -t TCP_STREAM -l 1 -W 2 -a 3 -- -m 16"), 1);
    close(netlib_control);
    EXPECT_EQ(err_, "ratebench: send_tcp_stream: cannot build a ring of 2 buffers of 16 bytes with alignment 3 "
                    "and offset 0: " + std::to_string(2 * (record + 16 + 3)) + " bytes in all\n");
    EXPECT_EQ(out_, "");
}

// A byte count is refused, with a word, and runs as a test of length 0:
// nothing is sent, and the run ends with its report.
TEST_F(TcpClient, UdpStreamByteCountIsARunOfLengthZero) {
    ASSERT_EQ(run_client("-t UDP_STREAM -l -100000 -v 1 -- -m 1000"), 0) << out_ << err_;
    EXPECT_THAT(out_, testing::StartsWith("UDP UNIDIRECTIONAL SEND TEST to 127.0.0.1\n"
                                          "Sorry, UDP_STREAM tests must be timed.\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out_, m, std::regex(R"(\n *\d+ +1000 +(\S+) +0 +0 +(\S+)\n *\d+ +\S+ +0 +(\S+)\n\n$)")))
        << out_;
    EXPECT_EQ(m[2].str(), "0.00") << "nothing sent";
    EXPECT_EQ(m[3].str(), "0.00") << "nothing received";
    EXPECT_EQ(err_, "");
}

// Options that a client once refused or crashed on: each run takes place
// once at least and ends with its report.
TEST_F(TcpClient, EveryOptionThatAsksForARingOrNoRunGetsOneReportedRun) {
    const struct {
        const char *options;
        const char *banner;
    } cases[] = {
        {"-t TCP_RR -l -10 -i 0", "TCP REQUEST/RESPONSE TEST"},
        {"-t TCP_RR -l -10 -i 1,0", "TCP REQUEST/RESPONSE TEST"},
        {"-t TCP_RR -l -10 -i -3,-3", "TCP REQUEST/RESPONSE TEST"},
        {"-t TCP_STREAM -l -10000 -i 0 -v 2", "TCP STREAM TEST"},
        // A ring of one buffer more than fit in the send buffer: 1025 and
        // more buffers of a few bytes.
        {"-t TCP_STREAM -l -2000 -- -m 16", "TCP STREAM TEST"},
        {"-t TCP_STREAM -l -100 -- -m 1", "TCP STREAM TEST"},
        {"-t TCP_STREAM -l -20000 -- -s 256K -m 256", "TCP STREAM TEST"},
        {"-t TCP_RR -l -10 -W 2000", "TCP REQUEST/RESPONSE TEST"},
        // Two buffers of 32 MiB.
        {"-t TCP_STREAM -l -1 -- -m 32M", "TCP STREAM TEST"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(run_client(c.options), 0) << c.options << "\n" << out_ << err_;
        EXPECT_EQ(out_.compare(0, strlen(c.banner), c.banner), 0) << c.options << "\n" << out_;
        EXPECT_EQ(confidence_iteration, 2) << c.options << ": one run";
        EXPECT_GT(Global_Ratebench_thruput, 0.0) << c.options;
        EXPECT_EQ(err_, "") << c.options;
    }
}

// A request of 1 MiB through 16 KiB socket buffers: the timer ends the run
// in the middle of a send, which has then taken part of the request.
TEST_F(TcpClient, TimedRunWhoseSendTheTimerCutsShortEndsWithItsReport) {
    ASSERT_EQ(run_client("-t TCP_RR -l 1 -P 0 -- -r 1M,1 -s 16K -S 16K"), 0) << out_ << err_;
    EXPECT_THAT(out_, HasSubstr(" 1048576"));
    EXPECT_THAT(out_ + err_, testing::Not(HasSubstr("error")));
    EXPECT_GT(Global_Ratebench_thruput, 0.0);
}

// A stream server that plays the server's side itself and reports the bytes
// it is told to, run after run: the figures of the confidence loop are the
// test's own. Each run holds the data connection open for half a second, so
// that every run's elapsed time is the same to within the host's timing, and
// reports that half second as its own.
class ScriptedStreamServer {
public:
    explicit ScriptedStreamServer(std::vector<double> bytes)
        : bytes_(std::move(bytes)), peer_([this](int conn) { serve(conn); }) {}
    int port() const { return peer_.port(); }
    int runs() const { return runs_; }

private:
    static constexpr int kData = 2;
    void serve(int conn) {
        play_control(conn, [this](int c, const unsigned char *message) {
            if (wire_word(message, 0) != REQ_TCP_STREAM) return false;
            one_run(c);
            return true;
        });
    }
    void one_run(int conn) {
        int port = 0;
        int listener = loopback_socket(SOCK_STREAM, &port);
        listen(listener, 1);
        std::vector<uint32_t> answer(kData + 10, 0);
        answer[0] = RSP_TCP_STREAM;
        answer[kData + 6] = static_cast<uint32_t>(port);
        send_message(conn, answer);

        struct pollfd p = {listener, POLLIN, 0};
        int data = poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        if (data < 0) return;
        usleep(500 * 1000);
        char sink[4096];
        for (int i = 0; i < 1000; i++) {
            struct pollfd d = {data, POLLIN, 0};
            if (poll(&d, 1, 10000) != 1 || recv(data, sink, sizeof sink, 0) <= 0) break;
        }
        close(data);

        double bytes = bytes_[static_cast<size_t>(runs_) % bytes_.size()];
        uint64_t bits;
        memcpy(&bits, &bytes, sizeof bits);
        std::vector<uint32_t> results(kData + 8, 0);
        results[0] = RSP_TCP_STREAM;
        results[kData + 0] = static_cast<uint32_t>(bits >> 32);
        results[kData + 1] = static_cast<uint32_t>(bits);
        results[kData + 2] = 1;
        float elapsed = 0.5f;
        memcpy(&results[RECORD_WORD(tcp_stream_results_struct, elapsed_time)], &elapsed, sizeof elapsed);
        runs_++;
        send_message(conn, results);
    }
    std::vector<double> bytes_;
    std::atomic<int> runs_{0};
    ControlPeer peer_;
};

class ConfidenceLoop : public TcpClient {
protected:
    int server_port() override { return scripted_->port(); }
    std::unique_ptr<ScriptedStreamServer> scripted_;
};

// The loop stops once the interval is met but not before the minimum, and
// never makes more than the maximum allows (one less than it); the warning
// follows a loop that ended without the interval. The interval asked for
// (+/-50 %) is met by three figures that differ by the host's timing, never
// by figures a thousand times apart.
TEST_F(ConfidenceLoop, StopsAtTheIntervalWithinTheBoundsAndWarnsWithout) {
    const std::vector<double> steady = {1e6};
    const std::vector<double> erratic = {1e3, 1e6};
    const struct {
        const char *iterations;
        std::vector<double> bytes;
        int runs;
        bool warning;
    } cases[] = {
        {"10,3", steady, 3, false}, {"10,3", erratic, 9, true}, {"2,1", steady, 1, true},
        {"3,3", erratic, 3, true},  {"1,1", erratic, 1, false},
    };
    for (const auto &c : cases) {
        scripted_.reset(new ScriptedStreamServer(c.bytes));
        std::string options = std::string("-t TCP_STREAM -l -1 -v 0 -i ") + c.iterations +
                              " -I 99,100 -- -m 64";
        ASSERT_EQ(run_client(options), 0) << options << "\n" << out_ << err_;
        std::string tag = std::string("-i ") + c.iterations + (c.bytes.size() > 1 ? " erratic" : " steady");
        EXPECT_EQ(scripted_->runs(), c.runs) << tag;
        EXPECT_EQ(out_.find("!!! WARNING\n!!! Desired confidence was not achieved within the "
                            "specified iterations.\n") != std::string::npos,
                  c.warning)
            << tag << "\n" << out_;
        scripted_.reset();
    }
}


// A UDP server that plays the server's side itself; its results give the
// time since its set-up answer as their elapsed time. As a stream server it
// counts the datagrams of each run and reports the counts it is told to,
// run after run; it drains its socket in batches into a large buffer, so
// that it loses none. As a request/response server it answers requests with
// responses short_by bytes short of the size asked, and leaves the request
// numbered drop (from 1) unanswered; its results follow a second of silence,
// and the lost response comes late after them, to a client that waits too
// long for it: nothing else would end that wait.
class ScriptedUdpServer {
public:
    struct Script {
        std::vector<uint32_t> reported;
        int short_by = 0;
        int drop = 0;
    };
    explicit ScriptedUdpServer(Script script)
        : script_(std::move(script)), peer_([this](int conn) { serve(conn); }) {}
    int port() const { return peer_.port(); }
    std::vector<uint32_t> counted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counted_;
    }

private:
    void serve(int conn) {
        play_control(conn, [this](int c, const unsigned char *message) {
            uint32_t type = wire_word(message, 0);
            if (type == REQ_UDP_STREAM)
                stream_run(c);
            else if (type == REQ_UDP_RR)
                rr_run(c, static_cast<int>(
                              wire_word(message, RECORD_WORD(udp_rr_request_struct, response_size))));
            return type == REQ_UDP_STREAM || type == REQ_UDP_RR;
        });
    }
    // The data socket of a run, with room for every datagram a run sends.
    static int data_socket(int *port) {
        int s = loopback_socket(SOCK_DGRAM, port);
        int size = 64 << 20;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return s;
    }
    void stream_run(int conn) {
        int port = 0;
        int data = data_socket(&port);
        std::vector<uint32_t> set_up(64, 0);
        set_up[0] = RSP_UDP_STREAM;
        set_up[RECORD_WORD(udp_stream_response_struct, data_port_number)] = static_cast<uint32_t>(port);
        send_message(conn, set_up);
        // Until the datagrams stop: the client then waits for the results.
        uint32_t count = 0;
        static char buffers[256][2048];
        struct mmsghdr messages[256];
        struct iovec parts[256];
        for (int i = 0; i < 256; i++) {
            parts[i] = {buffers[i], sizeof buffers[i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        long long started = now_ms();
        for (;;) {
            struct pollfd p = {data, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) {
                if (count > 0 || now_ms() - started > 10000) break;
                continue;
            }
            int n = recvmmsg(data, messages, 256, MSG_DONTWAIT, nullptr);
            if (n > 0) count += static_cast<uint32_t>(n);
        }
        close(data);
        uint32_t reported;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reported = script_.reported[counted_.size() % script_.reported.size()];
            counted_.push_back(count);
        }
        std::vector<uint32_t> results(64, 0);
        results[0] = RSP_UDP_STREAM_RESULTS;
        results[RECORD_WORD(udp_stream_results_struct, messages_recvd)] = reported;
        float elapsed = static_cast<float>(now_ms() - started) / 1000.0f;
        memcpy(&results[RECORD_WORD(udp_stream_results_struct, elapsed_time)], &elapsed, sizeof elapsed);
        float none = -1.0f;
        memcpy(&results[RECORD_WORD(udp_stream_results_struct, cpu_util)], &none, sizeof none);
        send_message(conn, results);
    }
    void rr_run(int conn, int response_size) {
        int port = 0;
        int data = data_socket(&port);
        std::vector<uint32_t> set_up(64, 0);
        set_up[0] = RSP_UDP_RR;
        set_up[RECORD_WORD(udp_rr_response_struct, data_port_number)] = static_cast<uint32_t>(port);
        send_message(conn, set_up);
        static char bytes[65536];
        long long started = now_ms();
        uint32_t responses = 0;
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        long long dropped = 0;
        for (int request = 1;; request++) {
            struct pollfd p = {data, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) break;
            len = sizeof from;
            if (recvfrom(data, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0)
                break;
            if (request == script_.drop) {
                dropped = now_ms();
                continue;
            }
            sendto(data, bytes, static_cast<size_t>(response_size - script_.short_by), 0,
                   reinterpret_cast<sockaddr *>(&from), len);
            responses++;
        }
        std::vector<uint32_t> results(64, 0);
        results[0] = RSP_UDP_RR;
        results[RECORD_WORD(udp_rr_results_struct, trans_received)] = responses;
        float elapsed = static_cast<float>(now_ms() - started) / 1000.0f;
        memcpy(&results[RECORD_WORD(udp_rr_results_struct, elapsed_time)], &elapsed, sizeof elapsed);
        send_message(conn, results);
        if (dropped != 0) {
            long long late = dropped + (UDP_SILENCE_SEC + 3) * 1000 - now_ms();
            if (late > 0) usleep(static_cast<useconds_t>(late * 1000));
            sendto(data, bytes, static_cast<size_t>(response_size), 0,
                   reinterpret_cast<sockaddr *>(&from), len);
        }
        close(data);
    }
    Script script_;
    std::mutex mutex_;
    std::vector<uint32_t> counted_;
    ControlPeer peer_;
};

class ScriptedUdp : public TcpClient {
protected:
    int server_port() override { return scripted_->port(); }
    std::unique_ptr<ScriptedUdpServer> scripted_;
};

// With several runs, each count of the report is the average of the runs'
// counts, in whole messages: the send side's (Okay, Errors) over what the
// server received, which was all that was sent, the receive side's over
// what the server reported.
TEST_F(ScriptedUdp, UdpStreamCountsAreAveragedOverTheRunsInWholeMessages) {
    scripted_.reset(new ScriptedUdpServer({{10, 20, 31}}));
    ASSERT_EQ(run_client("-t UDP_STREAM -l 1 -i 3,3 -v 1 -P 0 -- -m 64"), 0) << out_ << err_;
    std::vector<uint32_t> sent = scripted_->counted();
    ASSERT_EQ(sent.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out_, m, std::regex(R"(\n *\d+ +64 +\S+ +(\d+) +(\d+) +\S+\n *\d+ +\S+ +(\d+) +\S+\n\n$)")))
        << out_;
    EXPECT_EQ(m[1].str(), std::to_string((sent[0] + sent[1] + sent[2]) / 3)) << "Okay, sent";
    EXPECT_EQ(m[2].str(), "0") << "Errors";
    EXPECT_EQ(m[3].str(), "20") << "Okay, received: 61 / 3";
}

// A response shorter than the size asked is an error, not a transaction.
TEST_F(ScriptedUdp, UdpRrShortResponseIsAnError) {
    ScriptedUdpServer::Script script;
    script.short_by = 1;
    scripted_.reset(new ScriptedUdpServer(script));
    EXPECT_EQ(run_client("-t UDP_RR -l -10 -- -r 1,100"), 1);
    EXPECT_EQ(out_, "UDP REQUEST/RESPONSE TEST to 127.0.0.1\n") << "no report";
    EXPECT_THAT(err_, testing::StartsWith("send_udp_rr: data recv error: "));
}

// A counted run whose request was lost ends after a few seconds without a
// response, says so, and reports what it completed.
TEST_F(ScriptedUdp, UdpRrLostRequestEndsACountedRunWithinTheBound) {
    ScriptedUdpServer::Script script;
    script.drop = 51;
    scripted_.reset(new ScriptedUdpServer(script));
    ASSERT_EQ(run_client("-t UDP_RR -l -100 -v 0"), 0) << out_ << err_;
    EXPECT_THAT(out_, testing::MatchesRegex(
                          "UDP REQUEST/RESPONSE TEST to 127.0.0.1\nsend_udp_rr: no response in " +
                          std::to_string(UDP_SILENCE_SEC) +
                          " seconds, a datagram was lost: the run ends after 50 transactions\n"
                          " *[0-9.]+\n"));
    // 50 transactions in a little more than the wait, which the run's time
    // takes in (the rate is printed to two places: 50 in a quarter of a
    // millisecond more than the wait show as 10.00).
    double rate = atof(out_.substr(out_.rfind('\n', out_.size() - 2)).c_str());
    EXPECT_GT(rate, 50.0 / (UDP_SILENCE_SEC + 5));
    EXPECT_LE(rate, 50.0 / UDP_SILENCE_SEC);
}

// A UDP stream server whose data port refuses the client's datagrams: it
// answers the set-up request answer_ms after it came, naming a socket that
// it closes open_ms after the request (0: before it answers), and sends its
// results, of no datagrams, results_ms after the request. One run.
class RefusingUdpServer {
public:
    RefusingUdpServer(int answer_ms, int open_ms, int results_ms)
        : answer_ms_(answer_ms), open_ms_(open_ms), results_ms_(results_ms),
          peer_([this](int conn) { serve(conn); }) {}
    int port() const { return peer_.port(); }

private:
    static void sleep_until(long long ms) {
        long long left = ms - now_ms();
        if (left > 0) usleep(static_cast<useconds_t>(left * 1000));
    }
    void serve(int conn) {
        play_control(conn, [this](int c, const unsigned char *message) {
            if (wire_word(message, 0) != REQ_UDP_STREAM) return false;
            long long asked = now_ms();
            int port = 0;
            int data = loopback_socket(SOCK_DGRAM, &port);
            if (open_ms_ == 0) close(data);
            sleep_until(asked + answer_ms_);
            std::vector<uint32_t> set_up(64, 0);
            set_up[0] = RSP_UDP_STREAM;
            set_up[RECORD_WORD(udp_stream_response_struct, data_port_number)] =
                static_cast<uint32_t>(port);
            send_message(c, set_up);
            if (open_ms_ > 0) {
                sleep_until(asked + open_ms_);
                close(data);
            }
            sleep_until(asked + results_ms_);
            std::vector<uint32_t> results(64, 0);
            results[0] = RSP_UDP_STREAM_RESULTS;
            float none = -1.0f;
            memcpy(&results[RECORD_WORD(udp_stream_results_struct, cpu_util)], &none, sizeof none);
            send_message(c, results);
            return false;
        });
    }
    int answer_ms_, open_ms_, results_ms_;
    ControlPeer peer_;
};

class RefusingUdp : public TcpClient {
protected:
    int server_port() override { return refusing_->port(); }
    std::unique_ptr<RefusingUdpServer> refusing_;
};

// A refused send ends a UDP stream run soundly only once the server's own
// time may be up: the test's length after the client asked for the run (a
// zero-copy server counts for that long, and a client that took its answer
// late still sends). A send refused before is an error, plain or zero-copy:
// the message with the system's text, no report, status 1. The late
// answer's server closes its port 300 ms after the test's length, and the
// client, answered 1.5 s after it asked, still sends then.
TEST_F(RefusingUdp, UdpStreamRefusalEndsARunOnlyOnceTheServersTimeMayBeUp) {
    const int test_length = 3;
    const struct {
        const char *what;
        int use_zbuf;
        int answer_ms, open_ms, results_ms;
        int status;
    } cases[] = {
        {"port closed at once", 0, 0, 0, 500, 1},
        {"port closed at once, zero-copy", 1, 0, 0, 500, 1},
        {"port closed after the test's length, answered late", 0, 1500,
         test_length * 1000 + 300, test_length * 1000 + 2500, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        refusing_.reset(new RefusingUdpServer(c.answer_ms, c.open_ms, c.results_ms));
        int status = run_client("-t UDP_STREAM -l " + std::to_string(test_length) +
                                    " -v 1 -P 0 -- -m 64",
                                c.use_zbuf);
        ASSERT_EQ(status, c.status) << out_ << err_;
        if (c.status != 0) {
            EXPECT_EQ(out_, "") << "no report";
            EXPECT_EQ(err_, std::string("udp_send: data send error: ") + strerror(ECONNREFUSED) + "\n");
        } else {
            EXPECT_THAT(out_, testing::MatchesRegex(" *[0-9]+ +64 +[0-9.]+ +[0-9]+ +0 +[0-9.]+\n"
                                                    " *[0-9]+ +[0-9.]+ +0 +0\\.00\n\n"));
            EXPECT_EQ(err_, "");
        }
        refusing_.reset();
    }
}

/* ---- figures that no server can have measured -------------------------- */

// Stands between the client and the real server and passes every message on
// as it is, but for one field of the server's answer to the test's request:
// of its set-up answer (part 0) or of its results (part 1), whose words from
// word on it replaces with value. The data side goes to the server directly.
// It ends when either side closes, after 20 s without a message, or when
// it is destroyed (a client that ended its task left its side open).
class TamperingRelay {
public:
    TamperingRelay(int server_port, int part, size_t word, std::vector<uint32_t> value)
        : peer_([=](int client) { relay(client, server_port, part, word, value); }) {}
    ~TamperingRelay() { stop_.store(true); }
    int port() const { return peer_.port(); }

private:
    void relay(int client, int server_port, int part, size_t word, const std::vector<uint32_t> &value) {
        int server = connect_loopback(server_port);
        if (server < 0) return;
        int answers = -1;  // of the server to the last test request; -1: none asked yet
        unsigned char message[256];
        for (int idle_ms = 0; !stop_.load() && idle_ms < 20000;) {
            struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            int ready = poll(p, 2, 200);
            if (ready < 0) break;
            if (ready == 0) {
                idle_ms += 200;
                continue;
            }
            idle_ms = 0;
            bool from_client = p[0].revents != 0;
            if (read_exactly(from_client ? client : server, message, sizeof message) != sizeof message) break;
            if (from_client) {
                uint32_t type = wire_word(message, 0);
                if (type != REQ_DEBUG_ON && type != REQ_DEBUG_OFF) answers = 0;
            } else if (answers >= 0 && answers++ == part) {
                for (size_t i = 0; i < value.size(); i++) {
                    uint32_t w = htonl(value[i]);
                    memcpy(&message[(word + i) * 4], &w, 4);
                }
            }
            send(from_client ? server : client, message, sizeof message, MSG_NOSIGNAL);
        }
        close(server);
    }
    std::atomic<bool> stop_{false};
    // Last: its thread starts at once and uses stop_.
    ControlPeer peer_;
};

// A double as a record carries it: the high half's word first.
std::vector<uint32_t> double_words(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
}

// Where a test's records hold the fields that its client takes, as words of
// the messages; count is the count of its results that the client takes.
struct RecordedTest {
    const char *name;
    const char *run;    // a short run
    const char *title;  // the first words of its report's title
    size_t recv_buf_size, send_buf_size, data_port_number, cpu_rate;
    size_t elapsed_time, cpu_util, num_cpus, count;
    const char *count_name;
};

#define SET_UP_WORDS(record)                                                                    \
    RECORD_WORD(record, recv_buf_size), RECORD_WORD(record, send_buf_size),                     \
        RECORD_WORD(record, data_port_number), RECORD_WORD(record, cpu_rate)
#define RESULTS_WORDS(record, count)                                                            \
    RECORD_WORD(record, elapsed_time), RECORD_WORD(record, cpu_util), RECORD_WORD(record, num_cpus), \
        RECORD_WORD(record, count), #count

const RecordedTest kRecordedTests[] = {
    {"TCP_STREAM", "-l -10000 -- -m 4096", "Recv   Send", SET_UP_WORDS(tcp_stream_response_struct),
     RESULTS_WORDS(tcp_stream_results_struct, recv_calls)},
    {"TCP_RR", "-l -20", "Local /Remote", SET_UP_WORDS(tcp_rr_response_struct),
     RESULTS_WORDS(tcp_rr_results_struct, trans_received)},
    {"UDP_STREAM", "-l 1 -- -m 1024", "Socket\tMessage", SET_UP_WORDS(udp_stream_response_struct),
     RESULTS_WORDS(udp_stream_results_struct, messages_recvd)},
    {"UDP_RR", "-l -20", "Local /Remote", SET_UP_WORDS(udp_rr_response_struct),
     RESULTS_WORDS(udp_rr_results_struct, trans_received)},
    {"TCP_CRR", "-l -20", "Local /Remote", SET_UP_WORDS(tcp_conn_rr_response_struct),
     RESULTS_WORDS(tcp_conn_rr_results_struct, trans_received)},
    {"TCP_CC", "-l -20", "Local /Remote", SET_UP_WORDS(tcp_cc_response_struct),
     RESULTS_WORDS(tcp_cc_results_struct, trans_received)},
};

// One field of the server's answer replaced, and what the client says of it
// on standard error (nothing: the field is not read); a set-up answer that
// cannot be used ends the run without its report.
struct ImpossibleCase {
    const RecordedTest *test;
    std::string label;
    int part;  // 0: the set-up answer, 1: the results
    size_t word;
    std::vector<uint32_t> value;
    std::string said;
    bool refused = false;
    const char *cpu = "-C";  // the server measures its CPU, and the client reads its figures
};

std::string case_name(const ImpossibleCase &c) {
    std::string name;
    for (const char *p = c.test->name; *p; p++)
        if (*p != '_') name += *p;
    return name + c.label;
}
void PrintTo(const ImpossibleCase &c, std::ostream *os) { *os << case_name(c); }

std::vector<ImpossibleCase> all_impossible_cases() {
    const uint32_t minus_one = 0xFFFFFFFFu;
    std::vector<ImpossibleCase> cases;
    for (const RecordedTest &t : kRecordedTests) {
        const std::string set_up = "remote set-up: ", results = "remote results: ";
        std::vector<ImpossibleCase> of_test = {
            {&t, "RecvBufSizeNegative", 0, t.recv_buf_size, {minus_one}, set_up + "recv_buf_size is -1"},
            {&t, "SendBufSizeNegative", 0, t.send_buf_size, {minus_one}, set_up + "send_buf_size is -1"},
            {&t, "CpuRateInfinite", 0, t.cpu_rate, {float_word(INFINITY)}, set_up + "cpu_rate is inf"},
            // The port of 70000 was taken as 4464, and one of 0 tried.
            {&t, "DataPortAbove65535", 0, t.data_port_number, {70000}, set_up + "data_port_number is 70000",
             true},
            {&t, "DataPortZero", 0, t.data_port_number, {0}, set_up + "data_port_number is 0", true},
            {&t, "ElapsedTimeNegative", 1, t.elapsed_time, {float_word(-1.0f)},
             results + "elapsed_time is -1.0"},
            // The server counted something in no time at all.
            {&t, "ElapsedTimeZero", 1, t.elapsed_time, {float_word(0.0f)}, results + "elapsed_time is 0.0"},
            {&t, "CpuUtilNan", 1, t.cpu_util, {float_word(NAN)}, results + "cpu_util is nan"},
            {&t, "CpuUtilAbove100", 1, t.cpu_util, {float_word(150.0f)}, results + "cpu_util is 150.0"},
            {&t, "NumCpusNegative", 1, t.num_cpus, {minus_one}, results + "num_cpus is -1"},
            {&t, "CountNegative", 1, t.count, {minus_one}, results + t.count_name + " is -1"},
        };
        cases.insert(cases.end(), of_test.begin(), of_test.end());
    }
    const RecordedTest &stream = kRecordedTests[0];
    const size_t bytes = RECORD_WORD(tcp_stream_results_struct, bytes_received);
    cases.push_back({&stream, "BytesBeyondCounting", 1, bytes, double_words(1e300),
                     "remote results: bytes_received is 1e+300"});
    cases.push_back({&stream, "BytesNan", 1, bytes, double_words(NAN), "remote results: bytes_received is nan"});
    // Without the server's CPU figures the client reads no utilisation.
    const RecordedTest &rr = kRecordedTests[1];
    cases.push_back({&rr, "CpuUtilNotMeasuredIsNotRead", 1, rr.cpu_util, {float_word(NAN)}, "", false, ""});
    return cases;
}

class ImpossibleFigures : public TcpClient, public testing::WithParamInterface<ImpossibleCase> {
protected:
    int server_port() override { return relay_->port(); }
    std::unique_ptr<TamperingRelay> relay_;
};

// The client says which field no server can have given, prints its report
// as it stands (a port it cannot use refuses the run instead) and fails.
TEST_P(ImpossibleFigures, AreSaidAndTheRunFails) {
    const ImpossibleCase &c = GetParam();
    relay_.reset(new TamperingRelay(shared_server.port(), c.part, c.word, c.value));
    std::string options = std::string("-t ") + c.test->name + " " + c.cpu + " " + c.test->run;
    int status = run_client(options);
    EXPECT_EQ(status, c.said.empty() ? 0 : 1) << out_ << err_;
    EXPECT_EQ(err_, c.said.empty() ? "" : c.said + "\n");
    std::string banner = out_.substr(0, out_.find('\n') + 1);
    std::string report = out_.substr(banner.size());
    if (c.refused)
        EXPECT_EQ(report, "") << out_;
    else
        EXPECT_THAT(report, HasSubstr(c.test->title));
    relay_.reset();
}

INSTANTIATE_TEST_SUITE_P(EveryClientHalf, ImpossibleFigures, testing::ValuesIn(all_impossible_cases()),
                         [](const testing::TestParamInfo<ImpossibleCase> &info) { return case_name(info.param); });

// Brings the loopback interface of this network namespace up, carrying
// frames of mtu bytes.
bool loopback_up(int mtu) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    bool up = ioctl(s, SIOCSIFMTU, &ifr) == 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// Runs the client with options against a server, both in a network
// namespace of their own, and gives the client's output; *status is its exit
// status, or 77 when no namespace could be made. To be called before any
// board thread of this process exists: it forks.
std::string run_in_own_namespace(const std::string &options, int *status) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNET) != 0 || !loopback_up(1500)) _exit(77);
        const int port = 12865;
        pid_t server = fork();
        if (server == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            close(out[1]);
            std::string line = "-p " + std::to_string(port);
            if (kernelInit(-1) != OK || run_in_task(RatebenchInit) != 0) _exit(1);
            _exit(run_in_task([&] { ratebenchd(&line[0], 0, 0); }));
        }
        for (int i = 0; i < 500; i++) {
            int s = connect_loopback(port);
            if (s >= 0) {
                close(s);
                break;
            }
            usleep(20000);
        }
        dup2(out[1], 1);
        std::string line = "-H 127.0.0.1 -p " + std::to_string(port) + " " + options;
        int returned = 1;
        if (kernelInit(-1) != OK || run_in_task(RatebenchInit) != 0) _exit(1);
        int ended = run_in_task([&] { returned = ratebench(&line[0], 0, 0); });
        fflush(stdout);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        _exit(ended != 0 ? ended : returned);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    long long until = now_ms() + 60000;
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        long long left = until - now_ms();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(child, SIGKILL);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return text;
}

// Sends that the host refuses for want of buffers (ENOBUFS) are the report's
// Errors, and no messages. The host refuses a datagram whose fragments would
// take more than twice the socket's send buffer: where the loopback carries
// 1500-byte frames (in a network namespace of the test's own), a 20000-byte
// datagram from a 4096-byte buffer is refused every time, a 1000-byte one
// never. A run refused every time still ends at its end time.
TEST(UdpStreamRefusedSends, AreErrorsNotMessages) {
    const struct {
        const char *size;
        bool refused;
    } cases[] = {{"20000", true}, {"1000", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        int status = 0;
        std::string out =
            run_in_own_namespace(std::string("-t UDP_STREAM -l 1 -v 1 -P 0 -- -s 4096 -m ") + c.size,
                                 &status);
        if (status == 77) GTEST_SKIP() << "no network namespace of the test's own could be made";
        ASSERT_EQ(status, 0) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out, m, std::regex(R"(^ *4096 +\d+ +\S+ +(\d+) +(\d+) +\S+\n *\d+ +\S+ +(\d+) +\S+\n\n$)")))
            << out;
        long okay = atol(m[1].str().c_str()), errors = atol(m[2].str().c_str());
        long received = atol(m[3].str().c_str());
        if (c.refused) {
            EXPECT_EQ(okay, 0) << out;
            EXPECT_GT(errors, 0) << out;
            EXPECT_EQ(received, 0) << out;
        } else {
            EXPECT_GT(okay, 0) << out;
            EXPECT_EQ(errors, 0) << out;
            EXPECT_GT(received, 0) << out;
        }
    }
}

// A server that answers the connectivity check and one test's set-up, then
// takes the data connections that come and neither reads nor writes on
// them, for at most a few seconds past the client's silence limit.
void serve_silently(int conn, uint32_t response_type, size_t port_word, int seconds) {
    unsigned char m[256];
    if (read_exactly(conn, m, sizeof m) != sizeof m) return;
    send_message(conn, {RSP_DEBUG_OK});
    if (read_exactly(conn, m, sizeof m) != sizeof m) return;
    int port = 0;
    int listener = loopback_listener(&port);
    if (listener < 0) return;
    // A small buffer, filled at once by a stream: the connections that come
    // take it from the listener.
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint32_t> answer(64, 0);
    answer[0] = response_type;
    answer[port_word] = static_cast<uint32_t>(port);
    send_message(conn, answer);
    std::vector<int> held;
    long long until = now_ms() + seconds * 1000;
    while (now_ms() < until) {
        struct pollfd p[2] = {{conn, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(p, 2, 100) < 0) break;
        if (p[0].revents != 0) break;  // the client has closed its control connection
        if ((p[1].revents & POLLIN) != 0) held.push_back(accept(listener, nullptr, nullptr));
    }
    for (int s : held) close(s);
    close(listener);
}

// Clients whose runs start with a data silence limit of two seconds, against
// a silent server.
class SilentDataClient : public TcpClient {
protected:
    void SetUp() override {
        TcpClient::SetUp();
        ASSERT_EQ(change_module_start([] { data_silence_limit_sec = kLimitSec; }), 0);
    }
    int server_port() override { return silent_->port(); }
    static constexpr int kLimitSec = 2;
    std::unique_ptr<ControlPeer> silent_;
};

// A data connection on which the server falls silent ends the run at the
// silence limit, and the client says that it timed out, not the host's
// text for the time limit of a receive or send (EAGAIN): the
// request/response and connection tests in their wait for a response, the
// stream test in a send that the full buffers hold.
TEST_F(SilentDataClient, SilenceOnTheDataConnectionIsReportedAsATimeOut) {
    const struct {
        const char *options;
        uint32_t response_type;
        size_t port_word;
        const char *message;
    } cases[] = {
        {"-t TCP_STREAM -l -100000000 -- -m 1 -s 4K", RSP_TCP_STREAM,
         RECORD_WORD(tcp_stream_response_struct, data_port_number), "ratebench: data send error: "},
        {"-t TCP_RR -l -10", RSP_TCP_RR, RECORD_WORD(tcp_rr_response_struct, data_port_number),
         "send_tcp_rr: data recv error: "},
        {"-t TCP_CRR -l -10", RSP_TCP_CRR,
         RECORD_WORD(tcp_conn_rr_response_struct, data_port_number),
         "send_tcp_conn_rr: data recv error: "},
        {"-t TCP_CC -l -10", RSP_TCP_CC, RECORD_WORD(tcp_cc_response_struct, data_port_number),
         "send_tcp_cc: data recv error: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        uint32_t response_type = c.response_type;
        size_t port_word = c.port_word;
        silent_.reset(new ControlPeer([response_type, port_word](int conn) {
            serve_silently(conn, response_type, port_word, kLimitSec + 4);
        }));
        long long start = now_ms();
        EXPECT_EQ(run_client(c.options), 1) << out_;
        EXPECT_THAT(err_, HasSubstr(std::string(c.message) + strerror(ETIMEDOUT) + "\n"));
        EXPECT_GE(now_ms() - start, kLimitSec * 1000 - 500);
        silent_.reset();
    }
}

}  // namespace
