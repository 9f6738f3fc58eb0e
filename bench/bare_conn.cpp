// bare_conn - the plainest loop of one connection per transaction on
// loopback, the yardstick for ratebench's TCP_CRR and TCP_CC.
//
//   bare_conn server PORT crr|cc LIFETIME
//       listens on 127.0.0.1:PORT; crr: accept, receive the 1-byte request,
//       send the 1-byte response, close; cc: accept, close. Ends after
//       LIFETIME seconds at the latest.
//   bare_conn client PORT crr|cc SECONDS
//       for SECONDS: socket, SO_REUSEADDR, bind to the next local port of
//       [5000, 65535) (from a random one, the server's port skipped, a port
//       that bind or connect refuses passed over), connect, crr: send the
//       request and receive until the server closes, cc: receive until the
//       server closes; close. Prints the connections per second. Ends
//       after SECONDS + 30 seconds at the latest.
//   bare_conn client PORT crr|cc SECONDS sizes
//       the same, and each socket's buffer sizes are read back after its
//       creation and, from the second socket on, first set to those the
//       first socket read: the calls ratebench's client makes on every
//       data socket.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

static void serve(int port, bool crr, int lifetime) {
    alarm(static_cast<unsigned>(lifetime));  // the default action ends the process
    int s_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = loopback(port);
    if (bind(s_listen, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) fail("bind");
    if (listen(s_listen, 5) != 0) fail("listen");
    char byte = 0;
    for (;;) {
        int s = accept(s_listen, nullptr, nullptr);
        if (s < 0) fail("accept");
        if (crr && recv(s, &byte, 1, 0) == 1) send(s, &byte, 1, 0);
        close(s);
    }
}

static void run_client(int port, bool crr, int seconds, bool sizes) {
    alarm(static_cast<unsigned>(seconds) + 30);  // a wait that never ends ends the process
    struct sockaddr_in server = loopback(port);
    struct sockaddr_in local = loopback(0);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    srand(static_cast<unsigned>(getpid()));
    int myport = kPortMin + rand() % (kPortMax - kPortMin) - 1;
    int sndbuf = 0, rcvbuf = 0;  // as the first socket read them
    long connections = 0;
    char byte = 1;
    double start = now_sec(), end = start + seconds, now = start;
    while (now < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) fail("socket");
        if (sizes) {
            if (sndbuf > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
                fail("SO_SNDBUF");
            if (rcvbuf > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
                fail("SO_RCVBUF");
            int snd, rcv;
            socklen_t len = sizeof snd;
            getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len);
            len = sizeof rcv;
            getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
            if (sndbuf == 0) sndbuf = snd;
            if (rcvbuf == 0) rcvbuf = rcv;
        }
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
        for (int tried = 0;; tried++) {
            if (tried == kPortMax - kPortMin) fail("bind");
            if (++myport >= kPortMax) myport = kPortMin;
            if (myport == port) myport++;
            local.sin_port = htons(static_cast<uint16_t>(myport));
            if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) break;
        }
        if (connect(s, reinterpret_cast<struct sockaddr *>(&server), sizeof server) != 0) {
            if (errno != EADDRNOTAVAIL && errno != EADDRINUSE) fail("connect");
            close(s);
            now = now_sec();
            continue;
        }
        if (crr && send(s, &byte, 1, 0) != 1) fail("send");
        ssize_t n;
        while ((n = recv(s, &byte, 1, 0)) > 0) {
        }
        if (n < 0) fail("recv");
        close(s);
        connections++;
        now = now_sec();
    }
    printf("%.2f\n", static_cast<double>(connections) / (now - start));
}

int main(int argc, char **argv) {
    bool server = argc == 5 && strcmp(argv[1], "server") == 0;
    bool client = (argc == 5 || (argc == 6 && strcmp(argv[5], "sizes") == 0)) &&
                  strcmp(argv[1], "client") == 0;
    if ((!server && !client) || (strcmp(argv[3], "crr") != 0 && strcmp(argv[3], "cc") != 0)) {
        fprintf(stderr, "usage: bare_conn server PORT crr|cc LIFETIME\n"
                        "       bare_conn client PORT crr|cc SECONDS [sizes]\n");
        return 2;
    }
    int port = atoi(argv[2]), seconds = atoi(argv[4]);
    bool crr = strcmp(argv[3], "crr") == 0;
    if (server) serve(port, crr, seconds);
    run_client(port, crr, seconds, argc == 6);
    return 0;
}
