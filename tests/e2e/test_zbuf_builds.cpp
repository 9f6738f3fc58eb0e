// The zero-copy stream tests between launcher processes on loopback
// (ratebench --zbuf, ratebenchd --zbuf): each side takes its form from its
// own start flag, so a plain half works with a zero-copy one both ways round
// and two zero-copy halves together, in either byte order (the big-endian
// build under qemu-ppc). Which server half ran shows in what it reports: a
// zero-copy TCP server counts the receive that saw the end of the stream,
// and a zero-copy UDP server counts for the test's time, with no padding,
// and adds no last receive to its byte count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launchers.h"

namespace {

using testing::ElementsAre;

// One side of a test: its build and its form.
struct Side {
    const Build *build;
    bool zbuf;
};

struct Pairing {
    Side client, server;
};

std::string side_name(const Side &side) { return side.build->name + (side.zbuf ? "Zbuf" : "Plain"); }

// As gtest shows a parameter.
void PrintTo(const Pairing &p, std::ostream *os) {
    *os << side_name(p.client) << " client, " << side_name(p.server) << " server";
}

std::string pairing_name(const testing::TestParamInfo<Pairing> &info) {
    return side_name(info.param.client) + "ClientTo" + side_name(info.param.server) + "Server";
}

// The argv that runs program of the side's build, in its form, with args.
std::vector<std::string> launch(const Side &side, const std::string &program,
                                std::vector<std::string> args) {
    if (side.zbuf) args.insert(args.begin(), "--zbuf");
    return cmd(*side.build, program, std::move(args));
}

// A server of the side's build and form, with extra entry options.
std::unique_ptr<Server> start_server(const Side &side, std::vector<std::string> extra) {
    if (side.zbuf) extra.insert(extra.begin(), "--zbuf");
    return std::make_unique<Server>(extra, *side.build);
}

// Every line of text that begins with prefix, without its newline.
std::vector<std::string> lines_from(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

class ZbufStream : public testing::TestWithParam<Pairing> {
protected:
    void SetUp() override {
        for (const Build *build : {GetParam().client.build, GetParam().server.build}) {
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
    // client's exit status, its output in out_, the server's in
    // server_err_. Both are read while the client runs, and the moments at
    // which the server first printed the two lines of marks_ go to mark_ms_
    // (-1: never), so that the span of a server phase is known as the host
    // saw it.
    int run(const std::vector<std::string> &options, int ms) {
        std::unique_ptr<Server> server = start_server(GetParam().server, {"-d", "-d"});
        EXPECT_TRUE(server->started()) << server->process().err();
        if (!server->started()) return -1;
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", server->port_text()};
        args.insert(args.end(), options.begin(), options.end());
        Process client(launch(GetParam().client, "ratebench", args));
        int status = -1;
        mark_ms_[0] = mark_ms_[1] = -1;
        for (long long until = now_ms() + ms; status < 0 && now_ms() < until;) {
            status = client.wait(20);
            server->process().wait(20);
            for (int i = 0; i < 2; i++)
                if (mark_ms_[i] < 0 && server->process().err().find(marks_[i]) != std::string::npos)
                    mark_ms_[i] = now_ms();
        }
        out_ = client.out();
        err_ = client.err();
        server->process().signal(SIGTERM);
        server_status_ = server->process().wait(20000);
        server_err_ = server->process().err();
        return status;
    }

    bool zbuf_server() const { return GetParam().server.zbuf; }

    std::string out_, err_, server_err_;
    int server_status_ = -1;
    const char *marks_[2] = {"recv_udp_stream: about to enter inner sanctum.\n",
                             "recv_udp_stream: test ended in "};
    long long mark_ms_[2] = {-1, -1};
};

// A counted TCP_STREAM run reaches the server exactly, whichever form each
// side takes. The verbose block (bytes, bytes per send, sends, bytes per
// receive, receives) agrees with the server's own count; a zero-copy server
// also counts the receive that saw the end of the stream, so a run of no
// bytes shows one receive there and none on a plain server.
TEST_P(ZbufStream, CountedTcpStreamReachesTheServerExactly) {
    const struct {
        std::vector<std::string> options;
        int sends;
        const char *bytes;  // as the server prints them
    } cases[] = {
        // 900000 bytes are 219.7 sends of 4096: 220 whole ones.
        {{"-l", "-900000", "--", "-m", "4096"}, 220, "901120"},
        {{"-l", "0", "--", "-m", "4096"}, 0, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<std::string> options = {"-t", "TCP_STREAM", "-v", "2", "-P", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(options, 120000), 0) << out_ << err_ << server_err_;
        EXPECT_EQ(server_status_, 0) << server_err_;
        EXPECT_THAT(out_, testing::ContainsRegex("^ *[0-9]+ +[0-9]+ +4096 +"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out_, m, std::regex(R"(\s(\S+)\s+(\S+)\s+(\d+)\s+(\S+)\s+(\d+)\n\nMaximum)")))
            << out_;
        EXPECT_EQ(atoi(m[3].str().c_str()), c.sends) << "sends";
        if (c.sends > 0) {
            EXPECT_EQ(m[2].str(), "4096.00") << "bytes per send";
        }
        int recvs = atoi(m[5].str().c_str());
        EXPECT_THAT(lines_from(server_err_, "recv_tcp_stream: got "),
                    ElementsAre(std::string("recv_tcp_stream: got ") + c.bytes + " bytes",
                                "recv_tcp_stream: got " + std::to_string(recvs) + " recvs"));
        if (c.sends == 0) {
            EXPECT_EQ(recvs, zbuf_server() ? 1 : 0) << "the receive that saw the end of the stream";
        } else {
            EXPECT_GE(recvs, zbuf_server() ? 2 : 1);
        }
        EXPECT_THAT(lines_from(server_err_, "\t\t      len "), ElementsAre("\t\t      len 0"));
    }
}

// A timed UDP_STREAM run: the receive side of the report is what the server
// counted, no more than was sent, in datagrams of the agreed size. A
// zero-copy server counts for the test's time and reports that span as the
// host saw it; a plain one waits five seconds more and takes them off.
TEST_P(ZbufStream, TimedUdpStreamCountsForTheTestTime) {
    const int size = 1472;
    for (int test_time : {2, 0}) {
        SCOPED_TRACE(test_time);
        ASSERT_EQ(run({"-t", "UDP_STREAM", "-l", std::to_string(test_time), "-v", "1", "-P", "0", "--",
                       "-m", std::to_string(size)},
                      120000),
                  0)
            << out_ << err_ << server_err_;
        EXPECT_EQ(server_status_, 0) << server_err_;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            out_, m, std::regex(R"((^|\n) *\d+ +(\d+) +\S+ +(\d+) +(\d+) +\S+\n *\d+ +\S+ +(\d+) +\S+\n\n$)")))
            << out_;
        EXPECT_EQ(atoi(m[2].str().c_str()), size) << "message size";
        long long sent = atoll(m[3].str().c_str()), received = atoll(m[5].str().c_str());
        EXPECT_EQ(m[4].str(), "0") << "no refused sends on loopback";
        EXPECT_LE(received, sent);
        if (test_time > 0) {
            EXPECT_GT(received, 0);
        } else {
            EXPECT_EQ(sent, 0);
        }
        // What the server counted; a plain server adds the result of its last
        // receive, which its timer ended (-1), the zero-copy one nothing. The
        // byte count is 32 bits, printed unsigned.
        uint32_t bytes = static_cast<uint32_t>(received * size + (zbuf_server() ? 0 : -1));
        EXPECT_THAT(lines_from(server_err_, "recv_udp_stream: got "),
                    ElementsAre("recv_udp_stream: got " + std::to_string(received) + " messages.",
                                "recv_udp_stream: got " + std::to_string(bytes) + " bytes"));

        ASSERT_GE(mark_ms_[0], 0) << server_err_;
        ASSERT_GE(mark_ms_[1], 0) << server_err_;
        double span = (mark_ms_[1] - mark_ms_[0]) / 1000.0;
        double elapsed = number_after(server_err_, "recv_udp_stream: test ended in ");
        EXPECT_GE(elapsed, test_time - 0.05) << "the server counted for the test's time";
        EXPECT_NEAR(span - elapsed, zbuf_server() ? 0.0 : 5.0, 0.5)
            << "the server's elapsed time against the span the host saw: " << span;
        if (zbuf_server()) {
            EXPECT_LT(elapsed, test_time + 2.0) << "no padding";
        }
    }
}

const Pairing kForms[] = {
    {{&kNative, false}, {&kNative, true}},
    {{&kNative, true}, {&kNative, false}},
    {{&kNative, true}, {&kNative, true}},
};

// Each pairing of forms in each pairing of builds that the other benchmark
// tests use (native with native, native with big-endian both ways round).
std::vector<Pairing> pairings() {
    std::vector<std::pair<const Build *, const Build *>> builds = {{&kNative, &kNative}};
    if (!std::string(RATEBENCH_PPC_BIN_DIR).empty())
        builds.insert(builds.end(), {{&kNative, &kPowerPC}, {&kPowerPC, &kNative}});
    std::vector<Pairing> all;
    for (const auto &b : builds)
        for (const Pairing &form : kForms)
            all.push_back({{b.first, form.client.zbuf}, {b.second, form.server.zbuf}});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Builds, ZbufStream, testing::ValuesIn(pairings()), pairing_name);

class KilledClient : public ZbufStream {};

// A zero-copy server whose client is killed in the middle of a stream test
// serves the next client within a bound, as a plain server does. A TCP
// client is in the test once the server holds its data connection beside
// the control connection; a UDP client, debugging, says when the server has
// answered its set-up.
TEST_P(KilledClient, TheZeroCopyServerServesTheNext) {
    std::unique_ptr<Server> server = start_server(GetParam().server, {});
    ASSERT_TRUE(server->started()) << server->process().err();
    const struct {
        bool zbuf;
        std::vector<std::string> test;
        const char *set_up_done;  // null: a TCP test
    } tests[] = {
        {false, {"-t", "TCP_STREAM", "-l", "30"}, nullptr},
        {true, {"-d", "-t", "UDP_STREAM", "-l", "30", "--", "-m", "1472"},
         "send_udp_stream: remote data connection done.\n"},
    };
    for (const auto &t : tests) {
        std::string trace = t.zbuf ? "--zbuf " : "";
        for (const std::string &word : t.test) trace += word + " ";
        SCOPED_TRACE(trace);
        const Side doomed_side = {GetParam().client.build, t.zbuf};
        std::vector<std::string> args = {"-H", "127.0.0.1", "-p", server->port_text()};
        args.insert(args.end(), t.test.begin(), t.test.end());
        Process doomed(launch(doomed_side, "ratebench", args));
        bool in_test = false;
        for (long long until = now_ms() + 30000; !in_test && now_ms() < until;) {
            if (t.set_up_done != nullptr)
                in_test = doomed.wait_for_output(t.set_up_done, 20);
            else
                in_test = tcp_sockets_in(server->process().pid(), kTcpEstablished) >= 2;
            server->process().wait(20);
        }
        ASSERT_TRUE(in_test) << "the test never began: " << doomed.out() << doomed.err();
        // Well into the data, its output read on the way.
        for (long long until = now_ms() + 300; now_ms() < until;) {
            ASSERT_EQ(doomed.wait(10), -1) << "the run ended by itself: " << doomed.err();
            server->process().wait(10);
        }
        doomed.signal(SIGKILL);
        ASSERT_EQ(doomed.wait(10000), 128 + SIGKILL);
        long long start = now_ms();
        const Side next_side = {GetParam().client.build, false};
        Process next(launch(next_side, "ratebench", {"-H", "127.0.0.1", "-p", server->port_text(), "-t",
                                                     "TCP_STREAM", "-l", "-10000", "-P", "0", "-v", "0"}));
        int status = -1;
        for (long long until = start + 60000; status < 0 && now_ms() < until;) {
            status = next.wait(20);
            server->process().wait(20);
        }
        EXPECT_EQ(status, 0) << next.err();
        EXPECT_LT(now_ms() - start, 15000) << "the server went on with the client that had gone";
        EXPECT_THAT(next.out(), testing::MatchesRegex(" *[0-9.]+\n"));
    }
    server->process().signal(SIGTERM);
    EXPECT_EQ(server->process().wait(20000), 0) << server->process().err();
}

// A zero-copy server of either build, its clients of the other where there
// is one.
std::vector<Pairing> killed_pairings() {
    std::vector<Pairing> all = {{{&kNative, false}, {&kNative, true}}};
    if (!std::string(RATEBENCH_PPC_BIN_DIR).empty())
        all.insert(all.end(), {{{&kNative, false}, {&kPowerPC, true}}, {{&kPowerPC, false}, {&kNative, true}}});
    return all;
}

std::string killed_name(const testing::TestParamInfo<Pairing> &info) {
    return info.param.client.build->name + "ClientsTo" + side_name(info.param.server) + "Server";
}

INSTANTIATE_TEST_SUITE_P(Builds, KilledClient, testing::ValuesIn(killed_pairings()), killed_name);

}  // namespace
