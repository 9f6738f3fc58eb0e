// The launchers as a user runs them: a server and clients as processes on
// loopback, their output and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "launchers.h"

namespace {

using testing::HasSubstr;

// Exchanges one control message: type in word 0; returns the answer's words
// (empty when none came within the time).
std::vector<uint32_t> exchange(int sock, uint32_t type, int ms = 10000) {
    uint32_t words[64] = {};
    words[0] = htonl(type);
    if (send(sock, words, sizeof words, 0) != sizeof words) return {};
    size_t got = 0;
    char *bytes = reinterpret_cast<char *>(words);
    long long until = now_ms() + ms;
    while (got < sizeof words) {
        struct pollfd p = {sock, POLLIN, 0};
        long long left = until - now_ms();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return {};
        ssize_t n = recv(sock, bytes + got, sizeof words - got, 0);
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    std::vector<uint32_t> answer;
    for (uint32_t w : words) answer.push_back(ntohl(w));
    return answer;
}

TEST(Launchers, ServerAnswersTheCpuRateAndUnknownTests) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();

    Process loc(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "LOC_CPU"}));
    EXPECT_EQ(loc.wait(30000), 0) << loc.err();
    EXPECT_EQ(loc.out(), "0");

    Process lower(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "tcp_stream"}));
    EXPECT_EQ(lower.wait(30000), 1);
    EXPECT_EQ(lower.out(),
              "The test you requested is unknown to this ratebench.\n"
              "Please verify that you have the correct test name, \n"
              "and that test family has been compiled into this ratebench.\n");

    // The server is still there for the next client.
    Process again(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "LOC_CPU"}));
    EXPECT_EQ(again.wait(30000), 0) << again.err();

    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(10000), 0);
}

TEST(Launchers, RemoteCpuRateAfterItsWait) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    long long start = now_ms();
    Process rem(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "REM_CPU"}));
    EXPECT_EQ(rem.wait(90000), 0) << rem.err();
    EXPECT_EQ(rem.out(), "0");
    EXPECT_GE(now_ms() - start, 40000);
}

const char kIntervalRefused[] = "ratebench: --interval needs a number of seconds above 0, such as 0.5\n";

