// The client halves of the TCP connection tests (connect/request/response
// and connect/close) against scripted servers that speak the control
// messages themselves: the local port of each connection as the server sees
// it, the number of connections of a count run, responses cut short, empty
// or followed by more bytes, a byte where none may come, every report form
// with its warnings, local ports that are all refused, and a refused set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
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
#include "server_board.h"

namespace {

// The report's texts, as the system prints them.
const char kCrrBanner[] = "TCP Connect/Request/Response TEST to 127.0.0.1\n";
const char kCcBanner[] = "TCP Connect/Close TEST to 127.0.0.1\n";
const char kTputTitle[] =
    "Local /Remote\nSocket Size   Request  Resp.   Elapsed\tTrans.\n"
    "Send   Recv   Size     Size    Time\tRate\t     \n"
    "bytes  Bytes  bytes    bytes   secs.\tper sec\t  \n\n";
const char kTputLine1[] = "%-6d %-6d %-6d\t %-6d  %-6.2f\t%7.2f\t\n";
const char kCpuTitle[] =
    "Local /Remote\nSocket Size   Request Resp.  Elapsed Trans.   CPU    CPU    S.dem   S.dem\n"
    "Send   Recv   Size    Size   Time    Rate     local  remote local   remote\n"
    "bytes  bytes  bytes   bytes  secs.   per sec  %      %      us/Tr   us/Tr\n\n";
const char kCpuLine1[] = "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f   %-6.2f %-6.2f %-6.3f  %-6.3f\n";
const char kLine2[] = "%-6d %-6d\n";
const char kAlignment[] =
    "\nAlignment      Offset\nLocal  Remote  Local  Remote\nSend   Recv    Send   Recv\n"
    "%5d  %5d   %5d\t%5d\n";
const char kWarning[] =
    "WARNING WARNING WARNING\tWARNING WARNING WARNING\t WARNING!\n"
    "Local CPU usage numbers based on process information only!\n";
const char kDanger[] =
    "DANGER  DANGER  DANGER\t DANGER\t DANGER\t DANGER\t   DANGER!\n"
    "Remote CPU usage numbers based on process information only!\n";

template <typename... Args>
std::string format(const char *fmt, Args... args) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Whether nothing at all holds port now (nor a connection that is closing).
bool port_is_free(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return free;
}

// A port B such that B-1 to B+4 are free, below the range of ports that
// the host gives out to connections (32768 up, unless changed), so that no
// other program's connection takes one while the test uses them; 0 when
// none is found.
int free_port_block() {
    static int tries = 0;
    for (int i = 0; i < 500; i++, tries++) {
        int base = 20001 + (getpid() * 131 + tries * 37) % 10000;
        bool free = true;
        for (int p = base - 1; p <= base + 4 && free; p++) free = port_is_free(p);
        if (free) return base;
    }
    return 0;
}

// A server that plays the server's side of the connection tests itself.
// It answers the set-up with its data port and the figures of its script,
// accepts the run's connections (the count the request asks, or a timed
// run's until its time and a little more), records each one's local port at
// the client, and answers with a results record of its script; connections
// that come after the results are counted as extra until the client ends the
// control connection. Its data listener is made at once, so that a test can
// hold a connection to it before the run.
struct ConnScript {
    int data_port = 0;  // 0: one the system chooses
    int set_up_errno = 0;
    // The set-up answer: the server's CPU rate and socket buffer sizes.
    float cpu_rate = 250.0f;
    int send_buf_size = 41000;
    int recv_buf_size = 52000;
    // The results: the figures the client takes, and some it must not.
    float cpu_util = 37.5f;
    int num_cpus = 3;
    // Bytes that each connection gets after its request; -1: the response
    // size asked (connect/request/response), none (connect/close).
    int reply_bytes = -1;
    // Connections stay open until the results are sent.
    bool hold_open = false;
    // How long a count run's connections are waited for.
    int count_wait_ms = 20000;
};

class ScriptedConnServer {
public:
    explicit ScriptedConnServer(ConnScript script) : script_(script) {
        data_port_ = script_.data_port;
        listener_ = loopback_listener(&data_port_);
        ready_.store(true);
    }
    ~ScriptedConnServer() {
        stop_.store(true);
        for (int fd : occupied_) close(fd);
        // The peer's thread ends before the listener it uses is closed.
        peer_.reset();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return peer_->port(); }
    bool listening() const { return listener_ >= 0; }
    // The client's local ports of the run's connections, in order.
    std::vector<int> peer_ports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_ports_;
    }
    // The bytes of request each connection brought.
    std::vector<int> request_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_bytes_;
    }
    int extra_connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return extra_;
    }
    // Holds a connection to the data port from 127.0.0.1:port, so that the
    // client's connection from that port is refused; false when it could
    // not be made.
    bool occupy(int port) {
        int s = loopback_socket(SOCK_STREAM, &port);
        if (s < 0) return false;
        occupied_.push_back(s);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(data_port_));
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
        struct pollfd p = {listener_, POLLIN, 0};
        int accepted = poll(&p, 1, 5000) == 1 ? accept(listener_, nullptr, nullptr) : -1;
        if (accepted < 0) return false;
        occupied_.push_back(accepted);
        return true;
    }

