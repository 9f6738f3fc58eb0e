// Faults from the network: a link cut in the middle of every test, between a
// server and a client in network namespaces of their own, and peers on
// loopback that send half a message, flood the control port or send
// datagrams of every size. Each time the server must survive, give its
// descriptors back and serve the next client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "launchers.h"

namespace {

using testing::HasSubstr;

/* ---- helpers ------------------------------------------------------------------ */

// How many descriptors process pid has open.
int descriptors_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent *e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Waits at most ms for process pid to hold exactly count descriptors.
bool descriptors_come_to(pid_t pid, int count, int ms) {
    long long until = now_ms() + ms;
    while (descriptors_of(pid) != count) {
        if (now_ms() >= until) return false;
        usleep(20000);
    }
    return true;
}

// What a running process has written to its standard error so far (read
// for at most ms).
const std::string &err_so_far(Process &p, int ms = 500) {
    p.wait_for_output("\n\n\n\n", ms);
    return p.err();
}

// A command run to its end (at most 20 s); its exit status, its standard
// error in *err.
int run(const std::vector<std::string> &argv, std::string *err = nullptr) {
    Process p(argv);
    int status = p.wait(20000);
    if (err != nullptr) *err = p.err();
    return status;
}

// The exchange of control messages as the client makes it: 64 words, each
// in network order on the wire.
bool send_words(int sock, const uint32_t (&host)[64]) {
    uint32_t wire[64];
    for (int i = 0; i < 64; i++) wire[i] = htonl(host[i]);
    return send(sock, wire, sizeof wire, MSG_NOSIGNAL) == sizeof wire;
}

bool recv_words(int sock, uint32_t (&host)[64], int ms) {
    char *bytes = reinterpret_cast<char *>(host);
    size_t got = 0;
    long long until = now_ms() + ms;
    while (got < sizeof host) {
        struct pollfd p = {sock, POLLIN, 0};
        long long left = until - now_ms();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
        ssize_t n = recv(sock, bytes + got, sizeof host - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    for (uint32_t &w : host) w = ntohl(w);
    return true;
}

// Words of a control message: the type, the error word, then the test's record.
constexpr int kType = 0, kErrno = 1, kRecord = 2;

// A control connection past its connectivity check, or -1.
int checked_control(int port) {
    int sock = connect_loopback(port);
    if (sock < 0) return -1;
    uint32_t m[64] = {};
    m[kType] = 2;  // REQ_DEBUG_OFF
    if (!send_words(sock, m) || !recv_words(sock, m, 10000) || m[kType] != 3) {
        close(sock);
        return -1;
    }
    return sock;
}

// A valid TCP_RR, count-bounded, from a client started with prefix (a
// network namespace's exec, or nothing) against host:port.
void expect_serves_tcp_rr(const std::string &host, int port,
                          std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string &a : cmd("ratebench", {"-H", host, "-p", std::to_string(port), "-t",
                                                  "TCP_RR", "-l", "-200", "--", "-r", "64,64"}))
        argv.push_back(a);
    Process client(argv);
    EXPECT_EQ(client.wait(60000), 0) << client.out() << client.err();
    EXPECT_THAT(client.out(), HasSubstr("TCP REQUEST/RESPONSE TEST to " + host));
    EXPECT_THAT(client.out(), HasSubstr("64    \t 64    "));
}

/* ---- a link between two network namespaces ------------------------------------------ */

constexpr const char *kServerAddress = "10.213.0.1";
constexpr const char *kClientAddress = "10.213.0.2";
constexpr int kControlPort = 12865;

// Two network namespaces of this test process, the server's and the
// client's, joined by a veth pair; deleted with the object. The
// neighbours are entered for good, so that a cut stays silent as a cut
// cable beyond the neighbour's reach: no address resolution fails and
// reports an unreachable host to either side.
class Link {
public:
    Link() {
        if (geteuid() != 0) {
            reason_ = "network namespaces need root (CAP_NET_ADMIN)";
            return;
        }
        if (run({"ip", "-V"}) != 0 || run({"nft", "--version"}) != 0) {
            reason_ = "ip and nft are needed (iproute2, nftables: tools/install-deps.sh faults)";
            return;
        }
        sweep_namespaces_of_ended_runs();
        std::string tag = std::to_string(getpid());
        server_ns_ = "rbfault" + tag + "s";
        client_ns_ = "rbfault" + tag + "c";
        // Interface names hold at most 15 characters.
        server_if_ = "rbf" + tag + "s";
        client_if_ = "rbf" + tag + "c";
        const std::string server_mac = "02:52:42:00:00:01", client_mac = "02:52:42:00:00:02";
        std::string err;
        if (run({"ip", "netns", "add", server_ns_}, &err) != 0) {
            reason_ = "ip netns add failed: " + err;
            server_ns_.clear();
            return;
        }
        if (run({"ip", "netns", "add", client_ns_}, &err) != 0) {
            reason_ = "ip netns add failed: " + err;
            client_ns_.clear();
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", server_if_, "address", server_mac, "netns", server_ns_, "type",
             "veth", "peer", "name", client_if_, "address", client_mac, "netns", client_ns_},
            {"ip", "-n", server_ns_, "addr", "add", std::string(kServerAddress) + "/30", "dev",
             server_if_},
            {"ip", "-n", client_ns_, "addr", "add", std::string(kClientAddress) + "/30", "dev",
             client_if_},
            {"ip", "-n", server_ns_, "neigh", "replace", kClientAddress, "lladdr", client_mac,
             "dev", server_if_, "nud", "permanent"},
            {"ip", "-n", client_ns_, "neigh", "replace", kServerAddress, "lladdr", server_mac,
             "dev", client_if_, "nud", "permanent"},
            {"ip", "-n", server_ns_, "link", "set", server_if_, "up"},
            {"ip", "-n", client_ns_, "link", "set", client_if_, "up"},
            {"ip", "-n", server_ns_, "link", "set", "lo", "up"},
            {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
        };
        for (const std::vector<std::string> &step : steps) {
            if (run(step, &err) != 0) {
                reason_.clear();
                for (const std::string &word : step) reason_ += word + " ";
                reason_ += "failed: " + err;
                return;
            }
        }
        ready_ = true;
    }
    ~Link() {
        if (!server_ns_.empty()) run({"ip", "netns", "del", server_ns_});
        if (!client_ns_.empty()) run({"ip", "netns", "del", client_ns_});
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool ready() const { return ready_; }
    const std::string &reason() const { return reason_; }

    // argv run inside the server's or the client's namespace.
    std::vector<std::string> in_server(const std::vector<std::string> &argv) const {
        return in(server_ns_, argv);
    }
    std::vector<std::string> in_client(const std::vector<std::string> &argv) const {
        return in(client_ns_, argv);
    }
    std::vector<std::string> client_prefix() const { return {"ip", "netns", "exec", client_ns_}; }

    // The cut: each end drops whatever arrives on its interface, before
    // the network layer sees it. Nothing fails on the sending side, as
    // with a cable that is cut: a rule on the way out would make the
    // sender's own calls fail instead.
    bool cut() {
        return drop_arrivals(server_ns_, server_if_) && drop_arrivals(client_ns_, client_if_);
    }
    bool mend() {
        return run({"ip", "netns", "exec", server_ns_, "nft", "delete", "table", "netdev",
                    "rbcut"}) == 0 &&
               run({"ip", "netns", "exec", client_ns_, "nft", "delete", "table", "netdev",
                    "rbcut"}) == 0;
    }

private:
    // Namespaces of this test's runs that ended without deleting theirs
    // (killed at a time-out): named for a process that is no more.
    static void sweep_namespaces_of_ended_runs() {
        DIR *dir = opendir("/run/netns");
        if (dir == nullptr) return;
        std::vector<std::string> stale;
        while (struct dirent *e = readdir(dir)) {
            int pid = 0;
            char side = 0;
            if (sscanf(e->d_name, "rbfault%d%c", &pid, &side) == 2 && pid > 0 &&
                kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(e->d_name);
        }
        closedir(dir);
        for (const std::string &ns : stale) run({"ip", "netns", "del", ns});
    }
    static std::vector<std::string> in(const std::string &ns, const std::vector<std::string> &argv) {
        std::vector<std::string> all = {"ip", "netns", "exec", ns};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    static bool drop_arrivals(const std::string &ns, const std::string &interface) {
        Process nft({"ip", "netns", "exec", ns, "nft", "-f", "-"}, "", true);
        nft.input("table netdev rbcut {\n  chain arrivals {\n    type filter hook ingress device " +
                  interface + " priority 0; policy drop;\n  }\n}\n");
        nft.end_input();
        return nft.wait(20000) == 0;
    }

    std::string server_ns_, client_ns_, server_if_, client_if_, reason_;
    bool ready_ = false;
};

// Whether process pid listens on TCP port, in its own network namespace.
bool listening_in_namespace_of(pid_t pid, int port) {
    std::string path = "/proc/" + std::to_string(pid) + "/net/tcp";
    FILE *table = fopen(path.c_str(), "r");
    if (table == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port = 0, state = 0;
        found = sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local_port, &state) == 2 &&
                state == kTcpListen && local_port == static_cast<unsigned>(port);
    }
    fclose(table);
    return found;
}

/* ---- a link cut in the middle of each test -------------------------------------------- */

// The test's length, and the bound either side must end within: the test's
// length and a minute (the data silence limit of 60 s; control keep-alive
// gives up after 30 s and 4 probes 5 s apart), from the start of the test's
// data, with a few seconds for the processes to be scheduled.
constexpr int kTestSeconds = 5;
constexpr int kBoundMs = (kTestSeconds + 60 + 3) * 1000;
// When into the test the link is cut.
constexpr int kCutAfterMs = 2500;

struct CutCase {
    const char *test;
    std::vector<std::string> test_options;
    // What the client says when it gives up.
    const char *client_message;
    // What the server says of its end (standard error).
    const char *server_message;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.test; }

// The client whose results never come.
constexpr const char *kNoResponse = "ratebench: receive_response: no response received. errno ";
// The server whose client's next request never comes: its results were
// never acknowledged (ETIMEDOUT).
constexpr const char *kControlTimedOut = "recv_request: error on recv, errno 110\n";

class LinkCut : public testing::TestWithParam<CutCase> {};

// One cut shows both sides: while the link is cut nothing crosses it either
// way, so the client and the server each meet silence alone, and the link
// stays cut until both have ended, so that neither learns of the other's
// end. Then the link is mended and the server serves the next client.
TEST_P(LinkCut, BothSidesEndWithinTheBoundAndTheServerServesTheNext) {
    const CutCase &c = GetParam();
    Link link;
    if (!link.ready()) GTEST_SKIP() << link.reason();

    Process server(link.in_server(cmd("ratebenchd", {"-p", std::to_string(kControlPort)})));
    ASSERT_TRUE(server.wait_for_output("Starting ratebenchd at port 12865\n", 20000)) << server.err();
    for (int i = 0; i < 500 && !listening_in_namespace_of(server.pid(), kControlPort); i++)
        usleep(10000);
    ASSERT_TRUE(listening_in_namespace_of(server.pid(), kControlPort));
    int idle_descriptors = descriptors_of(server.pid());

    std::vector<std::string> args = {"-H", kServerAddress, "-p", std::to_string(kControlPort),
                                     "-t", c.test, "-l", std::to_string(kTestSeconds)};
    if (!c.test_options.empty()) {
        args.push_back("--");
        args.insert(args.end(), c.test_options.begin(), c.test_options.end());
    }
    Process client(link.in_client(cmd("ratebench", args)));
    // The test runs once the server holds its control connection and a data
    // socket.
    long long until = now_ms() + 20000;
    while (descriptors_of(server.pid()) < idle_descriptors + 2 && now_ms() < until) usleep(10000);
    ASSERT_GE(descriptors_of(server.pid()), idle_descriptors + 2) << client.out() << client.err();
    long long start = now_ms();
    usleep(kCutAfterMs * 1000);
    ASSERT_EQ(client.wait(0), -1) << "the test ended before the cut: " << client.out();
    ASSERT_TRUE(link.cut());
    long long cut_at = now_ms();

    // Each side's end, as soon as it is seen: the client's exit, and the
    // server's descriptors back to their idle count.
    long long client_end = -1, server_end = -1;
    int status = -1;
    while ((client_end < 0 || server_end < 0) && now_ms() < start + kBoundMs) {
        if (client_end < 0 && (status = client.wait(0)) != -1) client_end = now_ms();
        if (server_end < 0 && descriptors_of(server.pid()) == idle_descriptors)
            server_end = now_ms();
        usleep(50000);
    }
    bool server_ended = server_end >= 0;
    if (client_end < 0) client_end = now_ms();
    if (server_end < 0) server_end = now_ms();
    EXPECT_NE(status, -1) << "the client still runs " << (client_end - cut_at) / 1000
                          << " s after the cut: " << client.out() << client.err();
    EXPECT_TRUE(server_ended) << "the server still holds " << descriptors_of(server.pid())
                              << " descriptors (" << idle_descriptors << " idle) "
                              << (server_end - cut_at) / 1000 << " s after the cut\n"
                              << err_so_far(server);
    EXPECT_EQ(server.wait(0), -1) << server.err();
    EXPECT_EQ(status, 1) << client.out() << client.err();
    EXPECT_THAT(client.out() + client.err(), HasSubstr(c.client_message));
    EXPECT_THAT(err_so_far(server), HasSubstr(c.server_message));
    printf("cut %.1f s into the test; the client ended %.1f s after the cut, the server %.1f s:\n"
           "client: %sserver: %s\n",
           (cut_at - start) / 1000.0, (client_end - cut_at) / 1000.0,
           (server_end - cut_at) / 1000.0, (client.out() + client.err()).c_str(),
           err_so_far(server).c_str());

    ASSERT_TRUE(link.mend());
    expect_serves_tcp_rr(kServerAddress, kControlPort, link.client_prefix());
    EXPECT_TRUE(descriptors_come_to(server.pid(), idle_descriptors, 10000));
}

INSTANTIATE_TEST_SUITE_P(
    EveryTest, LinkCut,
    testing::Values(CutCase{"TCP_STREAM", {}, "ratebench: data send error: Connection timed out\n",
                            "send_response: send call failure: Connection timed out\n"},
                    CutCase{"TCP_RR", {}, kNoResponse, kControlTimedOut},
                    CutCase{"TCP_CRR", {}, kNoResponse, kControlTimedOut},
                    CutCase{"TCP_CC", {}, kNoResponse, kControlTimedOut},
                    CutCase{"UDP_STREAM", {"-m", "1024"}, kNoResponse, kControlTimedOut},
                    CutCase{"UDP_RR", {}, kNoResponse, kControlTimedOut}),
    [](const testing::TestParamInfo<CutCase> &info) { return std::string(info.param.test); });

/* ---- bad peers on loopback ------------------------------------------------------------- */

class BadPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << server_.process().err();
        // Let the first client's request task come and go, so that the
        // count holds whatever the board keeps open between clients.
        expect_serves_tcp_rr("127.0.0.1", server_.port());
        idle_descriptors_ = descriptors_of(server_.process().pid());
    }
    void TearDown() override {
        server_.process().wait(0);  // reads what the server has printed
        if (HasFailure())
            fprintf(stderr, "the server printed:\n%s%s", server_.process().out().c_str(),
                    server_.process().err().c_str());
    }
    // After each bad peer: the server still there, its descriptors as they
    // were, and the next client served.
    void ExpectServerRecovers() {
        EXPECT_TRUE(descriptors_come_to(server_.process().pid(), idle_descriptors_, 30000))
            << descriptors_of(server_.process().pid()) << " descriptors, " << idle_descriptors_
            << " before";
        expect_serves_tcp_rr("127.0.0.1", server_.port());
        EXPECT_TRUE(descriptors_come_to(server_.process().pid(), idle_descriptors_, 10000));
        EXPECT_EQ(server_.process().wait(0), -1) << server_.process().err();
    }

    Server server_;
    int idle_descriptors_ = 0;
};

// A peer that sends part of a control message and then stalls keeps no
// client out: the client that comes meanwhile is served while it stalls;
// then the peer closes, resets or half-closes its connection.
TEST_F(BadPeer, HalfAControlMessageThenAStall) {
    enum Ending { kClose, kReset, kHalfClose };
    const struct {
        int bytes;
        Ending ending;
    } cases[] = {{1, kClose}, {128, kClose}, {255, kClose}, {128, kReset}, {255, kHalfClose},
                 {0, kReset}};
    for (const auto &c : cases) {
        SCOPED_TRACE("bytes " + std::to_string(c.bytes) + " ending " + std::to_string(c.ending));
        int sock = connect_loopback(server_.port());
        ASSERT_GE(sock, 0);
        char part[256] = {};
        ASSERT_EQ(send(sock, part, c.bytes, 0), c.bytes);

        Process waiting(cmd("ratebench", {"-H", "127.0.0.1", "-p", server_.port_text(), "-t",
                                          "TCP_RR", "-l", "-100"}));
        EXPECT_EQ(waiting.wait(30000), 0) << waiting.out() << waiting.err();
        EXPECT_THAT(waiting.out(), HasSubstr("TCP REQUEST/RESPONSE TEST"));
        if (c.ending == kReset) {
            struct linger abort_it = {1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it);
        }
        if (c.ending == kHalfClose) shutdown(sock, SHUT_WR);
        else close(sock);
        if (c.ending == kHalfClose) close(sock);
    }
    ExpectServerRecovers();
}

// A peer that stalls in the middle of its first control message and stays
// there is given up within a few seconds of its connection: the server
// closes it and says so.
TEST_F(BadPeer, HalfAControlMessageHeldIsGivenUp) {
    int sock = connect_loopback(server_.port());
    ASSERT_GE(sock, 0);
    char part[128] = {};
    ASSERT_EQ(send(sock, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
    long long start = now_ms();
    // The server's close of the stalled connection, whose bytes it left
    // unread: a reset.
    struct pollfd p = {sock, POLLIN, 0};
    char byte;
    ASSERT_EQ(poll(&p, 1, 58000), 1) << "the stalled connection is still open";
    EXPECT_LE(recv(sock, &byte, 1, MSG_DONTWAIT), 0);
    double closed_after = (now_ms() - start) / 1000.0;
    printf("the stalled connection was closed after %.1f s\n", closed_after);
    EXPECT_LT(closed_after, 10.0);
    EXPECT_THAT(err_so_far(server_.process()),
                HasSubstr("ratebenchd: control connection closed: 128 bytes of its first request in "));
    close(sock);
    ExpectServerRecovers();
}

// Peers on the control port that each connect, send one byte and stall,
// and connect again as soon as the server closes them: a thread of the test
// keeps count of them until stop() (at most a minute).
class StalledPeers {
public:
    StalledPeers(int port, int count) : port_(port), count_(count) {
        thread_ = std::thread([this] { run(); });
    }
    ~StalledPeers() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // How many connections the server has closed so far.
    int closed() const { return closed_; }
    int connected() const { return connected_; }

private:
    int connect_one() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // A full listen queue holds a connect back: a second at a time.
        struct timeval bound = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            send(s, "x", 1, MSG_NOSIGNAL) != 1) {
            close(s);
            return -1;
        }
        return s;
    }
    void run() {
        std::vector<struct pollfd> peers(static_cast<size_t>(count_), {-1, POLLIN, 0});
        long long until = now_ms() + 60000;
        while (!done_ && now_ms() < until) {
            int open = 0;
            for (struct pollfd &p : peers) {
                if (p.fd < 0 && !done_) p.fd = connect_one();
                open += p.fd >= 0;
            }
            connected_ = open;
            poll(peers.data(), peers.size(), 100);
            // The server sends nothing on them: whatever comes is their end.
            for (struct pollfd &p : peers)
                if (p.fd >= 0 && p.revents != 0) {
                    close(p.fd);
                    p.fd = -1;
                    closed_++;
                }
        }
        for (struct pollfd &p : peers)
            if (p.fd >= 0) close(p.fd);
    }
    int port_;
    int count_;
    std::atomic<bool> done_{false};
    std::atomic<int> closed_{0};
    std::atomic<int> connected_{0};
    std::thread thread_;
};

// Fifty stalled peers that connect again as soon as they are closed keep no
// client out: a TCP_RR of a second is served within 30 s, by the server of
// either build; and each stalled peer is closed within a few seconds.
TEST(StalledControlConnections, KeepNoClientOut) {
    std::vector<const Build *> builds = {&kNative};
    if (!std::string(RATEBENCH_PPC_BIN_DIR).empty()) builds.push_back(&kPowerPC);
    for (const Build *build : builds) {
        SCOPED_TRACE(build->name);
        Server server({}, *build);
        ASSERT_TRUE(server.started()) << server.process().err();
        StalledPeers stalled(server.port(), 50);
        for (int i = 0; i < 100 && stalled.connected() < 50; i++) usleep(20000);
        long long start = now_ms();
        Process client(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t",
                                         "TCP_RR", "-l", "1"}));
        int status = client.wait(60000);
        double served_after = (now_ms() - start) / 1000.0;
        // Stalled peers that the bound on a first request closed meanwhile.
        usleep(8000000);
        int closed = stalled.closed();
        stalled.stop();
        printf("%s server, 50 stalled peers: a TCP_RR of 1 s ended after %.1f s with status %d; "
               "%d stalled connections closed in %.1f s\n",
               build->name.c_str(), served_after, status, closed, (now_ms() - start) / 1000.0);
        EXPECT_EQ(status, 0) << client.out() << client.err();
        EXPECT_LT(served_after, 30.0);
        EXPECT_THAT(client.out(), HasSubstr("TCP REQUEST/RESPONSE TEST to 127.0.0.1"));
        EXPECT_GE(closed, 50) << "each stalled connection is closed within the bound";
    }
}

