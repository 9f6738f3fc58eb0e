// bare_loops - the plainest loops that make ratebench's system calls, one
// kind per test, the yardstick for ratebench's figures on the same path
// (loopback for bench/compare.sh, the link rig's veth pair for
// tests/accuracy/linkrig.py).
//
//   bare_loops server KIND ADDRESS PORT LIFETIME [-m SIZE] [-r REQ,RSP] [idle]
//   bare_loops client KIND ADDRESS PORT SECONDS [-m SIZE] [-r REQ,RSP] [idle]
//
// The client runs for SECONDS (the end is an alarm that sets a flag, so the
// loops read no clock) and prints its figure on one line. The server ends
// after LIFETIME seconds at the latest, the client SECONDS + 30 seconds
// after its start.
//
//   tcp_stream  the client connects and sends SIZE-byte messages (-m, 65536
//               unless given) from a ring of SO_SNDBUF / SIZE + 1 buffers (at
//               least 2), one send each; then it shuts its side down and
//               waits for the server's count of the bytes it received. The
//               server receives SO_RCVBUF bytes a call into a ring of 2
//               buffers until the client's end. Prints the bytes the server
//               received over the client's elapsed time, in 10^6 bits/s.
//   udp_stream  the client sends SIZE-byte datagrams (-m, 1472 unless given)
//               on a connected socket from a ring of 32 buffers as fast as
//               it can; the server makes one blocking receive per datagram.
//               A TCP connection to the same port, made first, carries the
//               client's end and the server's count back. Prints the rate
//               sent and the rate that arrived, both over the client's
//               elapsed time, in 10^6 bits/s.
//   tcp_rr      one connection; the client sends a REQ-byte request (-r,
//               1,1 unless given) and receives until the RSP-byte response
//               is whole, the server the reverse.
//   udp_rr      the same over UDP: one datagram each way, the server
//               answering the sender of each request.
//   tcp_crr     a connection per transaction: the client takes a socket,
//               reads its buffer sizes (SO_SNDBUF, SO_RCVBUF), sets
//               SO_REUSEADDR, binds to the next local port of [5000, 65535)
//               from a random one (the server's port skipped, a port that
//               bind or connect refuses passed over), connects, sends the
//               request, receives until the server closes, and closes. The
//               server accepts, receives the request, sends the response and
//               closes.
//   tcp_cc      the same connections with nothing sent; the server accepts,
//               shuts the connection down and closes it.
// These are ratebench's calls per message, transaction or connection; the
// request/response kinds print transactions (connections) per second.
//
// With "idle" a thread of the lowest class (SCHED_IDLE) spins beside the
// loop on the process's processors for its whole life, as a board's idle
// task does beside a ratebench test that measures the CPU.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kPortMin = 5000, kPortMax = 65535;
const int kUdpSendWidth = 32;  // ratebench's UDP_STREAM send ring
const int kListenBacklog = 5;  // ratebench's data listener

struct Options {
    std::string kind;
    struct sockaddr_in addr;
    int port = 0;
    int seconds = 0;
    int size = 0;
    int req = 1, rsp = 1;
    bool idle = false;
};

void fail(const char *what) {
    perror(what);
    exit(1);
}

double now_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- the end of a run ------------------------------------------------------------
volatile sig_atomic_t times_up = 0;

void on_alarm(int) { times_up = 1; }

// The loop's end: SIGALRM after seconds sets times_up and interrupts a
// blocked call (no SA_RESTART).
void start_run_timer(int seconds) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) != 0) fail("sigaction");
    alarm(static_cast<unsigned>(seconds));
}

// After the loop: a wait that never ends ends the process.
void bound_the_rest(int seconds) {
    signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(seconds));
}

// ---- the spinning neighbour ----------------------------------------------------
std::atomic<bool> spinning{true};
volatile unsigned long spins;

void spin_at_lowest_class() {
    struct sched_param none = {};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) {
        fprintf(stderr, "bare_loops: SCHED_IDLE refused\n");
        exit(1);
    }
    while (spinning.load(std::memory_order_relaxed)) spins = spins + 1;
}

// Started with SIGALRM blocked, so that the alarm reaches the loop's thread.
std::thread start_spinner() {
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);
    std::thread spinner(spin_at_lowest_class);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return spinner;
}

// ---- sockets and buffers ---------------------------------------------------------
int socket_size(int s, int option) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(s, SOL_SOCKET, option, &size, &len) != 0) fail("getsockopt");
    return size;
}

int tcp_listener(const struct sockaddr_in &addr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) fail("socket");
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) fail("bind");
    if (listen(s, kListenBacklog) != 0) fail("listen");
    return s;
}