private:
    void serve(int conn) {
        // The constructor has made the listener before any client connects.
        while (!ready_.load()) usleep(1000);
        play_control(conn, [this](int c, const unsigned char *message) {
            uint32_t type = wire_word(message, 0);
            if (type != REQ_TCP_CRR && type != REQ_TCP_CC) return false;
            run(c, message, type == REQ_TCP_CC);
            return true;
        });
    }

    // Waits until a connection comes (true) or the client's control
    // connection is readable or the deadline passes (false).
    bool wait_connection(int conn, long long deadline) {
        while (!stop_.load()) {
            long long left = deadline - now_ms();
            if (left <= 0) return false;
            struct pollfd p[2] = {{listener_, POLLIN, 0}, {conn, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(std::min(left, 200LL))) <= 0) continue;
            if (p[1].revents != 0) return false;
            if (p[0].revents != 0) return true;
        }
        return false;
    }

    void run(int conn, const unsigned char *message, bool cc) {
        typedef tcp_conn_rr_request_struct request;
        int request_size = static_cast<int>(wire_word(message, RECORD_WORD(request, request_size)));
        int response_size =
            static_cast<int>(wire_word(message, RECORD_WORD(request, response_size)));
        int test_length = static_cast<int>(wire_word(message, RECORD_WORD(request, test_length)));
        uint32_t measure_cpu = wire_word(message, RECORD_WORD(request, measure_cpu));
        uint32_t response_type = cc ? RSP_TCP_CC : RSP_TCP_CRR;

        typedef tcp_conn_rr_response_struct response;
        std::vector<uint32_t> set_up(64, 0);
        set_up[0] = response_type;
        set_up[1] = static_cast<uint32_t>(script_.set_up_errno);
        set_up[RECORD_WORD(response, recv_buf_size)] = static_cast<uint32_t>(script_.recv_buf_size);
        set_up[RECORD_WORD(response, send_buf_size)] = static_cast<uint32_t>(script_.send_buf_size);
        set_up[RECORD_WORD(response, data_port_number)] = static_cast<uint32_t>(data_port_);
        set_up[RECORD_WORD(response, measure_cpu)] = measure_cpu;
        set_up[RECORD_WORD(response, cpu_rate)] = float_word(script_.cpu_rate);
        send_message(conn, set_up);
        if (script_.set_up_errno != 0) return;

        int wanted = test_length < 0 ? -test_length : INT_MAX;
        long long deadline =
            now_ms() + (test_length > 0 ? test_length * 1000 + 300 : script_.count_wait_ms);
        int reply = script_.reply_bytes >= 0 ? script_.reply_bytes : cc ? 0 : response_size;
        std::vector<char> bytes(static_cast<size_t>(std::max(request_size, reply)) + 1, 'r');
        std::vector<int> held;
        for (int made = 0; made < wanted && wait_connection(conn, deadline); made++) {
            struct sockaddr_in from = {};
            socklen_t len = sizeof from;
            int data = accept(listener_, reinterpret_cast<sockaddr *>(&from), &len);
            if (data < 0) break;
            int got = cc ? 0
                         : static_cast<int>(
                               read_exactly(data, bytes.data(), static_cast<size_t>(request_size)));
            for (int sent = 0; sent < reply;) {
                ssize_t n = send(data, bytes.data() + sent, static_cast<size_t>(reply - sent),
                                 MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<int>(n);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peer_ports_.push_back(ntohs(from.sin_port));
                request_bytes_.push_back(got);
            }
            if (cc) shutdown(data, SHUT_RDWR);
            if (script_.hold_open)
                held.push_back(data);
            else
                close(data);
        }

        typedef tcp_conn_rr_results_struct results;
        std::vector<uint32_t> words(64, 0);
        words[0] = response_type;
        words[RECORD_WORD(results, trans_received)] = 7777;
        words[RECORD_WORD(results, bytes_received)] = 7777;
        words[RECORD_WORD(results, elapsed_time)] = float_word(99.0f);
        words[RECORD_WORD(results, cpu_util)] = float_word(script_.cpu_util);
        words[RECORD_WORD(results, num_cpus)] = static_cast<uint32_t>(script_.num_cpus);
        send_message(conn, words);
        for (int fd : held) close(fd);

        long long until = now_ms() + 20000;
        while (wait_connection(conn, until)) {
            int data = accept(listener_, nullptr, nullptr);
            if (data < 0) break;
            close(data);
            std::lock_guard<std::mutex> lock(mutex_);
            extra_++;
        }
    }

    ConnScript script_;
    int listener_ = -1;
    int data_port_ = 0;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::vector<int> occupied_;
    std::mutex mutex_;
    std::vector<int> peer_ports_;
    std::vector<int> request_bytes_;
    int extra_ = 0;
    // Last: its thread starts at once and uses the members above.
    std::unique_ptr<ControlPeer> peer_{new ControlPeer([this](int conn) { serve(conn); })};
};

