// server_board.h - a board with the server entry running in a task, and a
// raw control peer for it: the test speaks the 256-byte messages itself, in
// network byte order, so nothing of the module's own conversion is trusted.
// CapturedServer is the fixture of the server halves' tests; the requests
// and data connections below are their raw client's.
#ifndef RATEBENCH_TESTS_SERVER_BOARD_H
#define RATEBENCH_TESTS_SERVER_BOARD_H

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "../e2e/process.h"
#include "board_task.h"
#include "netlib_vxworks.h"
#include "nettest_bsd.h"
#include "ratebenchd.h"

struct server_run {
    std::string line;
    int use_zbuf = 0;  // the entry's zero-copy argument
    int tid = -1;
};

inline int server_task(_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t) {
    server_run *run = reinterpret_cast<server_run *>(arg);
    return ratebenchd(&run->line[0], run->use_zbuf, 0);
}

// The server's request task, or -1 (0 before the first): read under
// intLock, which the listener and the delete hook hold when they write it.
inline int request_task_id() {
    int key = intLock();
    int tid = ratebenchd_process_request_tid;
    intUnlock(key);
    return tid;
}

// Waits at most ms for the request task to end; whether it has.
inline bool request_task_ended(int ms) {
    for (int i = 0; i < ms / 10 && request_task_id() > 0; i++) usleep(10000);
    return request_task_id() <= 0;
}

// Whether a task of the board has one of the server's names: the listener
// of these tests, a request task, a zero-copy receive task. The board's
// task list is read under the kernel's own lock, which a task's end takes
// after its delete hooks have run.
inline bool server_task_left() {
    int ids[256];
    int count = taskIdListGet(ids, 256);
    for (int i = 0; i < count; i++) {
        const char *name = taskName(ids[i]);
        if (name != nullptr && (strcmp(name, "tServer") == 0 || strcmp(name, "tRbdp") == 0 ||
                                strcmp(name, "tratebenchfu") == 0))
            return true;
    }
    return false;
}

// Waits at most ms for the server's tasks to have ended; whether they have.
inline bool server_tasks_ended(int ms) {
    for (int i = 0; i < ms / 10 && server_task_left(); i++) usleep(10000);
    return !server_task_left();
}

class ServerBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        // A request task that was ending by itself when the last test
        // stopped its server may still be in its delete hook, which uses
        // the run data that the reset below sets anew.
        ASSERT_TRUE(server_tasks_ended(5000)) << "a server task of an earlier test did not end";
        ASSERT_EQ(init_module(), 0);
    }
    // Starts the server in a task of its own, in its zero-copy form when
    // use_zbuf is set, and waits until it listens.
    void start(const std::string &options, int port, int use_zbuf = 0) {
        run_.line = options;
        run_.use_zbuf = use_zbuf;
        run_.tid = taskSpawn("tServer", 50, VX_TASK_WAITABLE, 1 << 20, server_task,
                             reinterpret_cast<_Vx_usr_arg_t>(&run_), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(run_.tid, ERROR);
        // Its own listener, not whatever else may hold the port.
        for (int i = 0; i < 500 && taskIdVerify(run_.tid) == OK; i++) {
            if (listening_in(getpid(), port)) {
                // The listener recorded its id under intLock before it
                // listened; reading it the same way also orders what the
                // server set at its start before the test's own reads and
                // writes of the module's words.
                int key = intLock();
                int listener = ratebenchd_tid;
                intUnlock(key);
                EXPECT_EQ(listener, run_.tid);
                return;
            }
            usleep(10000);
        }
        FAIL() << "the server does not listen on " << port;
    }
    // Stops the server and waits until its tasks have ended: the run data
    // may then be set anew.
    void stop_server() {
        kill_ratebenchd();
        EXPECT_TRUE(server_tasks_ended(5000)) << "a task of the server did not end";
    }
    server_run run_;
};

// The index in a message's 64 words of a field of a test record: the type
// and the error word come first, then the record.
#define RECORD_WORD(record, field) (2 + offsetof(record, field) / 4)