// Two thousand connections to the control port within a few seconds, held
// and then closed.
TEST_F(BadPeer, FloodOfControlConnections) {
    constexpr int kConnections = 2000;
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kConnections + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnections + 100);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> socks;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long until = now_ms() + 10000;
    for (int i = 0; i < kConnections && now_ms() < until; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0) << "descriptor " << i;
        connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socks.push_back(s);
    }
    EXPECT_EQ(socks.size(), static_cast<size_t>(kConnections));
    usleep(2000000);
    EXPECT_EQ(server_.process().wait(0), -1) << server_.process().err();
    for (int s : socks) close(s);
    ExpectServerRecovers();
}

// A UDP server half opened on a control connection of the test's own, and
// a socket that sends to the half's test port.
struct UdpTestPort {
    int control = -1;
    int data = -1;  // the sender's socket, connected to the test port
    ~UdpTestPort() {
        if (control >= 0) close(control);
        if (data >= 0) close(data);
    }
};

// Opens a UDP_STREAM (request 16) or UDP_RR (request 19) server half.
testing::AssertionResult open_udp_test(int port, uint32_t request,
                                       const std::vector<uint32_t> &record, UdpTestPort *t) {
    long long start = now_ms();
    t->control = checked_control(port);
    if (t->control < 0)
        return testing::AssertionFailure()
               << "no control connection past its check in " << now_ms() - start << " ms";
    uint32_t m[64] = {};
    m[kType] = request;
    for (size_t i = 0; i < record.size(); i++) m[kRecord + i] = record[i];
    if (!send_words(t->control, m) || !recv_words(t->control, m, 10000))
        return testing::AssertionFailure() << "no answer to the set-up in " << now_ms() - start << " ms";
    if (m[kErrno] != 0) return testing::AssertionFailure() << "set-up refused: " << m[kErrno];
    // The data port: word 4 of the UDP stream answer, word 5 of the UDP
    // request/response answer.
    int data_port = static_cast<int>(m[kRecord + (request == 16 ? 4 : 5)]);
    t->data = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(data_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(t->data, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return testing::AssertionFailure() << "data connect: " << strerror(errno);
    return testing::AssertionSuccess();
}

// Bytes waiting on the receiving socket bound to the port that sock is
// connected to (the kernel's receive queue, /proc/net/udp); -1 when no
// socket is bound there.
long queued_at_peer(int sock) {
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len);
    unsigned port = ntohs(peer.sin_port);
    FILE *table = fopen("/proc/net/udp", "r");
    if (table == nullptr) return -1;
    char line[512];
    long queued = -1;
    while (queued < 0 && fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port = 0;
        unsigned long rx = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %*x:%lx", &local_port, &rx) == 2 &&
            local_port == port)
            queued = static_cast<long>(rx);
    }
    fclose(table);
    return queued;
}