typedef int (*client_half)(char *remote_host);

// What a client half did in a board task: the task's exit status, what the
// half returned, what was printed and how long it all took.
struct half_run {
    int status = -1;
    int returned = -1;
    std::string out, err;
    double seconds = 0.0;
};

class ConnClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        ASSERT_EQ(init_module(), 0);
    }
    // Runs half against the server on port as the client entry would, with
    // the global options and, for a test that takes them, the test options
    // after "--"; adjust then sets what no option of the test reaches.
    half_run run_half(
        client_half half, int port, const std::string &options,
        const std::function<void()> &adjust = [] {}) {
        half_run run;
        int control = -1;
        long long started = now_ms();
        captured c = run_captured([&] {
            std::string line = "-H 127.0.0.1 -p " + std::to_string(port) + " " + options;
            char *argv[ENTRY_ARGV_SIZE];
            int argc = begin_entry_run("ratebench", &line[0], argv, 0, 0);
            set_defaults();
            scan_client_args(argc, argv);
            establish_control(host_name, test_port);
            control = netlib_control;
            adjust();
            run.returned = half(host_name);
            if (run.returned == RUN_WITHOUT_REPORT)
                close(netlib_control);
            else
                shutdown_control();
            control = -1;
        });
        // A half that ended its task left the control connection open.
        if (control >= 0) close(control);
        run.seconds = (now_ms() - started) / 1000.0;
        run.status = c.status;
        run.out = c.out;
        run.err = c.err;
        return run;
    }
    // Runs the client entry itself with the options: its task's exit status
    // and what the entry returned.
    half_run run_entry(int port, const std::string &options) {
        half_run run;
        std::string line = "-H 127.0.0.1 -p " + std::to_string(port) + " " + options;
        captured c = run_captured([&] { run.returned = ratebench(&line[0], 0, 0); });
        run.status = c.status;
        run.out = c.out;
        run.err = c.err;
        return run;
    }
};