// An answer within ms, or none.
inline bool answered(int sock, int ms) {
    struct pollfd p = {sock, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Receives one whole message within ms into words, in host order.
inline bool receive_message(int sock, uint32_t (&words)[64], int ms = 10000) {
    if (!answered(sock, ms)) return false;
    if (recv(sock, words, sizeof words, MSG_WAITALL) != static_cast<ssize_t>(sizeof words)) return false;
    for (uint32_t &w : words) w = ntohl(w);
    return true;
}

// Exchanges one request (words in host order) for its answer on a raw
// control connection.
inline bool exchange(int sock, uint32_t (&words)[64], int ms = 10000) {
    for (uint32_t &w : words) w = htonl(w);
    if (send(sock, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) return false;
    return receive_message(sock, words, ms);
}

// A server board on a free port, port_, started by the test's fixture
// (start_plain, start_zero_copy). What it prints on both streams is
// captured for the whole test and shown when the test fails or is skipped
// (with the skip's reason, which goes into the capture too); server_lines()
// takes what it has said on standard error so far.
class CapturedServer : public ServerBoard {
protected:
    void SetUp() override {
        ServerBoard::SetUp();
        port_ = free_port();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        kill_ratebenchd();
        end_capture();
    }
    // Ends the capture, showing what was captured when it matters.
    void end_capture() {
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        if (HasFailure() || IsSkipped())
            fprintf(stderr, "%s%s%s", out.c_str(), said_.c_str(), err.c_str());
    }
    void start_plain() { start("-p " + std::to_string(port_), port_); }
    void start_zero_copy() { start("-p " + std::to_string(port_), port_, 1); }
    // What the server has said on standard error so far.
    std::string server_lines() {
        said_ += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said_;
    }
    int control() {
        int s = connect_loopback(port_);
        EXPECT_GE(s, 0);
        return s;
    }
    // Whether a new client is served: its connectivity check is answered.
    bool next_client_served(int ms = 10000) {
        int ctl = control();
        uint32_t words[64] = {REQ_DEBUG_OFF};
        bool served = exchange(ctl, words, ms) && words[0] == RSP_DEBUG_OK;
        close(ctl);
        return served;
    }
    int port_ = 0;
    std::string said_;
};

// A stream request with the given receive size, a receive alignment of 8
// and the given no-delay.
inline void tcp_stream_request(uint32_t (&words)[64], int receive_size, int no_delay = 0) {
    memset(words, 0, sizeof words);
    words[0] = REQ_TCP_STREAM;
    words[RECORD_WORD(tcp_stream_request_struct, receive_size)] = static_cast<uint32_t>(receive_size);
    words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 8;
    words[RECORD_WORD(tcp_stream_request_struct, no_delay)] = static_cast<uint32_t>(no_delay);
}

// A UDP stream request of test_length seconds for datagrams of message_size
// bytes, into a receive buffer of recv_buf_size bytes.
inline void udp_stream_request(uint32_t (&words)[64], int message_size, int test_length,
                               int recv_buf_size = 1 << 20) {
    memset(words, 0, sizeof words);
    words[0] = REQ_UDP_STREAM;
    words[RECORD_WORD(udp_stream_request_struct, recv_buf_size)] = static_cast<uint32_t>(recv_buf_size);
    words[RECORD_WORD(udp_stream_request_struct, message_size)] = static_cast<uint32_t>(message_size);
    words[RECORD_WORD(udp_stream_request_struct, recv_alignment)] = 8;
    words[RECORD_WORD(udp_stream_request_struct, test_length)] = static_cast<uint32_t>(test_length);
}

// A request of type, laid out as Request (the request/response tests' and
// the connection tests' records agree on these fields), of test_length
// (seconds, or minus a count) with alignments of 8 and the given sizes.
template <typename Request>
void rr_request(uint32_t (&words)[64], uint32_t type, int test_length, int request_size = 1,
                int response_size = 1) {
    memset(words, 0, sizeof words);
    words[0] = type;
    words[RECORD_WORD(Request, recv_alignment)] = 8;
    words[RECORD_WORD(Request, send_alignment)] = 8;
    words[RECORD_WORD(Request, request_size)] = static_cast<uint32_t>(request_size);
    words[RECORD_WORD(Request, response_size)] = static_cast<uint32_t>(response_size);
    words[RECORD_WORD(Request, test_length)] = static_cast<uint32_t>(test_length);
}
inline void tcp_rr_request(uint32_t (&words)[64], int test_length, int request_size = 1,
                           int response_size = 1) {
    rr_request<tcp_rr_request_struct>(words, REQ_TCP_RR, test_length, request_size, response_size);
}
inline void udp_rr_request(uint32_t (&words)[64], int test_length, int request_size = 1,
                           int response_size = 1) {
    rr_request<udp_rr_request_struct>(words, REQ_UDP_RR, test_length, request_size, response_size);
}

inline float word_float(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

// The double of two words, high word first as on the wire.
inline double words_double(uint32_t high, uint32_t low) {
    uint64_t bits = (static_cast<uint64_t>(high) << 32) | low;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// A data connection to port of 127.0.0.1 from source, with a receive
// buffer of rcvbuf bytes when it is not 0 and sends bounded by 10 s; -1
// when it is not made.
inline int data_connection(int port, const char *source = "127.0.0.1", int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf != 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, source, &addr.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    struct timeval limit = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return s;
}

// A UDP socket from source, connected to port of 127.0.0.1; -1 when it is
// not made.
inline int udp_socket(int port, const char *source = "127.0.0.1") {
    struct sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) count++;
    return count;
}

#endif