// Every size from 0 to 1600 bytes, then every 101st up to the largest
// datagram of IPv4 (65507), with the powers of two around it.
std::vector<int> datagram_sizes() {
    std::vector<int> sizes;
    for (int s = 0; s <= 1600; s++) sizes.push_back(s);
    for (int s = 1601; s < 65507; s += 101) sizes.push_back(s);
    for (int p = 2048; p <= 32768; p *= 2) sizes.insert(sizes.end(), {p - 1, p, p + 1});
    sizes.insert(sizes.end(), {65535 - 28 - 1, 65507});
    return sizes;
}

// Sends one datagram of size bytes and waits (at most 2 s) until the
// server has taken it from its socket, or closed the socket; false when it
// stayed there. (The queue counts the kernel's memory for a datagram, so an
// empty one shows too.)
bool send_and_see_taken(int sock, int size) {
    static std::vector<char> bytes(65507, 'x');
    if (send(sock, bytes.data(), static_cast<size_t>(size), 0) != size) return false;
    long long until = now_ms() + 2000;
    while (queued_at_peer(sock) > 0) {
        if (now_ms() >= until) return false;
        usleep(100);
    }
    return true;
}

// A UDP stream server half (the plain one and the zero-copy one) given
// datagrams of every size, largest first, one at a time: each larger than
// its message is cut to it and counted, and the empty one at the end ends
// the receive before the test's time. The results count every one.
TEST_F(BadPeer, DatagramsOfEverySizeToTheUdpStreamPort) {
    std::vector<int> sizes = datagram_sizes();
    std::sort(sizes.rbegin(), sizes.rend());
    UdpTestPort t;
    // recv_buf_size, message_size 1, alignment 8, offset, checksum_off,
    // measure_cpu, cpu_rate, test_length 20 s.
    ASSERT_TRUE(open_udp_test(server_.port(), 16, {0, 1, 8, 0, 0, 0, 0, 20}, &t));
    long long start = now_ms();
    uint32_t sent = 0;
    for (int size : sizes) {
        ASSERT_TRUE(send_and_see_taken(t.data, size)) << "datagram of " << size << " bytes";
        sent += size > 0;
        ASSERT_LT(now_ms() - start, 15000) << "at " << size << " bytes";
    }
    uint32_t m[64];
    ASSERT_TRUE(recv_words(t.control, m, 30000));
    EXPECT_EQ(m[kType], 18u);
    EXPECT_EQ(m[kErrno], 0u);
    EXPECT_EQ(m[kRecord + 0], sent);  // messages_recvd
    printf("%zu datagrams of 0 to 65507 bytes taken in %.1f s\n", sizes.size(),
           (now_ms() - start) / 1000.0);
    close(t.control);
    t.control = -1;
    ExpectServerRecovers();
}

