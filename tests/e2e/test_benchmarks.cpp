// TCP_STREAM, TCP_RR, TCP_CRR, TCP_CC, UDP_STREAM and UDP_RR between
// launcher processes on loopback: exact byte, datagram, transaction and
// connection counts as the server saw them, timed runs, clients that vanish
// in the middle of a test, and each side paired with the other byte order
// (the big-endian build under qemu-ppc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "launchers.h"

namespace {

using testing::HasSubstr;

// Which build runs the client and which the server.
struct Pairing {
    const Build *client;
    const Build *server;
};

std::string pairing_name(const testing::TestParamInfo<Pairing> &info) {
    return info.param.client->name + "ClientTo" + info.param.server->name + "Server";
}

class Benchmark : public testing::TestWithParam<Pairing> {
protected:
    void SetUp() override {
        for (const Build *build : {GetParam().client, GetParam().server}) {
            if (!build->under_qemu) continue;
            // Given a big-endian build, its programs must be there and run.
            ASSERT_FALSE(build->bin_dir.empty()) << "no big-endian build given";
            ASSERT_EQ(access((build->bin_dir + "/ratebench").c_str(), X_OK), 0) << build->bin_dir;
            ASSERT_EQ(access((build->bin_dir + "/ratebenchd").c_str(), X_OK), 0) << build->bin_dir;
            ASSERT_EQ(access(QEMU_PPC, X_OK), 0) << "qemu-ppc is needed";
        }
    }
    // Runs one client against a fresh server that prints its debugging
    // lines (the client's connectivity check takes one level off); the
    // client's exit status, its output in out_, the server's in server_err_.
    int run(const std::vector<std::string> &options, int ms) {
        Server server({"-d", "-d"}, *GetParam().server);
        EXPECT_TRUE(server.started()) << server.process().err();
        if (!server.started()) return -1;
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", server.port_text()};
        args.insert(args.end(), options.begin(), options.end());
        Process client(cmd(*GetParam().client, "ratebench", args));
        // The server's lines are read while the client runs: a server whose
        // output is not read stops at its next line once the pipe is full
        // (a UDP_RR server prints a line a transaction).
        int status = -1;
        for (long long until = now_ms() + ms; status < 0 && now_ms() < until;) {
            status = client.wait(20);
            server.process().wait(20);
        }
        out_ = client.out();
        err_ = client.err();
        last_client_peak_kb_ = client.peak_kb();
        // The server has answered the results before the client could end.
        server.process().signal(SIGTERM);
        server.process().wait(20000);
        server_err_ = server.process().err();
        return status;
    }
    std::string out_, err_, server_err_;
    long last_client_peak_kb_ = -1;
};

TEST_P(Benchmark, CountedRunsReachTheServerExactly) {
    const struct {
        std::vector<std::string> options;
        const char *server_line;
    } cases[] = {
        {{"-t", "TCP_STREAM", "-l", "-10000", "--", "-m", "4096"}, "recv_tcp_stream: got 12288 bytes\n"},
        {{"-t", "TCP_STREAM", "-l", "0"}, "recv_tcp_stream: got 0 bytes\n"},
        {{"-t", "TCP_RR", "-l", "-1000"}, "recv_tcp_rr: got 1000 transactions\n"},
        // Requests and responses of different sizes, both ways round.
        {{"-t", "TCP_RR", "-l", "-100", "--", "-r", "7,3000"}, "recv_tcp_rr: got 100 transactions\n"},
        {{"-t", "TCP_RR", "-l", "-100", "--", "-r", "3000,7"}, "recv_tcp_rr: got 100 transactions\n"},
        {{"-t", "UDP_RR", "-l", "-1000"}, "recv_udp_rr: got 1000 transactions\n"},
        {{"-t", "UDP_RR", "-l", "-100", "--", "-r", "7,3000"}, "recv_udp_rr: got 100 transactions\n"},
        {{"-t", "UDP_RR", "-l", "-100", "--", "-r", "3000,7"}, "recv_udp_rr: got 100 transactions\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server_line);
        EXPECT_EQ(run(c.options, 120000), 0) << err_;
        EXPECT_THAT(server_err_, HasSubstr(c.server_line));
    }
}

TEST_P(Benchmark, TimedStreamCountsWholeMessagesOnBothSides) {
    ASSERT_EQ(run({"-t", "TCP_STREAM", "-l", "2", "-v", "2", "--", "-m", "4096"}, 120000), 0) << err_;
    // The verbose block: bytes, bytes per send, sends, bytes per receive,
    // receives.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out_, m, std::regex(R"(\s(\S+)\s+(\S+)\s+(\d+)\s+(\S+)\s+(\d+)\n\nMaximum)")))
        << out_;
    EXPECT_EQ(m[2].str(), "4096.00") << "every byte sent reached the server, and no more";
    double sends = atof(m[3].str().c_str());
    EXPECT_GT(sends, 0);
    // The server prints its byte count with six significant digits.
    EXPECT_NEAR(number_after(server_err_, "recv_tcp_stream: got "), sends * 4096, sends * 4096 * 1e-5);
    size_t recvs_at = server_err_.find(" bytes\nrecv_tcp_stream: got ");
    ASSERT_NE(recvs_at, std::string::npos) << server_err_;
    EXPECT_EQ(number_after(server_err_.substr(recvs_at), "recv_tcp_stream: got "), atof(m[5].str().c_str()))
        << "receives";
}

TEST_P(Benchmark, TimedRequestResponseEndsBothSides) {
    const struct {
        const char *test, *served_line;
        // A connection test's server ends in accept, where no "yo" line is
        // printed.
        bool ends_in_accept;
    } cases[] = {
        {"TCP_RR", "recv_tcp_rr: got ", false},
        {"UDP_RR", "recv_udp_rr: got ", false},
        {"TCP_CRR", "recv_tcp_conn_rr: got ", true},
        {"TCP_CC", "recv_tcp_cc: got ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        long long start = now_ms();
        ASSERT_EQ(run({"-t", c.test, "-l", "2", "-v", "1", "-P", "0"}, 120000), 0)
            << out_ << err_ << server_err_;
        // The server's own timer ends its half 5 s after the client's.
        EXPECT_GE(now_ms() - start, 7000);
        // A connection test that ended among refused local ports (the host's
        // TIME_WAIT table, on a busy machine) says so before its report.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out_, m, std::regex(R"((?:^|\n)\d+\s+\d+\s+1\s+1\s+(\S+)\s+(\S+)\s*\n)")))
            << out_;
        double elapsed = atof(m[1].str().c_str());
        EXPECT_GT(elapsed, 1.9);
        EXPECT_LT(elapsed, 3.0);
        double rate = atof(m[2].str().c_str());
        double served = number_after(server_err_, c.served_line);
        EXPECT_GT(served, 0);
        // The client counts what it completed in its own time; the server may
        // have answered one more request that the end of the test cut short.
        EXPECT_NEAR(rate * elapsed, served, 2.0 + served * 0.01);
        if (c.ends_in_accept) {
            for (const char *line : {"yo5\n", "yo6\n"})
                EXPECT_EQ(server_err_.find(line), std::string::npos) << line << "at the usual end";
        }
    }
}

// A counted connection test makes exactly its connections on both sides: at
// the highest debugging level the client names every transaction it
// completed, and its rate is that count over its elapsed time (within the
// report's two decimals).
TEST_P(Benchmark, CountedConnectionRunsAreExactOnBothSides) {
    const struct {
        std::vector<std::string> options;
        const char *sizes;  // the request and response size columns
        const char *served;
    } cases[] = {
        {{"-t", "TCP_CRR", "-l", "-500", "--", "-r", "64,256"}, R"(64\s+256)", "recv_tcp_conn_rr"},
        {{"-t", "TCP_CC", "-l", "-500"}, R"(1\s+1)", "recv_tcp_cc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.served);
        std::vector<std::string> options = {"-d", "-d", "-d", "-d", "-v", "1", "-P", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(options, 120000), 0) << err_ << server_err_;
        EXPECT_THAT(out_, HasSubstr("Transaction 500 completed on local port "));
        EXPECT_THAT(out_, testing::Not(HasSubstr("Transaction 501 completed")));
        EXPECT_THAT(server_err_, HasSubstr(std::string(c.served) + ": got 500 transactions\n"));
        EXPECT_THAT(server_err_, HasSubstr(std::string(c.served) + ": Transaction 500 complete\n"));
        EXPECT_THAT(server_err_, testing::Not(HasSubstr(std::string(c.served) + ": Transaction 501 ")));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out_, m, std::regex(std::string(R"(\n\d+\s+\d+\s+)") + c.sizes +
                                                           R"(\s+(\S+)\s+(\S+)\s*\n)")))
            << out_;
        double elapsed = atof(m[1].str().c_str()), rate = atof(m[2].str().c_str());
        EXPECT_GT(rate, 0);
        // Both printed with two decimals.
        EXPECT_NEAR(rate * elapsed, 500, rate * 0.005 + elapsed * 0.005 + 0.5) << out_.substr(m.position());
    }
}

// A counted UDP_RR run makes exactly its transactions on the client too: at
// the highest debugging level the client counts every hundredth.
TEST_P(Benchmark, CountedUdpRequestResponseIsExactOnBothSides) {
    ASSERT_EQ(run({"-d", "-d", "-d", "-d", "-t", "UDP_RR", "-l", "-1000"}, 120000), 0) << err_;
    EXPECT_THAT(out_, HasSubstr("Transaction 1000 completed\n"));
    EXPECT_THAT(out_, testing::Not(HasSubstr("Transaction 1100 completed\n")));
    EXPECT_THAT(server_err_, HasSubstr("recv_udp_rr: got 1000 transactions\n"));
    EXPECT_THAT(server_err_, testing::Not(HasSubstr("recv_udp_rr: Transaction 1001 complete.")));
}

// A timed UDP_STREAM run: the receive side of the report is what the server
// counted, in datagrams of the agreed size (without -m, the send buffer's,
// at most the 65507 bytes a datagram carries: the system's own send buffer
// is larger on Linux); the send side sent at least as many.
TEST_P(Benchmark, TimedUdpStreamReportsWhatTheServerCounted) {
    const struct {
        std::vector<std::string> options;
        int size;  // 0: the lesser of the send buffer and 65507
    } cases[] = {
        {{"-t", "UDP_STREAM", "-l", "2", "-v", "1", "-P", "0", "--", "-m", "1024"}, 1024},
        {{"-t", "UDP_STREAM", "-l", "1", "-v", "1", "-P", "0", "--", "-s", "16K"}, 16384},
        {{"-t", "UDP_STREAM", "-l", "1", "-v", "1", "-P", "0"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        ASSERT_EQ(run(c.options, 120000), 0) << out_ << err_;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out_, m, std::regex(R"(^ *(\d+) +(\d+) +\S+ +(\d+) +(\d+) +\S+\n *\d+ +\S+ +(\d+) +\S+\n\n$)")))
            << out_;
        int size = c.size != 0 ? c.size : std::min(atoi(m[1].str().c_str()), 65507);
        EXPECT_EQ(atoi(m[2].str().c_str()), size) << "message size";
        double sent = atof(m[3].str().c_str()), received = atof(m[5].str().c_str());
        EXPECT_EQ(m[4].str(), "0") << "no refused sends on loopback";
        EXPECT_GT(received, 0);
        EXPECT_GE(sent, received);
        EXPECT_EQ(number_after(server_err_, "recv_udp_stream: got "), received) << server_err_;
        // The last receive, which the timer ended, counts -1; the count is
        // the results record's 32 bits, printed unsigned (a second of 16 KiB
        // datagrams on loopback passes 2 GiB on two processors).
        uint32_t bytes = static_cast<uint32_t>(static_cast<long long>(received) * size - 1);
        EXPECT_THAT(server_err_, HasSubstr("recv_udp_stream: got " + std::to_string(bytes) + " bytes\n"));
    }
}

// A ring that the client's own options make larger than the 256 MiB a
// server builds for one is refused before the test, with its size, by
// either build: status 1, no report, no test request at the server, and
// the client's memory never near the ring's size. Among them the run that
// once grew to gigabytes in seconds (-W 100000000).
TEST_P(Benchmark, ClientRingsPastTheBoundAreRefusedBeforeTheTest) {
    const struct {
        std::vector<std::string> options;
        const char *ring;  // the refused ring, as the message names it
    } cases[] = {
        {{"-t", "TCP_STREAM", "-l", "1", "-W", "100000000"}, "send_tcp_stream: refused a ring of 100000000 buffers of "},
        {{"-t", "TCP_RR", "-l", "1", "-W", "1,50000000"}, "send_tcp_rr: refused a ring of 50000000 buffers of 1 bytes "},
        {{"-t", "UDP_STREAM", "-l", "1", "--", "-m", "9M"}, "send_udp_stream: refused a ring of 32 buffers of 9437184 bytes "},
        {{"-t", "UDP_RR", "-l", "1", "--", "-r", "300M,1"}, "send_udp_rr: refused a ring of 1 buffers of 314572800 bytes "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> options = {"-P", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(run(options, 60000), 1);
        EXPECT_THAT(err_, testing::StartsWith(std::string("ratebench: ") + c.ring)) << err_;
        EXPECT_THAT(err_, testing::EndsWith(" bytes in all, more than the 268435456 bytes a ring may take\n"));
        EXPECT_EQ(out_, "") << "no report";
        // The server heard the connectivity check only: no test half began.
        EXPECT_THAT(server_err_, HasSubstr("recv_request: received 256 bytes of request.\n"));
        EXPECT_THAT(server_err_, testing::Not(HasSubstr(": entered...\n")));
        EXPECT_GT(last_client_peak_kb_, 0);
        EXPECT_LT(last_client_peak_kb_, 128 * 1024) << "kilobytes";
    }
}

// The sizes of every "send: %d recv: %d" line of a debugging report.
std::vector<std::string> size_lines(const std::string &text) {
    std::vector<std::string> lines;
    const std::regex line(R"(send: -?\d+ recv: -?\d+\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        lines.push_back(it->str());
    return lines;
}

// Each repetition asks for the sizes the one before it read back, so those
// must read back as they were set: five repetitions, on either side, all with
// the sizes of the command line.
TEST_P(Benchmark, RepetitionsKeepTheSocketSizesAsked) {
    ASSERT_EQ(run({"-d", "-t", "TCP_STREAM", "-l", "-65536", "-i", "5,5", "--", "-s", "16K", "-S", "128K",
                   "-m", "4096"},
                  120000),
              0)
        << err_;
    const std::vector<std::string> asked_here(5, "send: 16384 recv: 16384\n");
    const std::vector<std::string> asked_there(5, "send: 131072 recv: 131072\n");
    EXPECT_EQ(size_lines(out_), asked_here) << "the client's data sockets";
    EXPECT_EQ(size_lines(server_err_), asked_there) << "the server's data sockets";
    // The report: the remote receive and the local send size.
    EXPECT_THAT(out_, testing::ContainsRegex("\n131072  16384   4096 "));
}

// How many times a debugging report asked the host for a buffer size.
int size_requests(const std::string &text) {
    const std::regex line(R"(create_data_socket: SO_(SND|RCV)BUF of \d+ requested)");
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                          std::sregex_iterator()));
}

// A size nobody asked for is never set, on any run of a confidence loop or
// any connection of a connection test: the effective size that one socket
// read back, set on the next, would fix it (on Linux that turns the host's
// buffer autotuning off, and every later run is another test). Sizes that
// were asked are asked on every run.
TEST_P(Benchmark, OnlyTheSizesAskedAreSetOnEveryRun) {
    const struct {
        std::vector<std::string> args;
        int asked_here, asked_there;  // requests per run, client and server
    } cases[] = {
        {{"-t", "TCP_STREAM", "-l", "-65536", "-i", "3,3"}, 0, 0},
        {{"-t", "TCP_RR", "-l", "-100", "-i", "3,3"}, 0, 0},
        {{"-t", "UDP_STREAM", "-l", "-100", "-i", "3,3", "--", "-m", "1024"}, 0, 0},
        {{"-t", "UDP_RR", "-l", "-100", "-i", "3,3"}, 0, 0},
        {{"-t", "TCP_CRR", "-l", "-20"}, 0, 0},
        {{"-t", "TCP_RR", "-l", "-100", "-i", "3,3", "--", "-s", "32K", "-S", "64K"}, 2, 2},
        {{"-t", "UDP_RR", "-l", "-100", "-i", "3,3", "--", "-s", "32K,16K"}, 2, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-d", "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        ASSERT_EQ(run(args, 120000), 0) << err_;
        int runs = c.args[1] == "TCP_CRR" ? 1 : 3;
        EXPECT_EQ(size_requests(out_), runs * c.asked_here) << "the client's data sockets\n" << out_;
        EXPECT_EQ(size_requests(server_err_), runs * c.asked_there) << "the server's data sockets";
    }
}

// A connection test's client killed in the middle of its run, counted or
// timed: the server notices that its client has gone, and the same server
// serves the next client within a bound (without that, the server would wait
// for its silence limit or its timer: 60 or 35 s). The client, debugging,
// names the transactions it completes; it is killed a little after the 50th,
// while it runs on. Both sides' output is read all the while, so that
// neither waits on a full pipe.
TEST_P(Benchmark, KilledConnectionClientFreesTheServer) {
    Server server({}, *GetParam().server);
    ASSERT_TRUE(server.started()) << server.process().err();
    const std::vector<std::string> tests[] = {
        {"-t", "TCP_CRR", "-l", "-100000000"},
        {"-t", "TCP_CRR", "-l", "30"},
        {"-t", "TCP_CC", "-l", "-100000000"},
        {"-t", "TCP_CC", "-l", "30"},
    };
    for (const auto &test : tests) {
        SCOPED_TRACE(test[1] + " -l " + test[3]);
        std::vector<std::string> args = {"-d", "-d", "-d", "-d", "-H", "127.0.0.1", "-p", server.port_text()};
        args.insert(args.end(), test.begin(), test.end());
        Process doomed(cmd(*GetParam().client, "ratebench", args));
        bool in_test = false;
        for (long long until = now_ms() + 30000; !in_test && now_ms() < until;) {
            in_test = doomed.wait_for_output("Transaction 50 completed on local port ", 20);
            server.process().wait(20);
        }
        ASSERT_TRUE(in_test) << "no transactions: " << doomed.err();
        for (long long until = now_ms() + 300; now_ms() < until;) {
            ASSERT_EQ(doomed.wait(10), -1) << "the run ended by itself: " << doomed.err();
            server.process().wait(10);
        }
        doomed.signal(SIGKILL);
        ASSERT_EQ(doomed.wait(10000), 128 + SIGKILL);
        long long start = now_ms();
        Process next(cmd(*GetParam().client, "ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t",
                                                            test[1], "-l", "-100", "-P", "0", "-v", "0"}));
        int status = -1;
        for (long long until = start + 60000; status < 0 && now_ms() < until;) {
            status = next.wait(20);
            server.process().wait(20);
        }
        EXPECT_EQ(status, 0) << next.err();
        EXPECT_LT(now_ms() - start, 15000);
        EXPECT_THAT(next.out(), testing::MatchesRegex(" *[0-9.]+\n"));
    }
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(20000), 0) << server.process().err();
}

const Pairing kNativePair = {&kNative, &kNative};
const Pairing kPairings[] = {kNativePair, {&kNative, &kPowerPC}, {&kPowerPC, &kNative}};

INSTANTIATE_TEST_SUITE_P(Builds, Benchmark,
                         testing::ValuesIn(std::string(RATEBENCH_PPC_BIN_DIR).empty()
                                               ? std::vector<Pairing>{kNativePair}
                                               : std::vector<Pairing>(std::begin(kPairings),
                                                                      std::end(kPairings))),
                         pairing_name);

// A client that dies in the middle of a test: the server notices, and the
// next client is served at once. The client is killed once the server holds
// its data connection beside the control connection, that is in the test;
// a UDP test has no data connection, and its client, debugging, says when
// the server has answered its set-up: the server is then in the test.
TEST(VanishingClient, TheNextClientIsServed) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    const struct {
        std::vector<std::string> test;
        const char *set_up_done;  // null: a TCP test
    } tests[] = {
        {{"-t", "TCP_STREAM", "-l", "30"}, nullptr},
        {{"-t", "TCP_RR", "-l", "30"}, nullptr},
        {{"-d", "-t", "UDP_STREAM", "-l", "30", "--", "-m", "1024"},
         "send_udp_stream: remote data connection done.\n"},
        {{"-d", "-t", "UDP_RR", "-l", "30"}, "remote listen done.\n"},
        {{"-d", "-t", "UDP_RR", "-l", "-100000000"}, "remote listen done.\n"},
    };
    for (const auto &t : tests) {
        std::string trace;
        for (const std::string &word : t.test) trace += word + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", server.port_text()};
        args.insert(args.end(), t.test.begin(), t.test.end());
        Process doomed(cmd("ratebench", args));
        bool in_test = false;
        if (t.set_up_done != nullptr) {
            in_test = doomed.wait_for_output(t.set_up_done, 20000);
        } else {
            for (int i = 0; i < 2000 && !in_test; i++) {
                in_test = tcp_sockets_in(server.process().pid(), kTcpEstablished) >= 2;
                if (!in_test) usleep(10000);
            }
        }
        ASSERT_TRUE(in_test) << "the test never began";
        doomed.signal(SIGKILL);
        ASSERT_EQ(doomed.wait(10000), 128 + SIGKILL);
        long long start = now_ms();
        Process next(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "TCP_RR",
                                       "-l", "-100", "-P", "0", "-v", "0"}));
        EXPECT_EQ(next.wait(30000), 0) << next.err();
        EXPECT_LT(now_ms() - start, 15000);
        EXPECT_THAT(next.out(), testing::MatchesRegex(" *[0-9.]+\n"));
    }
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(10000), 0);
}

}  // namespace