struct Half {
    const char *name;  // as the half names itself
    client_half half;
    const char *banner;
};
const Half kCrr = {"send_tcp_conn_rr", send_tcp_conn_rr, kCrrBanner};
const Half kCc = {"send_tcp_cc", send_tcp_cc, kCcBanner};

/* ---- the local port of each connection ---------------------------------------- */

// Ports relative to the server's data port B.
struct PortCase {
    const char *name;
    int min, max;               // client_port_min, client_port_max
    std::vector<int> held;      // ports a listener of the test holds: bind refuses them
    std::vector<int> occupied;  // ports with a connection to B: connect refuses them
    // The ports the connections go through, in order, from any of them.
    std::vector<int> cycle;
};

const PortCase kPortCases[] = {
    // One port for every connection.
    {"OnePort", 1, 1, {}, {}, {1}},
    // The data port inside the range is passed over; from max - 1 the next
    // is min.
    {"DataPortInsideTheRange", -1, 2, {}, {}, {-1, 1}},
    // Without the data port nothing of the range is left: the port after it
    // is used, the one case of a port outside the range.
    {"DataPortIsTheWholeRange", 0, 1, {}, {}, {1}},
    {"PortThatBindRefusesIsPassedOver", 1, 5, {2}, {}, {1, 3, 4}},
    {"PortThatConnectRefusesIsPassedOver", 1, 4, {}, {2}, {1, 3}},
};

struct PortRun {
    const PortCase *c;
    const Half *half;
};

std::string run_name(const PortRun &r) {
    return std::string(r.c->name) + (r.half == &kCrr ? "Crr" : "Cc");
}
void PrintTo(const PortRun &r, std::ostream *os) {
    *os << run_name(r);
}

class LocalPorts : public ConnClient, public testing::WithParamInterface<PortRun> {};

// Successive connections come from successive ports of the range, the first
// of them anywhere in it; the cycle shows the wrap, and that no port is used
// twice before the others.
TEST_P(LocalPorts, SuccessiveConnectionsFromSuccessivePortsOfTheRange) {
    const PortCase &c = *GetParam().c;
    const Half &half = *GetParam().half;
    int base = free_port_block();
    ASSERT_NE(base, 0) << "no free block of ports";
    ConnScript script;
    script.data_port = base;
    ScriptedConnServer server(script);
    ASSERT_TRUE(server.listening()) << base;
    std::vector<int> listeners;
    for (int held : c.held) {
        int port = base + held;
        listeners.push_back(loopback_listener(&port));
        ASSERT_GE(listeners.back(), 0) << port;
    }
    for (int occupied : c.occupied) ASSERT_TRUE(server.occupy(base + occupied));

    const int n = 7;
    half_run run = run_half(half.half, server.port(), "-l -" + std::to_string(n) + " -v 0", [&] {
        client_port_min = base + c.min;
        client_port_max = base + c.max;
    });
    for (int fd : listeners) close(fd);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.returned, RUN_REPORTED);

    std::vector<int> ports = server.peer_ports();
    ASSERT_EQ(ports.size(), static_cast<size_t>(n));
    std::vector<int> expected;
    auto first = std::find(c.cycle.begin(), c.cycle.end(), ports[0] - base);
    ASSERT_NE(first, c.cycle.end()) << "first port B" << std::showpos << ports[0] - base;
    for (size_t i = 0, k = static_cast<size_t>(first - c.cycle.begin()); i < ports.size(); i++)
        expected.push_back(base + c.cycle[(k + i) % c.cycle.size()]);
    EXPECT_EQ(ports, expected) << "data port " << base;
}

