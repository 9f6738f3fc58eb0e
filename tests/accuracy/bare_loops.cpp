// bare_loops - the plainest loops of the four request/response kinds over
// an address the caller gives (the link rig's veth path), the yardstick
// for ratebench's TCP_RR, UDP_RR, TCP_CRR and TCP_CC on the same path.
//
//   bare_loops server KIND ADDRESS PORT LIFETIME [idle]
//       tcp_rr: accept one connection, echo each 1-byte request;
//       udp_rr: echo each 1-byte datagram to its sender;
//       tcp_crr: accept, receive the 1-byte request, send the response, close;
//       tcp_cc: accept, close.
//       Ends after LIFETIME seconds at the latest.
//   bare_loops client KIND ADDRESS PORT SECONDS [idle]
//       the other half for SECONDS; prints the transactions per second.
//       tcp_crr and tcp_cc bind each connection to the next local port of
//       [5000, 65535) from a random one (the server's port skipped, a port
//       that bind or connect refuses passed over), as ratebench does. Ends
//       after SECONDS + 30 seconds at the latest.
//
// With "idle" a thread of the lowest class (SCHED_IDLE) spins beside the
// loop on the process's processors for its whole life, as a board's idle
// task does beside a ratebench test: the loop then pays the same for every
// wake-up as ratebench's does, which makes the two like for like.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

static const int kPortMin = 5000, kPortMax = 65535;

static void fail(const char *what) {
    perror(what);
    exit(1);
}

static double now_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

static struct sockaddr_in address_of(const char *text, int port) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &addr.sin_addr) != 1) {
        fprintf(stderr, "bare_loops: not an IPv4 address: %s\n", text);
        exit(2);
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

static std::atomic<bool> spinning{true};
static volatile unsigned long spins;

static void spin_at_lowest_class() {
    struct sched_param none = {};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) {
        fprintf(stderr, "bare_loops: SCHED_IDLE refused\n");
        exit(1);
    }
    while (spinning.load(std::memory_order_relaxed)) spins = spins + 1;
}

static int tcp_listener(const struct sockaddr_in &addr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) fail("socket");
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) fail("bind");
    if (listen(s, 128) != 0) fail("listen");
    return s;
}

static void serve(const std::string &kind, const struct sockaddr_in &addr) {
    char byte = 0;
    if (kind == "udp_rr") {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) fail("socket");
        if (bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0)
            fail("bind");
        for (;;) {
            struct sockaddr_in peer;
            socklen_t len = sizeof peer;
            if (recvfrom(s, &byte, 1, 0, reinterpret_cast<struct sockaddr *>(&peer), &len) < 0)
                fail("recvfrom");
            sendto(s, &byte, 1, 0, reinterpret_cast<struct sockaddr *>(&peer), len);
        }
    }
    int s_listen = tcp_listener(addr);
    for (;;) {
        int s = accept(s_listen, nullptr, nullptr);
        if (s < 0) fail("accept");
        if (kind == "tcp_rr") {
            while (recv(s, &byte, 1, 0) == 1 && send(s, &byte, 1, 0) == 1) {
            }
        } else if (kind == "tcp_crr" && recv(s, &byte, 1, 0) == 1) {
            send(s, &byte, 1, 0);
        }
        close(s);
    }
}

static long run_rr(const std::string &kind, const struct sockaddr_in &server, double end) {
    int s = socket(AF_INET, kind == "udp_rr" ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s < 0) fail("socket");
    if (connect(s, reinterpret_cast<const struct sockaddr *>(&server), sizeof server) != 0)
        fail("connect");
    // A datagram lost on the way is sent again after a second, so that a
    // lost one cannot end the loop; the veth path loses none.
    struct timeval second = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    char byte = 1;
    long transactions = 0;
    while (now_sec() < end) {
        if (send(s, &byte, 1, 0) != 1) fail("send");
        ssize_t n = recv(s, &byte, 1, 0);
        if (n == 1) {
            transactions++;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fail("recv");
        }
    }
    close(s);
    return transactions;
}

static long run_connections(bool crr, const struct sockaddr_in &server, int port, double end) {
    struct sockaddr_in local = server;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    srand(static_cast<unsigned>(getpid()));
    int myport = kPortMin + rand() % (kPortMax - kPortMin) - 1;
    long connections = 0;
    char byte = 1;
    while (now_sec() < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) fail("socket");
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
        for (int tried = 0;; tried++) {
            if (tried == kPortMax - kPortMin) fail("bind");
            if (++myport >= kPortMax) myport = kPortMin;
            if (myport == port) myport++;
            local.sin_port = htons(static_cast<uint16_t>(myport));
            if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) break;
        }
        if (connect(s, reinterpret_cast<const struct sockaddr *>(&server), sizeof server) != 0) {
            if (errno != EADDRNOTAVAIL && errno != EADDRINUSE) fail("connect");
            close(s);
            continue;
        }
        if (crr && send(s, &byte, 1, 0) != 1) fail("send");
        ssize_t n;
        while ((n = recv(s, &byte, 1, 0)) > 0) {
        }
        if (n < 0) fail("recv");
        close(s);
        connections++;
    }
    return connections;
}

int main(int argc, char **argv) {
    bool idle = argc == 7 && strcmp(argv[6], "idle") == 0;
    std::string role = argc >= 6 ? argv[1] : "", kind = argc >= 6 ? argv[2] : "";
    bool known = kind == "tcp_rr" || kind == "udp_rr" || kind == "tcp_crr" || kind == "tcp_cc";
    if ((argc != 6 && !idle) || (role != "server" && role != "client") || !known) {
        fprintf(stderr, "usage: bare_loops server tcp_rr|udp_rr|tcp_crr|tcp_cc ADDRESS PORT LIFETIME [idle]\n"
                        "       bare_loops client tcp_rr|udp_rr|tcp_crr|tcp_cc ADDRESS PORT SECONDS [idle]\n");
        return 2;
    }
    int port = atoi(argv[4]), seconds = atoi(argv[5]);
    if (port <= 0 || port > 65535 || seconds <= 0 || seconds > 3600) {
        fprintf(stderr, "bare_loops: PORT 1 to 65535, SECONDS 1 to 3600\n");
        return 2;
    }
    struct sockaddr_in addr = address_of(argv[3], port);
    std::thread spinner;
    if (idle) spinner = std::thread(spin_at_lowest_class);
    if (role == "server") {
        alarm(static_cast<unsigned>(seconds));  // the default action ends the process
        serve(kind, addr);
    }
    alarm(static_cast<unsigned>(seconds) + 30);  // a wait that never ends ends the process
    double start = now_sec(), end = start + seconds;
    long count = kind == "tcp_rr" || kind == "udp_rr"
                     ? run_rr(kind, addr, end)
                     : run_connections(kind == "tcp_crr", addr, port, end);
    double elapsed = now_sec() - start;
    printf("%.2f\n", static_cast<double>(count) / elapsed);
    if (idle) {
        spinning = false;
        spinner.join();
    }
    return 0;
}