TEST(Launchers, UsageAndRefusals) {
    const struct {
        std::vector<std::string> argv;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {cmd("ratebench", {"-h"}), 1, "",
         "\nUsage: ratebench [global options] -- [test options] \n\nGlobal options:\n"},
        {cmd("ratebenchd", {"-h"}), 1, "",
         "\nUsage: ratebenchd [options] \n\nOptions:\n"
         "    -d                Increase debugging output\n"
         "    -h                Display this text\n"
         "    -n numcpu         Set the number of processors for CPU util\n"
         "    -p portnum        Listen for connect requests on portnum.\n\n"},
        {cmd("ratebenchd", {"-n", "33"}), 1, "",
         "ratebenchd: This version can only support 32 CPUs. Please"
         "           increase MAXCPUS in netlib.h and recompile.\n"},
        {cmd("ratebench", {"-H", "two words"}), 1, "", "holds a blank"},
        {cmd("ratebench", {"--cpu"}), 1, "", "--cpu needs a number"},
        // Seconds above 0, with or without a fraction.
        {cmd("ratebench", {"--interval", "0"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval", "0.0"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval", "-0.5"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval", "half"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval", "0.5s"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval", "nan"}), 1, "", kIntervalRefused},
        {cmd("ratebench", {"--interval"}), 1, "", kIntervalRefused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1] + (c.argv.size() > 2 ? " " + c.argv[2] : ""));
        Process p(c.argv);
        EXPECT_EQ(p.wait(20000), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_THAT(p.err(), HasSubstr(c.err));
    }
}

TEST(Launchers, UnknownRequestGets998AndTheConnectionGoesOn) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    int s = connect_loopback(server.port());
    ASSERT_GE(s, 0);
    std::vector<uint32_t> answer = exchange(s, 4);
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(answer[1], 998u);
    answer = exchange(s, 2);
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(answer[0], 3u);
    close(s);
    server.process().signal(SIGINT);
    EXPECT_EQ(server.process().wait(10000), 0);
    EXPECT_THAT(server.process().err(), HasSubstr("unknown test number 4\n"));
}

// The host's account (ns) of the run time of process pid's thread of that
// name; -1 when there is none.
long long thread_run_ns(pid_t pid, const std::string &name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long ns = -1;
    while (struct dirent *e = readdir(dir)) {
        std::string task = tasks + "/" + e->d_name;
        FILE *f = fopen((task + "/comm").c_str(), "r");
        if (f == nullptr) continue;
        char comm[64] = "";
        bool named = fgets(comm, sizeof comm, f) != nullptr && name + "\n" == comm;
        fclose(f);
        if (!named) continue;
        f = fopen((task + "/schedstat").c_str(), "r");
        if (f != nullptr) {
            if (fscanf(f, "%lld", &ns) != 1) ns = -1;
            fclose(f);
        }
        break;
    }
    closedir(dir);
    return ns;
}

// A stop as the board starts, before the server has recorded its task,
// still stops it.
TEST(Launchers, ServerStoppedAsItsBoardStartsEnds) {
    Process server(cmd("ratebenchd", {"-p", std::to_string(free_port())}));
    bool started = false;
    for (long long until = now_ms() + 20000; !started && now_ms() < until; usleep(1000))
        started = thread_run_ns(server.pid(), "tIdle") >= 0;
    ASSERT_TRUE(started);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(20000), 0) << server.out() << server.err();
}

// A board's idle task takes the processor only to measure. The server's
// waits while the server is idle and through a run that asks for no CPU
// figure (as does the client's through that run), then calibrates and counts
// for the first run that asks for the server's figure, and waits again after
// it. Spinning, it would take most of every second; waiting, what a few
// wake-ups take, however busy the machine. Counting, it has at least the
// host's share for its lowest class on a processor that others keep full
// (a few thousandths: 19.5 ms over the run's four seconds was seen).
TEST(Launchers, ServersIdleTaskRunsOnlyForARunThatMeasures) {
    const long long waiting_ns = 20000000;
    const long long counting_ns = 1000000;
    for (const Build *build : {&kNative, &kPowerPC}) {
        SCOPED_TRACE(build->name);
        Server server({}, *build);
        ASSERT_TRUE(server.started()) << server.process().err();
        pid_t pid = server.process().pid();
        long long start = thread_run_ns(pid, "tIdle");
        ASSERT_GE(start, 0);
        usleep(1500000);
        long long idle = thread_run_ns(pid, "tIdle");
        EXPECT_LT(idle - start, waiting_ns) << "while the server was idle";

        std::vector<std::string> run = {"-H", "127.0.0.1", "-p", server.port_text(), "-t",
                                        "TCP_RR", "-l", "3"};
        Process plain(cmd("ratebench", run));
        // Nor does the client's own idle task run beside its test.
        long long client_idle = -1;
        for (long long until = now_ms() + 20000; client_idle < 0 && now_ms() < until;
             usleep(1000))
            client_idle = thread_run_ns(plain.pid(), "tIdle");
        ASSERT_GE(client_idle, 0);
        usleep(1500000);
        long long client_after = thread_run_ns(plain.pid(), "tIdle");
        EXPECT_LT(client_after - client_idle, waiting_ns) << "beside the client's test";
        ASSERT_EQ(plain.wait(60000), 0) << plain.err();
        long long after_plain = thread_run_ns(pid, "tIdle");
        EXPECT_LT(after_plain - idle, waiting_ns) << "through a run without CPU figures";

        run.push_back("-C");
        Process measured(cmd("ratebench", run));
        ASSERT_EQ(measured.wait(60000), 0) << measured.err();
        EXPECT_THAT(measured.out(), HasSubstr("S.dem")) << "the report with CPU figures";
        long long after_measured = thread_run_ns(pid, "tIdle");
        EXPECT_GT(after_measured - after_plain, counting_ns) << "it calibrated and counted";
        usleep(1500000);
        EXPECT_LT(thread_run_ns(pid, "tIdle") - after_measured, waiting_ns)
            << "after the run that measured";
    }
}

TEST(Launchers, SecondClientIsServedAfterTheFirstCloses) {
    Server server;
    ASSERT_TRUE(server.started()) << server.process().err();
    int first = connect_loopback(server.port());
    ASSERT_GE(first, 0);
    ASSERT_EQ(exchange(first, 2).size(), 64u);
    int second = connect_loopback(server.port());
    ASSERT_GE(second, 0);  // waits in the listen queue
    EXPECT_TRUE(exchange(second, 2, 1000).empty()) << "answered while the first is served";
    close(first);
    // The request went out above; its answer comes once the first is done.
    uint32_t words[64];
    struct pollfd p = {second, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(second, words, sizeof words, MSG_WAITALL), static_cast<ssize_t>(sizeof words));
    EXPECT_EQ(ntohl(words[0]), 3u);
    close(second);
}

// A request/response run whose server goes away in the middle ends without a
// report, and the launcher says so with its status. The client's progress
// lines show that the transactions run before the server is stopped.
TEST(Launchers, RunThatEndsWithoutItsReportFails) {
    // What the client says depends on how the host ends the connection.
    const char *reset = "send_tcp_rr: data recv error: Connection reset by peer";
    const char *closed = "send_tcp_rr: data connection closed by the server";
    for (int sig : {SIGKILL, SIGTERM}) {
        Server server;
        ASSERT_TRUE(server.started()) << server.process().err();
        Process client(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-d", "-d",
                                         "-d", "-d", "-t", "TCP_RR", "-l", "30"}));
        ASSERT_TRUE(client.wait_for_output("Transaction 100 completed\n", 20000)) << client.err();
        server.process().signal(sig);
        EXPECT_EQ(client.wait(20000), 1) << strsignal(sig);
        std::string said = client.out() + client.err();
        EXPECT_TRUE(said.find(reset) != std::string::npos || said.find(closed) != std::string::npos)
            << strsignal(sig) << "\n" << client.err();
        EXPECT_THAT(client.out(), testing::Not(HasSubstr("Trans.\nSend"))) << "no report";
    }
}