std::vector<PortRun> all_port_runs() {
    std::vector<PortRun> runs;
    for (const PortCase &c : kPortCases)
        for (const Half *half : {&kCrr, &kCc}) runs.push_back({&c, half});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(BothTests, LocalPorts, testing::ValuesIn(all_port_runs()),
                         [](const testing::TestParamInfo<PortRun> &info) {
                             return run_name(info.param);
                         });

/* ---- the report ---------------------------------------------------------------- */

// What a report is made of besides the run's own figures.
struct ReportShape {
    const char *banner;  // null: no headers
    int verbosity;
    bool local_cpu, local_rate_given, remote_cpu;
    float server_cpu_rate;  // the server's rate in its set-up answer
    uint32_t transactions;
    int req, rsp;
    int lss, lsr;  // the client's socket buffers
    int rss, rsr;  // the server's, from its set-up answer
    int local_send_align, remote_recv_align, local_send_offset, remote_recv_offset;
    float remote_util;
    int remote_cpus;
};

// The report a run of that shape prints: the rate is the client's own count
// over its own elapsed time, and the service demands are figured from it,
// the local one from the library's utilisation and one processor, the
// remote one from the results' utilisation and processor count.
std::string expected_report(const ReportShape &s) {
    std::string text = s.banner != nullptr ? s.banner : "";
    if (s.local_cpu && !s.local_rate_given) text += kWarning;
    if (s.remote_cpu && s.server_cpu_rate == 0.0f) text += kDanger;
    float elapsed = lib_elapsed;
    double rate = static_cast<double>(static_cast<float>(s.transactions) / elapsed);
    double per_second = s.transactions * 1024.0 / 1024.0 / static_cast<double>(elapsed);
    float local_util = -1.0f, local_sd = -1.0f, remote_util = -1.0f, remote_sd = -1.0f;
    if (s.local_cpu) {
        local_util = lib_local_cpu_util;
        local_sd = static_cast<float>(static_cast<double>(local_util) * 10000.0 / per_second);
    }
    if (s.remote_cpu) {
        remote_util = s.remote_util;
        remote_sd = static_cast<float>(static_cast<double>(remote_util) * 10000.0 / per_second *
                                       static_cast<double>(s.remote_cpus));
    }
    bool cpu = s.local_cpu || s.remote_cpu;
    if (s.verbosity == 0) {
        if (!cpu)
            text += format("%7.2f\n", rate);
        else
            text += format("%6.3f\n", static_cast<double>(s.local_cpu ? local_sd : remote_sd));
    } else if (s.verbosity == 1 || s.verbosity == 2) {
        if (!cpu) {
            if (s.banner != nullptr) text += kTputTitle;
            text +=
                format(kTputLine1, s.lss, s.lsr, s.req, s.rsp, static_cast<double>(elapsed), rate);
        } else {
            if (s.banner != nullptr) text += kCpuTitle;
            text += format(kCpuLine1, s.lss, s.lsr, s.req, s.rsp, static_cast<double>(elapsed),
                           rate, static_cast<double>(local_util), static_cast<double>(remote_util),
                           static_cast<double>(local_sd), static_cast<double>(remote_sd));
        }
        text += format(kLine2, s.rss, s.rsr);
    }
    if (s.verbosity > 1)
        text += format(kAlignment, s.local_send_align, s.remote_recv_align, s.local_send_offset,
                       s.remote_recv_offset);
    return text;
}

struct ReportCase {
    const char *name;
    const Half *half;
    int verbosity;
    const char *cpu;  // the CPU options
    float server_cpu_rate;
    bool headers;
    uint32_t transactions;
};

const ReportCase kReportCases[] = {
    {"Terse", &kCrr, 0, "", 250.0f, true, 20},
    {"TerseLocalDemand", &kCrr, 0, "-c 100 -C", 250.0f, true, 20},
    {"TerseRemoteDemand", &kCrr, 0, "-C", 250.0f, true, 20},
    {"Throughput", &kCrr, 1, "", 250.0f, true, 20},
    {"ThroughputOneTransaction", &kCrr, 1, "", 250.0f, true, 1},
    {"ThroughputNoHeaders", &kCrr, 1, "", 250.0f, false, 20},
    {"CpuWarningAndDanger", &kCrr, 1, "-c -C", 0.0f, true, 20},
    {"CpuNoHeaders", &kCrr, 1, "-c 100 -C", 250.0f, false, 20},
    {"ThroughputAlignment", &kCrr, 2, "", 250.0f, true, 20},
    {"RemoteCpuAlignment", &kCrr, 2, "-C", 250.0f, true, 20},
    {"LocalCpuWarningAlignment", &kCrr, 2, "-c", 250.0f, true, 20},
    {"AlignmentAlone", &kCrr, 3, "-c 100", 250.0f, true, 20},
    {"Nothing", &kCrr, -1, "-C", 0.0f, true, 20},
    {"Terse", &kCc, 0, "", 250.0f, true, 20},
    {"TerseRemoteDemand", &kCc, 0, "-C", 250.0f, true, 20},
    {"Throughput", &kCc, 1, "", 250.0f, true, 20},
    {"CpuDanger", &kCc, 1, "-c 100 -C", 0.0f, true, 20},
    {"LocalCpuWarningAlignment", &kCc, 2, "-c", 250.0f, true, 20},
};

std::string case_name(const ReportCase &c) {
    return std::string(c.name) + (c.half == &kCrr ? "Crr" : "Cc");
}
void PrintTo(const ReportCase &c, std::ostream *os) {
    *os << case_name(c);
}

class Report : public ConnClient, public testing::WithParamInterface<ReportCase> {};

// A count run makes exactly its count of connections, each with a whole
// request, and its report is exactly its form, with the results' figures
// where the report takes them and the client's own count and time for the
// rate (the results' count and time, 7777 and 99 s, are not the client's).
TEST_P(Report, CountRunPrintsExactlyItsFormFromItsOwnCountAndTheResults) {
    const ReportCase &c = GetParam();
    ConnScript script;
    script.cpu_rate = c.server_cpu_rate;
    ScriptedConnServer server(script);
    ASSERT_TRUE(server.listening());
    std::string options = "-l -" + std::to_string(c.transactions) + " -v " +
                          std::to_string(c.verbosity) + " " + c.cpu +
                          " -a 16,64 -A 128,32 -o 3,7 -O 9,5" + (c.headers ? "" : " -P 0");
    bool crr = c.half == &kCrr;
    // The connect/close test takes no test options: its sizes, which only
    // its report shows, are set as the options would set them.
    if (crr) options += " -- -r 32,64 -s 20000,30000";
    half_run run = run_half(c.half->half, server.port(), options, [&] {
        if (crr) return;
        req_size = 32;
        rsp_size = 64;
        lss_size = 20000;
        lsr_size = 30000;
    });
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.returned, RUN_REPORTED);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(server.peer_ports().size(), c.transactions);
    EXPECT_EQ(server.extra_connections(), 0);
    EXPECT_EQ(server.request_bytes(), std::vector<int>(c.transactions, crr ? 32 : 0));

    ReportShape shape = {};
    shape.banner = c.headers ? c.half->banner : nullptr;
    shape.verbosity = c.verbosity;
    shape.local_cpu = strstr(c.cpu, "-c") != nullptr;
    shape.local_rate_given = strstr(c.cpu, "-c 100") != nullptr;
    shape.remote_cpu = strstr(c.cpu, "-C") != nullptr;
    shape.server_cpu_rate = c.server_cpu_rate;
    shape.transactions = c.transactions;
    shape.req = 32;
    shape.rsp = 64;
    shape.lss = 20000;
    shape.lsr = 30000;
    shape.rss = script.send_buf_size;
    shape.rsr = script.recv_buf_size;
    shape.local_send_align = 16;
    shape.remote_recv_align = 32;
    shape.local_send_offset = 3;
    shape.remote_recv_offset = 5;
    shape.remote_util = script.cpu_util;
    shape.remote_cpus = script.num_cpus;
    EXPECT_EQ(run.out, expected_report(shape));
    if (shape.local_cpu) {
        EXPECT_GE(lib_local_cpu_util, 0.0f);
        EXPECT_LE(lib_local_cpu_util, 100.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(BothTests, Report, testing::ValuesIn(kReportCases),
                         [](const testing::TestParamInfo<ReportCase> &info) {
                             return case_name(info.param);
                         });

/* ---- what the server sends ----------------------------------------------------- */

// A report of verbosity 1 without CPU figures of a connect/request/response
// run of these sizes.
ReportShape plain_shape(const Half &half, uint32_t transactions, int req, int rsp,
                        const ConnScript &script) {
    ReportShape shape = {};
    shape.banner = half.banner;
    shape.verbosity = 1;
    shape.transactions = transactions;
    shape.req = req;
    shape.rsp = rsp;
    shape.lss = 20000;
    shape.lsr = 30000;
    shape.rss = script.send_buf_size;
    shape.rsr = script.recv_buf_size;
    return shape;
}

// The response ends where the server closes: before the whole response,
// or after bytes that follow it, which go nowhere near the receive buffer's
// neighbours (20000 bytes past a 10-byte buffer would overrun its block and
// what lies beyond it).
TEST_F(ConnClient, CrrTransactionEndsWithTheServersCloseWhateverCameBefore) {
    const struct {
        const char *name;
        int rsp;
        int reply_bytes;
    } cases[] = {
        {"closed before the whole response", 100, 40},
        {"bytes after the response", 10, 10 + 20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConnScript script;
        script.reply_bytes = c.reply_bytes;
        ScriptedConnServer server(script);
        ASSERT_TRUE(server.listening());
        half_run run = run_half(send_tcp_conn_rr, server.port(),
                                "-l -4 -v 1 -- -r 32," + std::to_string(c.rsp) + " -s 20000,30000");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.returned, RUN_REPORTED);
        EXPECT_EQ(server.peer_ports().size(), 4u);
        EXPECT_EQ(server.extra_connections(), 0);
        EXPECT_EQ(run.out, expected_report(plain_shape(kCrr, 4, 32, c.rsp, script)));
        EXPECT_EQ(run.err, "");
    }
}

// Without a response the transaction is complete once its request is sent:
// a server that holds every connection open until its results (after 3 s
// without the next connection) sees the whole count before them.
TEST_F(ConnClient, CrrWithoutResponseCountsOnceTheRequestIsSent) {
    ConnScript script;
    script.hold_open = true;
    script.count_wait_ms = 3000;
    ScriptedConnServer server(script);
    ASSERT_TRUE(server.listening());
    half_run run =
        run_half(send_tcp_conn_rr, server.port(), "-l -4 -v 1 -- -r 32,0 -s 20000,30000");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.returned, RUN_REPORTED);
    EXPECT_EQ(server.peer_ports().size(), 4u);
    EXPECT_EQ(server.extra_connections(), 0);
    EXPECT_EQ(server.request_bytes(), std::vector<int>(4, 32));
    EXPECT_EQ(run.out, expected_report(plain_shape(kCrr, 4, 32, 0, script)));
    EXPECT_EQ(run.err, "");
}

// A byte from the connect/close server, which sends none, ends the task
// after the first connection.
TEST_F(ConnClient, CcByteFromTheServerIsAProtocolError) {
    ConnScript script;
    script.reply_bytes = 1;
    ScriptedConnServer server(script);
    ASSERT_TRUE(server.listening());
    half_run run = run_half(send_tcp_cc, server.port(), "-l -3 -v 1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kCcBanner);
    EXPECT_EQ(run.err, "send_tcp_cc: data recv error: Protocol error\n");
    EXPECT_EQ(server.peer_ports().size(), 1u);
}

/* ---- refused local ports -------------------------------------------------------- */

// The only local port is held by a listener of the test: every bind is
// refused. A timed run ends at its time with no transaction, says why, and
// reports.
TEST_F(ConnClient, TimedRunWhoseEveryPortIsRefusedEndsAtItsTimeWithItsReport) {
    for (const Half *half : {&kCrr, &kCc}) {
        SCOPED_TRACE(half->name);
        int held = 0;
        int listener = loopback_listener(&held);
        ASSERT_GE(listener, 0);
        ConnScript script;
        ScriptedConnServer server(script);
        ASSERT_TRUE(server.listening());
        half_run run = run_half(half->half, server.port(), "-l 1 -v 1", [&] {
            client_port_min = held;
            client_port_max = held;
            req_size = 32;
            rsp_size = 64;
            lss_size = 20000;
            lsr_size = 30000;
        });
        close(listener);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.returned, RUN_REPORTED);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(server.peer_ports().empty());

        std::smatch m;
        std::string refused =
            std::string(half->name) +
            ": the last ([0-9]+) local ports tried were refused: " + strerror(EADDRINUSE) + "\n";
        ASSERT_TRUE(std::regex_search(run.out, m, std::regex(refused))) << run.out;
        EXPECT_GT(std::stol(m[1].str()), 0);
        std::string said = m[0].str();
        ReportShape shape = plain_shape(*half, 0, 32, 64, script);
        std::string report = expected_report(shape);
        std::string banner = half->banner;
        EXPECT_EQ(run.out, banner + said + report.substr(banner.size()));
        // Its own second, as its timer measured it; no more than the host's
        // wait for the whole run.
        EXPECT_GE(lib_elapsed, 0.95f);
        EXPECT_LE(lib_elapsed, run.seconds);
    }
}

// A count run whose every port is refused gives up after
// LOCAL_PORT_GIVE_UP_SEC, says why, and ends without a report.
TEST_F(ConnClient, CountRunWhoseEveryPortIsRefusedGivesUp) {
    int held = 0;
    int listener = loopback_listener(&held);
    ASSERT_GE(listener, 0);
    ConnScript script;
    ScriptedConnServer server(script);
    ASSERT_TRUE(server.listening());
    half_run run =
        run_half(send_tcp_conn_rr, server.port(),
                 "-l -5 -v 1 -- -p " + std::to_string(held) + "," + std::to_string(held));
    close(listener);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.returned, RUN_WITHOUT_REPORT);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(server.peer_ports().empty());
    std::string refused = std::string("send_tcp_conn_rr: the last [0-9]+ local ports tried were ") +
                          "refused: " + strerror(EADDRINUSE) + "\n";
    std::string gave_up =
        "send_tcp_conn_rr: no local port could be used for 5 seconds: the run ends\n";
    EXPECT_THAT(run.out, testing::MatchesRegex(kCrrBanner + refused + gave_up));
    EXPECT_GE(run.seconds, LOCAL_PORT_GIVE_UP_SEC);
    EXPECT_LT(run.seconds, LOCAL_PORT_GIVE_UP_SEC + 15);
}

/* ---- a refused set-up ------------------------------------------------------------ */

// The server's error in its set-up answer: said, and the run ends without a
// connection or a report; the entry fails.
TEST_F(ConnClient, RemoteErrorInTheSetUpEndsTheRun) {
    const struct {
        const char *test;
        const char *banner;
    } cases[] = {{"TCP_CRR", kCrrBanner}, {"TCP_CC", kCcBanner}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        ConnScript script;
        script.set_up_errno = EINVAL;
        ScriptedConnServer server(script);
        ASSERT_TRUE(server.listening());
        half_run run = run_entry(server.port(), std::string("-t ") + c.test + " -l -5");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.returned, 1);
        EXPECT_EQ(run.out,
                  std::string(c.banner) + "ratebench: remote error " + std::to_string(EINVAL));
        EXPECT_EQ(run.err, std::string(strerror(EINVAL)) + "\n");
        EXPECT_TRUE(server.peer_ports().empty());
    }
}

}  // namespace
