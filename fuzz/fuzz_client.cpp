// fuzz_client.cpp - the client's handling of what a server answers: a
// client run (ratebench in a board task) against a scripted server peer that
// gives the input as its answers. The input's first byte chooses the test
// (and the zero-copy form of a stream test), the second the report's options
// (verbosity, CPU figures, a confidence loop of three runs, no headers); the
// rest is the peer's messages, 256 bytes each, given in turn: for every test
// request of the client its set-up answer and then its results. The
// connectivity check is answered as a server does; a shorter last piece goes
// out as it is, and once the input is used up the peer closes.
//
// The set-up answer's data port is the peer's own (every other word is the
// input's), so the client's data side stays with the peer: a run of length
// 0 moves no data, a TCP stream's connection is accepted and closed, which
// ends it. A client that ends its task on a bad answer is expected; a crash,
// a sanitizer's report or a hang is not, nor sockets or zero-copy buffers
// that a reported run leaves.
#include <errno.h>
#include <netinet/tcp.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "harness.h"
#include "netlib.h"
#include "ratebench.h"

namespace {

const std::vector<fuzz::client_case> cases = fuzz::client_cases();

int control_listener, control_port;
int data_listener, data_port;
int datagram_socket, datagram_port;
// Taken at the first input: libFuzzer opens its own after the initialisation.
int sockets_before = -1;

struct client_run {
    std::string line;
    int zero_copy;
    int result;  // what ratebench gave, -1 when it ended its task
};

int client_entry(_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    client_run *run = reinterpret_cast<client_run *>(arg);
    run->result = ratebench(&run->line[0], run->zero_copy, 0);
    return 0;
}

std::string client_line(const client_test &test, uint8_t options) {
    static const char *const verbosity[] = {"0", "1", "2", "1"};
    std::string line = "-H 127.0.0.1 -p " + std::to_string(control_port) + " -t " + test.name +
                       " -l 0 -v " + verbosity[options & 3];
    if (options & 4) line += " -c";
    if (options & 8) line += " -C";
    if (options & 16) line += " -i 3,3";
    if (options & 32) line += " -P 0";
    // Small sends: a UDP stream client's own ring is otherwise 32 buffers of
    // its socket's size, which it fills before its request (and which a
    // run that ends its task never frees).
    line += " -- -m 64";
    return line;
}

// Connections and datagrams that a run left with the peer's data sockets.
void drain_data_side() {
    for (;;) {
        struct pollfd p = {data_listener, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        int s = accept(data_listener, nullptr, nullptr);
        if (s < 0) break;
        close(s);
    }
    char datagram[65536];
    while (recv(datagram_socket, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) {
    }
}

// Plays the server's side of the control connection with the input's
// messages until the client ends it, the client's task ends (a task that
// ends on a fatal error leaves its connection open) or the input is used up.
void play_server(int tid, int conn, const client_test &test, const uint8_t *data, size_t size) {
    uint8_t request[CONTROL_MESSAGE_BYTES];
    long long give_up = fuzz::now_ms() + fuzz::kWaitMs;
    for (;;) {
        if (fuzz::now_ms() > give_up) fuzz::fail("hang: the client neither asks nor ends");
        struct pollfd p[2] = {{conn, POLLIN, 0}, {data_listener, POLLIN, 0}};
        if (poll(p, 2, 1) <= 0) {
            if (taskIdVerify(tid) != OK) return;
            continue;
        }
        if (p[1].revents & POLLIN) {
            // A TCP stream client waits for the server to close its side.
            int s = accept(data_listener, nullptr, nullptr);
            if (s >= 0) close(s);
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fuzz::read_message(conn, request, sizeof request) < sizeof request) return;
        uint32_t type = fuzz::word_at(request, 0);
        if (type == REQ_DEBUG_ON || type == REQ_DEBUG_OFF) {
            uint8_t answer[CONTROL_MESSAGE_BYTES] = {};
            fuzz::set_word(answer, 0, RSP_DEBUG_OK);
            if (!fuzz::send_all(conn, answer, sizeof answer)) return;
            continue;
        }
        // The set-up answer, then the results.
        for (int part = 0; part < 2; part++) {
            if (size == 0) return;
            uint8_t message[CONTROL_MESSAGE_BYTES] = {};
            size_t length = size < sizeof message ? size : sizeof message;
            memcpy(message, data, length);
            data += length;
            size -= length;
            if (part == 0 && length == sizeof message)
                fuzz::set_word(message, fuzz::kRecordStart + test.data_port_word,
                               static_cast<uint32_t>(test.data_socket_type == SOCK_DGRAM
                                                         ? datagram_port
                                                         : data_port));
            if (!fuzz::send_all(conn, message, length) || length < sizeof message) return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::start_board();
    control_listener = fuzz::loopback_socket(SOCK_STREAM, &control_port);
    data_listener = fuzz::loopback_socket(SOCK_STREAM, &data_port);
    datagram_socket = fuzz::loopback_socket(SOCK_DGRAM, &datagram_port);
    if (listen(control_listener, 4) != 0 || listen(data_listener, 16) != 0)
        fuzz::fail("cannot listen on loopback");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return -1;
    fuzz::InputSpan span;
    if (sockets_before < 0) sockets_before = fuzz::open_sockets();
    const fuzz::client_case &c = cases[data[0] % cases.size()];
    const client_test &test = *c.test;
    client_run run = {client_line(test, data[1]), c.zero_copy, -1};
    fuzz::socket_set sockets_before_run = fuzz::sockets_now();
    int tid = taskSpawn("tFuzzClient", 100, VX_TASK_WAITABLE, 1 << 20, client_entry,
                        reinterpret_cast<_Vx_usr_arg_t>(&run), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (tid == ERROR) fuzz::fail("cannot spawn the client");

    if (!fuzz::readable_within(control_listener, fuzz::kWaitMs))
        fuzz::fail("hang: the client does not connect");
    int conn = accept(control_listener, nullptr, nullptr);
    if (conn < 0) fuzz::fail("accept: %s", strerror(errno));
    // The set-up answer and the results go out back to back.
    int on = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    play_server(tid, conn, test, data + 2, size - 2);
    close(conn);

    // A TCP stream client may still wait for the server's close of its data
    // connection.
    long long give_up = fuzz::now_ms() + fuzz::kWaitMs;
    while (taskIdVerify(tid) == OK) {
        if (fuzz::now_ms() > give_up) fuzz::fail("hang: the client does not end");
        if (fuzz::readable_within(data_listener, 1)) {
            int s = accept(data_listener, nullptr, nullptr);
            if (s >= 0) close(s);
        }
    }
    int status;
    taskWait(tid, &status);
    drain_data_side();

    // A run that ends without its report leaves sockets open: a client half
    // that ends its task on an error closes none, and one that returns
    // without a report leaves its data socket. They are closed here, so that
    // the next run starts as this one did; a reported run must leave none.
    if (run.result != 0) fuzz::close_sockets_since(sockets_before_run);
    fuzz::expect_sockets(sockets_before, "the run");
    if (zbufOutstanding() != 0)
        fuzz::fail("zero-copy buffers leak: %d outstanding after the run", zbufOutstanding());
    return 0;
}
