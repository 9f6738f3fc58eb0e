// The client halves of the TCP stream and request/response tests against a
// real server (a second board in a child process): every report form of
// every verbosity, with and without CPU figures, the exported results, the
// chosen defaults and a remote failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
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
    // options; its exit status, with what it printed in out_ and err_.
    int run_client(const std::string &options) {
        std::string line = "-H 127.0.0.1 -p " + std::to_string(server_port()) + " " + options;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int returned = 0;
        int status = run_in_task([&] { returned = ratebench(&line[0], 0, 0); });
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        // The entry's task ends with what the entry returns, as a launcher's.
        return status != 0 ? status : returned;
    }
    virtual int server_port() { return shared_server.port(); }
    std::string out_, err_;
};

// What the report of one test looks like: how to run it briefly, its
// banner, its two forms at verbosity 1 and 2 and its verbose block, with the
// texts that their %s conversions print.
struct ReportedTest {
    const char *name;
    const char *run;  // length and test options of a short run
    const char *banner;
    std::string tput_form, cpu_form, verbose;
    std::vector<std::string> form_strings, verbose_strings;
};

const ReportedTest kReportedTests[] = {
    {"TCP_STREAM", "-l -10000 -- -m 4096", "TCP STREAM TEST", kStreamTputTitle + kStreamTput,
     kStreamCpuTitle + kStreamCpu, kStreamVerbose, {"10^6bits"}, {"Bytes", "Bytes", "Bytes"}},
    {"TCP_RR", "-l -200", "TCP REQUEST/RESPONSE TEST", kRrTputTitle + kRrTput, kRrCpuTitle + kRrCpu,
     kRrVerbose, {}, {}},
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
    return name + "Verbosity" + std::to_string(c.verbosity) + cpu;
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
        format += cpu_form ? "%6.3f %c\n" : "%7.2f\n";
    } else if (c.verbosity <= 2) {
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

    // The exports hold the reported figures.
    char figure[64];
    snprintf(figure, sizeof figure, "%.2f", Global_Ratebench_thruput);
    if (c.verbosity < 3 && (c.verbosity > 0 || !cpu_form)) {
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
        for (int verbosity = 0; verbosity <= 3; verbosity++)
            for (const char *cpu : {"", "-C", "-c -C"}) cases.push_back({&test, verbosity, cpu});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(TcpTests, Report, testing::ValuesIn(all_report_cases()),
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
    ASSERT_EQ(run_client("-t TCP_RR -l -10 -P 0 -W 0,0"), 0) << err_;
    EXPECT_EQ(send_width, 1);
    EXPECT_EQ(recv_width, 1);
}

TEST_F(TcpClient, RemoteFailureIsReportedAndNoReportFollows) {
    const struct {
        const char *test;
        int status;
    } cases[] = {{"TCP_STREAM", 1}, {"TCP_RR", 1}};
    for (const auto &c : cases) {
        ASSERT_EQ(run_client(std::string("-t ") + c.test + " -l -10 -P 0 -A 3"), c.status) << c.test;
        EXPECT_EQ(out_, "ratebench: remote error 22") << c.test;
        EXPECT_THAT(err_, HasSubstr(strerror(EINVAL))) << c.test;
        EXPECT_EQ(Global_Ratebench_thruput, 0.0) << c.test << ": nothing exported";
    }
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
// that every run's elapsed time is the same to within the host's timing.
class ScriptedStreamServer {
public:
    explicit ScriptedStreamServer(std::vector<double> bytes)
        : bytes_(std::move(bytes)), peer_([this](int conn) { serve(conn); }) {}
    int port() const { return peer_.port(); }
    int runs() const { return runs_; }

private:
    static constexpr int kData = 2;
    void serve(int conn) {
        unsigned char message[256];
        while (read_exactly(conn, message, sizeof message, 20000) == sizeof message) {
            uint32_t type = wire_word(message, 0);
            if (type == REQ_DEBUG_ON || type == REQ_DEBUG_OFF) {
                std::vector<unsigned char> ok = wire_message({RSP_DEBUG_OK});
                send(conn, ok.data(), ok.size(), 0);
            } else if (type == REQ_TCP_STREAM) {
                one_run(conn);
            } else {
                return;
            }
        }
    }
    void one_run(int conn) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener, 1);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        std::vector<uint32_t> answer(kData + 10, 0);
        answer[0] = RSP_TCP_STREAM;
        answer[kData + 6] = ntohs(addr.sin_port);
        std::vector<unsigned char> wire = wire_message(answer);
        send(conn, wire.data(), wire.size(), 0);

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
        runs_++;
        wire = wire_message(results);
        send(conn, wire.data(), wire.size(), 0);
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

}  // namespace