TEST(ZeroCopyBadPeer, DatagramsOfEverySizeToTheUdpStreamPort) {
    Server server({"--zbuf"});
    ASSERT_TRUE(server.started()) << server.process().err();
    expect_serves_tcp_rr("127.0.0.1", server.port());
    int idle_descriptors = descriptors_of(server.process().pid());

    std::vector<int> sizes = datagram_sizes();
    std::sort(sizes.rbegin(), sizes.rend());
    UdpTestPort t;
    constexpr int kSeconds = 4;
    ASSERT_TRUE(open_udp_test(server.port(), 16, {0, 1, 8, 0, 0, 0, 0, kSeconds}, &t));
    long long start = now_ms();
    uint32_t sent = 0;
    for (int size : sizes) {
        if (size == 0 || now_ms() - start > (kSeconds - 1) * 1000) break;
        ASSERT_TRUE(send_and_see_taken(t.data, size)) << "datagram of " << size << " bytes";
        sent++;
    }
    // The empty datagram ends the receive task; the server waits out the
    // test's time and answers.
    ASSERT_TRUE(send_and_see_taken(t.data, 0));
    uint32_t m[64];
    ASSERT_TRUE(recv_words(t.control, m, 30000));
    EXPECT_EQ(m[kType], 18u);
    EXPECT_EQ(m[kErrno], 0u);
    EXPECT_EQ(m[kRecord + 0], sent);
    printf("%u datagrams taken by the zero-copy receive\n", sent);
    close(t.control);
    t.control = -1;
    EXPECT_TRUE(descriptors_come_to(server.process().pid(), idle_descriptors, 30000));
    expect_serves_tcp_rr("127.0.0.1", server.port());
    EXPECT_TRUE(descriptors_come_to(server.process().pid(), idle_descriptors, 10000));
}