int udp_bound(const struct sockaddr_in &addr) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) fail("socket");
    if (bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) fail("bind");
    return s;
}

int connected(int type, const struct sockaddr_in &server) {
    int s = socket(AF_INET, type, 0);
    if (s < 0) fail("socket");
    if (connect(s, reinterpret_cast<const struct sockaddr *>(&server), sizeof server) != 0)
        fail("connect");
    return s;
}

// width buffers of size bytes, each an allocation of its own, as a ring
// walks them.
std::vector<char *> ring(int width, int size) {
    std::vector<char *> buffers(static_cast<size_t>(width));
    for (char *&buffer : buffers) {
        buffer = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
        if (buffer == nullptr) fail("calloc");
    }
    return buffers;
}

void free_ring(std::vector<char *> &buffers) {
    for (char *buffer : buffers) free(buffer);
    buffers.clear();
}

bool recv_all(int s, void *data, size_t len) {
    char *p = static_cast<char *>(data);
    while (len > 0) {
        ssize_t n = recv(s, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

double megabits_per_sec(double bytes, double seconds) {
    return seconds > 0.0 ? bytes * 8.0 / 1e6 / seconds : 0.0;
}

// ---- the servers -----------------------------------------------------------------
void serve_tcp_stream(const Options &o) {
    int s_listen = tcp_listener(o.addr);
    int size = socket_size(s_listen, SO_RCVBUF);
    std::vector<char *> buffers = ring(2, size);
    for (;;) {
        int s = accept(s_listen, nullptr, nullptr);
        if (s < 0) fail("accept");
        uint64_t received = 0;
        size_t at = 0;
        ssize_t n;
        while ((n = recv(s, buffers[at], static_cast<size_t>(size), 0)) > 0) {
            received += static_cast<uint64_t>(n);
            if (++at == buffers.size()) at = 0;
        }
        // A client that has gone takes no count: nothing to do about it.
        if (n == 0) send(s, &received, sizeof received, 0);
        close(s);
    }
}

// The client's end comes on the connection s_control as one byte, which is
// looked for when the datagrams pause; then the count goes back on it.
void serve_udp_stream(const Options &o) {
    int s_listen = tcp_listener(o.addr);
    int s_data = udp_bound(o.addr);
    struct timeval pause = {0, 200000};
    setsockopt(s_data, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    std::vector<char *> buffers = ring(1, o.size);
    for (;;) {
        int s_control = accept(s_listen, nullptr, nullptr);
        if (s_control < 0) fail("accept");
        uint64_t datagrams = 0;
        for (;;) {
            ssize_t n = recv(s_data, buffers[0], static_cast<size_t>(o.size), 0);
            if (n == o.size) {
                datagrams++;
                continue;
            }
            if (n >= 0) continue;  // another size: not the client's
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("recv");
            char end;
            ssize_t got = recv(s_control, &end, 1, MSG_DONTWAIT);
            if (got == 1 || got == 0) break;
        }
        send(s_control, &datagrams, sizeof datagrams, 0);
        close(s_control);
    }
}

void serve_tcp_rr(const Options &o) {
    int s_listen = tcp_listener(o.addr);
    std::vector<char *> request = ring(1, o.req), response = ring(1, o.rsp);
    for (;;) {
        int s = accept(s_listen, nullptr, nullptr);
        if (s < 0) fail("accept");
        while (recv_all(s, request[0], static_cast<size_t>(o.req)) &&
               send(s, response[0], static_cast<size_t>(o.rsp), 0) == o.rsp) {
        }
        close(s);
    }
}

void serve_udp_rr(const Options &o) {
    int s = udp_bound(o.addr);
    std::vector<char *> request = ring(1, o.req), response = ring(1, o.rsp);
    for (;;) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(s, request[0], static_cast<size_t>(o.req), 0,
                             reinterpret_cast<struct sockaddr *>(&peer), &len);
        if (n < 0) fail("recvfrom");
        if (n != o.req) continue;
        sendto(s, response[0], static_cast<size_t>(o.rsp), 0,
               reinterpret_cast<struct sockaddr *>(&peer), len);
    }
}

void serve_connections(const Options &o) {
    bool crr = o.kind == "tcp_crr";
    int s_listen = tcp_listener(o.addr);
    std::vector<char *> request = ring(1, o.req), response = ring(1, o.rsp);
    for (;;) {
        int s = accept(s_listen, nullptr, nullptr);
        if (s < 0) fail("accept");
        if (!crr)
            shutdown(s, SHUT_RDWR);
        else if (recv_all(s, request[0], static_cast<size_t>(o.req)))
            send(s, response[0], static_cast<size_t>(o.rsp), 0);
        close(s);
    }
}

// ---- the clients -----------------------------------------------------------------
void run_tcp_stream(const Options &o) {
    int s = connected(SOCK_STREAM, o.addr);
    int width = socket_size(s, SO_SNDBUF) / o.size + 1;
    if (width == 1) width = 2;
    std::vector<char *> buffers = ring(width, o.size);
    size_t at = 0;
    start_run_timer(o.seconds);
    double start = now_sec();
    while (!times_up) {
        ssize_t n = send(s, buffers[at], static_cast<size_t>(o.size), 0);
        if (n < 0) {
            if (errno == EINTR) break;
            fail("send");
        }
        if (++at == buffers.size()) at = 0;
    }
    bound_the_rest(30);
    if (shutdown(s, SHUT_WR) != 0) fail("shutdown");
    uint64_t received = 0;
    if (!recv_all(s, &received, sizeof received)) fail("the server's count");
    double elapsed = now_sec() - start;
    close(s);
    free_ring(buffers);
    printf("%.2f\n", megabits_per_sec(static_cast<double>(received), elapsed));
}

void run_udp_stream(const Options &o) {
    int s_control = connected(SOCK_STREAM, o.addr);
    int s = connected(SOCK_DGRAM, o.addr);
    std::vector<char *> buffers = ring(kUdpSendWidth, o.size);
    size_t at = 0;
    uint64_t sent = 0;
    start_run_timer(o.seconds);
    double start = now_sec();
    while (!times_up) {
        ssize_t n = send(s, buffers[at], static_cast<size_t>(o.size), 0);
        if (n == o.size) {
            sent++;
            if (++at == buffers.size()) at = 0;
        } else if (n >= 0 || errno == EINTR || errno == ECONNREFUSED) {
            break;  // the end, or the server's socket has gone
        } else if (errno != ENOBUFS) {
            fail("send");
        }
    }
    double elapsed = now_sec() - start;
    bound_the_rest(30);
    char end = 0;
    if (send(s_control, &end, 1, 0) != 1) fail("send");
    uint64_t arrived = 0;
    if (!recv_all(s_control, &arrived, sizeof arrived)) fail("the server's count");
    close(s);
    close(s_control);
    free_ring(buffers);
    double bytes = static_cast<double>(o.size);
    printf("%.2f %.2f\n", megabits_per_sec(bytes * static_cast<double>(sent), elapsed),
           megabits_per_sec(bytes * static_cast<double>(arrived), elapsed));
}

void run_rr(const Options &o) {
    int s = connected(o.kind == "udp_rr" ? SOCK_DGRAM : SOCK_STREAM, o.addr);
    // A datagram lost on the way is sent again after a second, so that a
    // lost one cannot end the loop; loopback and the veth path lose none.
    struct timeval second = {1, 0};
    if (o.kind == "udp_rr") setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    std::vector<char *> request = ring(1, o.req), response = ring(1, o.rsp);
    bool tcp = o.kind == "tcp_rr";
    long transactions = 0;
    start_run_timer(o.seconds);
    double start = now_sec();
    while (!times_up) {
        if (send(s, request[0], static_cast<size_t>(o.req), 0) != o.req) {
            if (errno == EINTR) break;
            fail("send");
        }
        ssize_t left = o.rsp, n = 0;
        char *at = response[0];
        while (left > 0 && (n = recv(s, at, static_cast<size_t>(left), 0)) > 0) {
            left -= n;
            at += n;
            if (!tcp && n != o.rsp) break;
        }
        if (left == 0) {
            transactions++;
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            fail("recv");
        }
    }
    double elapsed = now_sec() - start;
    close(s);
    printf("%.2f\n", elapsed > 0.0 ? static_cast<double>(transactions) / elapsed : 0.0);
}

void run_connections(const Options &o) {
    bool crr = o.kind == "tcp_crr";
    struct sockaddr_in local = o.addr;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    srand(static_cast<unsigned>(getpid()));
    int myport = kPortMin + rand() % (kPortMax - kPortMin) - 1;
    std::vector<char *> request = ring(1, o.req), response = ring(1, o.rsp);
    long connections = 0;
    start_run_timer(o.seconds);
    double start = now_sec();
    while (!times_up) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) fail("socket");
        socket_size(s, SO_SNDBUF);
        socket_size(s, SO_RCVBUF);
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
        bool bound = false;
        for (int tried = 0; tried < kPortMax - kPortMin && !times_up; tried++) {
            if (++myport >= kPortMax) myport = kPortMin;
            if (myport == o.port) myport++;
            local.sin_port = htons(static_cast<uint16_t>(myport));
            if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) {
                bound = true;
                break;
            }
        }
        if (!bound) {
            close(s);
            if (times_up) break;
            fail("bind");
        }
        if (connect(s, reinterpret_cast<const struct sockaddr *>(&o.addr), sizeof o.addr) != 0) {
            int error = errno;
            close(s);
            if (error == EINTR) break;
            if (error != EADDRNOTAVAIL && error != EADDRINUSE) fail("connect");
            continue;
        }
        if (crr && send(s, request[0], static_cast<size_t>(o.req), 0) != o.req) {
            close(s);
            if (errno == EINTR) break;
            fail("send");
        }
        ssize_t n;
        while ((n = recv(s, response[0], static_cast<size_t>(o.rsp), 0)) > 0) {
        }
        close(s);
        if (n < 0) {
            if (errno == EINTR) break;
            fail("recv");
        }
        connections++;
    }
    double elapsed = now_sec() - start;
    printf("%.2f\n", elapsed > 0.0 ? static_cast<double>(connections) / elapsed : 0.0);
}