// The local addresses of process pid's listening TCP sockets, as
// /proc/net/tcp shows them (network byte order), sockets of other
// programs left out.
std::vector<uint32_t> listening_addresses(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> own;
    if (DIR *dir = opendir(fds.c_str())) {
        while (struct dirent *e = readdir(dir)) {
            char target[64];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) own.push_back(std::string(target, static_cast<size_t>(n)));
        }
        closedir(dir);
    }
    std::vector<uint32_t> addresses;
    FILE *f = fopen("/proc/net/tcp", "r");
    if (f == nullptr) return addresses;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned address = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*d: %x:%*x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &address,
                   &state, &inode) != 3 ||
            state != kTcpListen)
            continue;
        std::string name = "socket:[" + std::to_string(inode) + "]";
        for (const std::string &o : own)
            if (o == name) addresses.push_back(address);
    }
    fclose(f);
    return addresses;
}

// ratebenchd --bind ADDR, of either build: its control listener takes that
// address, a client to another address of the host is refused, and clients
// to it are served (TCP and UDP tests; that the data sockets take the
// address too is seen from inside, in test_server). Without it the server
// listens on every address. An address that is none of the host's is
// refused, naming the option.
TEST(Launchers, BindAddressIsTheOneTheServerListensOn) {
    for (const char *bad : {"127.0.0.300", "localhost", "192.0.2.1"}) {
        SCOPED_TRACE(bad);
        Process refused(cmd("ratebenchd", {"--bind", bad, "-p", "0"}));
        EXPECT_EQ(refused.wait(20000), 1);
        EXPECT_EQ(refused.err(), "ratebenchd: --bind needs a local IPv4 address, such as 127.0.0.1\n");
    }
    std::vector<const Build *> builds = {&kNative};
    if (!std::string(RATEBENCH_PPC_BIN_DIR).empty()) builds.push_back(&kPowerPC);
    const struct {
        std::vector<std::string> options;
        const char *address;  // of the control listener
        bool serves_127_0_0_1;
    } cases[] = {{{"--bind", "127.0.0.2"}, "127.0.0.2", false}, {{}, "0.0.0.0", true}};
    for (const Build *build : builds) {
        for (const auto &c : cases) {
            SCOPED_TRACE(build->name + " " + c.address);
            Server server(c.options, *build);
            ASSERT_TRUE(server.started()) << server.process().err();
            struct in_addr expected;
            inet_pton(AF_INET, c.address, &expected);
            EXPECT_EQ(listening_addresses(server.process().pid()),
                      std::vector<uint32_t>{expected.s_addr});

            Process elsewhere(cmd("ratebench", {"-H", "127.0.0.1", "-p", server.port_text(), "-t",
                                                "TCP_RR", "-l", "-10"}));
            EXPECT_EQ(elsewhere.wait(20000), c.serves_127_0_0_1 ? 0 : 1);
            if (!c.serves_127_0_0_1) {
                EXPECT_THAT(elsewhere.err(), HasSubstr("establish_control: control socket connect "
                                                       "failed: Connection refused\n"));
            }
            for (const char *test : {"TCP_RR", "UDP_RR"}) {
                SCOPED_TRACE(test);
                Process client(cmd("ratebench", {"-H", "127.0.0.2", "-p", server.port_text(),
                                                 "-t", test, "-l", "-1000"}));
                EXPECT_EQ(client.wait(30000), 0) << client.out() << client.err();
                EXPECT_THAT(client.out(), HasSubstr("REQUEST/RESPONSE TEST to 127.0.0.2\n"));
            }
        }
    }
}

}  // namespace
