// fuzz_server.cpp - the server's handling of what its clients send: an
// input is the bytes that arrive on control connections, 256-byte control
// messages one after another (a shorter last piece arrives as it is, and the
// connection is then shut down). A server is started afresh for every input
// (ratebenchd on a loopback port, zero-copy forms when built with
// FUZZ_ZERO_COPY), so that an input that fails fails again on its own.
//
// Each message goes through the request task's whole path: receipt and
// conversion, dispatch by type, and a test's set-up - record checks, rings,
// socket options, the data listener - up to its answer. A request that the
// server answers and then serves on (debugging, CPU rate, an unknown type)
// is followed by the next message on the same connection. A test request
// ends its connection: the server ends the request task itself after a
// refusal, and after a set-up answer the data side is cut short, the request
// task deleted as it waits for its client's data; the next message comes on
// a new connection, as from the next client.
//
// After every input: each request task has ended, the server stops, and the
// process holds the sockets and zero-copy buffers it held before.
#include <errno.h>
#include <stdint.h>

#include "harness.h"
#include "netlib.h"
#include "ratebenchd.h"

#ifndef FUZZ_ZERO_COPY
#define FUZZ_ZERO_COPY 0
#endif

namespace {

constexpr int kMaxMessages = 8;

int control_port;
int server_tid = -1;
char server_line[32];
// Taken at the first input: libFuzzer opens its own after the initialisation.
int sockets_before = -1;

int server_entry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    return ratebenchd(server_line, FUZZ_ZERO_COPY, 0);
}

// Whether the server gives the request to a test's server half.
bool is_test_request(uint32_t type) {
    const server_request *r = find_server_request(static_cast<int>(type));
    return r != nullptr && r->test != nullptr;
}

// A control port that is free now, below the range the system takes local
// ports of connections from: a connection tried while the server is not
// listening yet could otherwise get the server's port as its own and be
// connected to itself.
int free_control_port() {
    int low = 32768;
    FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range != nullptr) {
        if (fscanf(range, "%d", &low) != 1) low = 32768;
        fclose(range);
    }
    for (int attempt = 0; attempt < 1000; attempt++) {
        int port = 1024 + rand() % (low - 1024);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = fuzz::loopback_address(port);
        bool free = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(s);
        if (free) return port;
    }
    fuzz::fail("no free control port");
}

bool connected_to_itself(int s) {
    struct sockaddr_in local = {}, peer = {};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    return getsockname(s, reinterpret_cast<sockaddr *>(&local), &local_len) == 0 &&
           getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0 &&
           local.sin_port == peer.sin_port;
}

void start_server() {
    snprintf(server_line, sizeof server_line, "-p %d", control_port);
    server_tid = taskSpawn("tRbd", 50, VX_TASK_WAITABLE, 1 << 20, server_entry, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0);
    if (server_tid == ERROR) fuzz::fail("cannot spawn the server");
}

// A new control connection; the server is started for the first one of an
// input. A port that another program took meanwhile is left for another.
int connect_to_server() {
    for (int attempt = 0; attempt < 5; attempt++) {
        if (server_tid < 0) start_server();
        long long give_up = fuzz::now_ms() + fuzz::kWaitMs;
        while (taskIdVerify(server_tid) == OK) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in addr = fuzz::loopback_address(control_port);
            if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                !connected_to_itself(s))
                return s;
            close(s);
            if (fuzz::now_ms() > give_up) fuzz::fail("hang: the server does not listen");
            fuzz::pause_us(50);
        }
        int status;
        taskWait(server_tid, &status);
        server_tid = -1;
        control_port = free_control_port();
    }
    fuzz::fail("the server cannot start");
}

// The server's request task, found by its name, or -1. (The listener
// records the id only after the spawn, and a new task may have answered
// before that.) A task in the list has not finished its end yet.
int request_task() {
    int ids[256];
    int count = taskIdListGet(ids, 256);
    for (int i = 0; i < count; i++) {
        const char *name = taskName(ids[i]);
        if (name != nullptr && strcmp(name, "tRbdp") == 0) return ids[i];
    }
    return -1;
}

// Waits until no request task is left: its end has released what it held.
void wait_request_task_ended() {
    long long give_up = fuzz::now_ms() + fuzz::kWaitMs;
    for (long spin = 0; request_task() > 0; spin++) {
        if (fuzz::now_ms() > give_up) fuzz::fail("hang: the request task does not end");
        fuzz::pause_us(spin < 100 ? 20 : 1000);
    }
}

void end_connection(int *conn) {
    close(*conn);
    *conn = -1;
    wait_request_task_ended();
}

void stop_server() {
    if (server_tid < 0) return;
    kill_ratebenchd();
    if (!fuzz::task_ends_within(server_tid, fuzz::kWaitMs)) fuzz::fail("hang: the server does not end");
    int status;
    taskWait(server_tid, &status);
    server_tid = -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::start_board();
    srand(static_cast<unsigned>(getpid()));
    control_port = free_control_port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputSpan span;
    if (sockets_before < 0) sockets_before = fuzz::open_sockets();
    int conn = -1;
    for (int m = 0; m < kMaxMessages && size > 0; m++) {
        uint8_t message[CONTROL_MESSAGE_BYTES] = {};
        size_t length = size < sizeof message ? size : sizeof message;
        memcpy(message, data, length);
        data += length;
        size -= length;

        if (conn < 0) conn = connect_to_server();
        if (!fuzz::send_all(conn, message, length)) {
            end_connection(&conn);
            continue;
        }
        if (length < sizeof message) {
            // A part of a message, and then the end of the connection.
            shutdown(conn, SHUT_WR);
            while (fuzz::read_message(conn, message, sizeof message) == sizeof message) {
            }
            end_connection(&conn);
            break;
        }
        uint32_t type = fuzz::word_at(message, 0);
        uint8_t answer[CONTROL_MESSAGE_BYTES];
        if (fuzz::read_message(conn, answer, sizeof answer) < sizeof answer) {
            end_connection(&conn);
            continue;
        }
        if (!is_test_request(type)) continue;
        if (fuzz::word_at(answer, 1) == 0) {
            // Set up: the test half now waits for its client's data.
            int tid = request_task();
            if (tid > 0) taskDelete(tid);
        }
        end_connection(&conn);
    }
    if (conn >= 0) end_connection(&conn);
    stop_server();

    fuzz::expect_sockets(sockets_before, "the input");
    if (zbufOutstanding() != 0)
        fuzz::fail("zero-copy buffers leak: %d outstanding after the input", zbufOutstanding());
    return 0;
}