// A UDP request/response server half given datagrams of every size: one
// at least as long as its request is cut to it and answered; a shorter one
// makes it refuse the run with EPROTO. One run takes every longer size,
// largest first, and then the empty one; a run of its own each shorter size
// (1 to 63).
TEST_F(BadPeer, DatagramsOfEverySizeToTheUdpRrPort) {
    constexpr int kRequest = 64;
    // request_size and response_size 64, test_length -1000000 (a count).
    const std::vector<uint32_t> record = {0, 0, 8, 0, 8, 0, kRequest, kRequest,
                                          0, 0, 0, static_cast<uint32_t>(-1000000)};
    std::vector<int> sizes = datagram_sizes();
    std::sort(sizes.rbegin(), sizes.rend());
    long long start = now_ms();
    int answered = 0, refused = 0;
    UdpTestPort longer;
    ASSERT_TRUE(open_udp_test(server_.port(), 19, record, &longer));
    for (int size : sizes) {
        if (size < kRequest) break;
        static std::vector<char> bytes(65507, 'r');
        ASSERT_EQ(send(longer.data, bytes.data(), static_cast<size_t>(size), 0), size);
        char answer[kRequest + 1];
        struct pollfd p = {longer.data, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no answer to a datagram of " << size << " bytes";
        ASSERT_EQ(recv(longer.data, answer, sizeof answer, 0), kRequest);
        answered++;
        ASSERT_LT(now_ms() - start, 30000) << "at " << size << " bytes";
    }
    // Sizes 63 to 1 in runs of their own, after the empty one has ended the
    // first run.
    for (int size = 0; size < kRequest; size++) {
        SCOPED_TRACE("datagram of " + std::to_string(size) + " bytes");
        UdpTestPort fresh;
        UdpTestPort &t = size == 0 ? longer : fresh;
        if (size > 0) {
            ASSERT_TRUE(open_udp_test(server_.port(), 19, record, &fresh));
        }
        std::vector<char> bytes(static_cast<size_t>(size), 'r');
        ASSERT_EQ(send(t.data, bytes.data(), bytes.size(), 0), size);
        uint32_t m[64];
        ASSERT_TRUE(recv_words(t.control, m, 10000));
        EXPECT_EQ(m[kErrno], static_cast<uint32_t>(EPROTO));
        refused++;
        ASSERT_LT(now_ms() - start, 60000);
    }
    printf("UDP_RR: %d datagrams answered, %d refused, in %.1f s\n", answered, refused,
           (now_ms() - start) / 1000.0);
    ExpectServerRecovers();
}

}  // namespace
