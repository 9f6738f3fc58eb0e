// server_board.h - a board with the server entry running in a task, and a
// raw control peer for it: the test speaks the 256-byte messages itself, in
// network byte order, so nothing of the module's own conversion is trusted.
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

inline int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) count++;
    return count;
}

#endif