// ---- the command line ------------------------------------------------------------
[[noreturn]] void usage(const char *why) {
    if (why != nullptr) fprintf(stderr, "bare_loops: %s\n", why);
    fprintf(stderr,
            "usage: bare_loops server KIND ADDRESS PORT LIFETIME [-m SIZE] [-r REQ,RSP] [idle]\n"
            "       bare_loops client KIND ADDRESS PORT SECONDS [-m SIZE] [-r REQ,RSP] [idle]\n"
            "KIND: tcp_stream udp_stream tcp_rr udp_rr tcp_crr tcp_cc\n");
    exit(2);
}

// A whole number from lowest to highest, or the usage.
int number(const char *text, int lowest, int highest, const char *what) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest) {
        std::string why = std::string(what) + " must be a whole number from " +
                          std::to_string(lowest) + " to " + std::to_string(highest);
        usage(why.c_str());
    }
    return static_cast<int>(value);
}

Options parse(int argc, char **argv) {
    if (argc < 6) usage(nullptr);
    Options o;
    o.kind = argv[2];
    const char *kinds[] = {"tcp_stream", "udp_stream", "tcp_rr", "udp_rr", "tcp_crr", "tcp_cc"};
    bool known = false;
    for (const char *kind : kinds) known = known || o.kind == kind;
    if (!known) usage("unknown KIND");
    o.port = number(argv[4], 1, 65535, "PORT");
    o.seconds = number(argv[5], 1, 3600, "SECONDS (LIFETIME)");
    o.addr = {};
    o.addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[3], &o.addr.sin_addr) != 1) usage("ADDRESS is no IPv4 address");
    o.addr.sin_port = htons(static_cast<uint16_t>(o.port));
    o.size = o.kind == "udp_stream" ? 1472 : 65536;
    const int most = 1 << 20;
    for (int i = 6; i < argc; i++) {
        std::string word = argv[i];
        if (word == "idle") {
            o.idle = true;
        } else if (word == "-m" && i + 1 < argc) {
            o.size = number(argv[++i], 1, o.kind == "udp_stream" ? 65507 : most, "SIZE");
        } else if (word == "-r" && i + 1 < argc) {
            std::string pair = argv[++i];
            size_t comma = pair.find(',');
            if (comma == std::string::npos) usage("-r takes REQ,RSP");
            o.req = number(pair.substr(0, comma).c_str(), 1, most, "REQ");
            o.rsp = number(pair.substr(comma + 1).c_str(), 1, most, "RSP");
            if (o.kind == "udp_rr" && (o.req > 65507 || o.rsp > 65507))
                usage("a UDP request or response is at most 65507 bytes");
        } else {
            usage(("unknown argument " + word).c_str());
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    std::string role = argc > 1 ? argv[1] : "";
    if (role != "server" && role != "client") usage(nullptr);
    Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::thread spinner;
    if (o.idle) spinner = start_spinner();
    if (role == "server") {
        alarm(static_cast<unsigned>(o.seconds));  // the default action ends the process
        if (o.kind == "tcp_stream") serve_tcp_stream(o);
        if (o.kind == "udp_stream") serve_udp_stream(o);
        if (o.kind == "tcp_rr") serve_tcp_rr(o);
        if (o.kind == "udp_rr") serve_udp_rr(o);
        serve_connections(o);
    }
    alarm(static_cast<unsigned>(o.seconds) + 30);  // until the run's own timer
    if (o.kind == "tcp_stream") run_tcp_stream(o);
    if (o.kind == "udp_stream") run_udp_stream(o);
    if (o.kind == "tcp_rr" || o.kind == "udp_rr") run_rr(o);
    if (o.kind == "tcp_crr" || o.kind == "tcp_cc") run_connections(o);
    if (o.idle) {
        spinning = false;
        spinner.join();
    }
    return 0;
}
