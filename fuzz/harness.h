// harness.h - what the fuzzers share: the board started once per process,
// bounded waits on loopback sockets and tasks, and the checks that every
// input leaves the board as it found it.
//
// A fuzzer's hang detection cannot be libFuzzer's -timeout: that arms a
// process-wide SIGALRM interval timer, and SIGALRM belongs to the module's
// test timer (its catcher sets times_up and closes the socket registered
// with it). Every wait here is bounded instead, and a watchdog thread ends
// the process when one input runs longer than kInputLimitSec; libFuzzer
// then keeps the input as a crash.
#ifndef RATEBENCH_FUZZ_HARNESS_H
#define RATEBENCH_FUZZ_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "netlib.h"
#include "netlib_vxworks.h"
#include "ratebench.h"
#include "vxhost.h"

namespace fuzz {

// The longest one input may run; a wait of the harness gives up sooner. A
// request that asks for the largest rings makes the server fill them (1 MiB
// each in this build) under the sanitizers.
constexpr int kInputLimitSec = 120;
constexpr int kWaitMs = 60000;

// The process's standard error as it was at the start: libFuzzer may send
// the target's own streams to /dev/null (-close_fd_mask), not the harness's
// verdicts.
inline int &report_fd() {
    static int fd = 2;
    return fd;
}

// Says why the input fails and ends the process (libFuzzer keeps the input).
[[noreturn]] inline void fail(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dprintf(report_fd(), "fuzz: %s\n", text);
    abort();
}

inline long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The start of the input being run, 0 between inputs.
inline std::atomic<long long> &input_started_ms() {
    static std::atomic<long long> started{0};
    return started;
}

inline void start_watchdog() {
    std::thread([] {
        for (;;) {
            usleep(100 * 1000);
            long long started = input_started_ms().load();
            if (started != 0 && now_ms() - started > kInputLimitSec * 1000LL)
                fail("hang: one input has run for more than %d s", kInputLimitSec);
        }
    }).detach();
}

// Marks the span of one input for the watchdog.
struct InputSpan {
    InputSpan() { input_started_ms().store(now_ms()); }
    ~InputSpan() { input_started_ms().store(0); }
};

inline void pause_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// Runs body in a waitable board task and waits for its end.
inline void run_in_task(void (*body)()) {
    auto entry = [](_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t) {
        reinterpret_cast<void (*)()>(arg)();
        return 0;
    };
    int tid = taskSpawn("tFuzzInit", 100, VX_TASK_WAITABLE, 1 << 20, entry,
                        reinterpret_cast<_Vx_usr_arg_t>(body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status;
    if (tid == ERROR || taskWait(tid, &status) != OK) fail("cannot run a board task");
}

// The board and the module as loaded, once per process.
inline void start_board() {
    report_fd() = dup(2);
    if (kernelInit(-1) != OK) fail("kernelInit failed");
    run_in_task([] {
        RatebenchReset();
        RatebenchInit();
    });
    start_watchdog();
}

// True once the task has ended (its waitable end kept for taskWait), false
// when it still runs after ms.
inline bool task_ends_within(int tid, int ms) {
    long long give_up = now_ms() + ms;
    for (long spin = 0; taskIdVerify(tid) == OK; spin++) {
        if (now_ms() > give_up) return false;
        pause_us(spin < 100 ? 20 : 1000);
    }
    return true;
}

inline bool readable_within(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads up to n bytes, each part within the wait; gives the bytes read
// (fewer at the end of the stream or after an error).
inline size_t read_message(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!readable_within(fd, kWaitMs)) fail("hang: no answer and no end within %d ms", kWaitMs);
        ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

inline bool send_all(int fd, const void *buf, size_t n) {
    return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// A loopback socket of type bound to a port the system chooses.
inline int loopback_socket(int type, int *port) {
    int s = socket(AF_INET, type, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        fail("cannot make a loopback socket");
    *port = ntohs(addr.sin_port);
    return s;
}

inline sockaddr_in loopback_address(int port) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// The process's open sockets among its first 512 descriptors: what the
// module opens (libFuzzer's own descriptors, its symbolizer's pipes, come and
// go without the module).
inline int open_sockets() {
    int count = 0;
    struct stat st;
    for (int fd = 0; fd < 512; fd++)
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) count++;
    return count;
}

inline void describe_descriptors(int first);

// Ends the process when the open sockets do not come back to expected
// within a moment (a task that has ended may still be on its way out).
inline void expect_sockets(int expected, const char *after) {
    int sockets = open_sockets();
    for (int i = 0; i < 200 && sockets != expected; i++) {
        pause_us(1000);
        sockets = open_sockets();
    }
    if (sockets == expected) return;
    describe_descriptors(0);
    fail("socket leak: %d open after %s, %d before", sockets, after, expected);
}

// Which of the first 512 descriptors are sockets.
struct socket_set {
    bool open[512];
};

inline socket_set sockets_now() {
    socket_set set;
    struct stat st;
    for (int fd = 0; fd < 512; fd++) set.open[fd] = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    return set;
}

// Closes the sockets opened since before was taken; gives how many.
inline int close_sockets_since(const socket_set &before) {
    socket_set now = sockets_now();
    int closed = 0;
    for (int fd = 0; fd < 512; fd++) {
        if (now.open[fd] && !before.open[fd]) {
            close(fd);
            closed++;
        }
    }
    return closed;
}

// What the descriptors from first on are, for a report.
inline void describe_descriptors(int first) {
    for (int fd = first; fd < 512; fd++) {
        char path[64], target[256];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0) continue;
        target[n] = 0;
        dprintf(report_fd(), "fuzz:   descriptor %d: %s\n", fd, target);
    }
}

inline uint32_t word_at(const uint8_t *bytes, int index) {
    uint32_t w;
    memcpy(&w, bytes + index * 4, 4);
    return ntohl(w);
}

inline void set_word(uint8_t *bytes, int index, uint32_t value) {
    uint32_t w = htonl(value);
    memcpy(bytes + index * 4, &w, 4);
}

// The index among a message's 64 words where a test record begins: the
// type and the error word come first.
constexpr int kRecordStart = 2;

// The client fuzzer's tests, which its input's first byte chooses among:
// those of the client's table that move data, in the table's order, each
// stream test's zero-copy form after its plain one.
struct client_case {
    const client_test *test;
    int zero_copy;
};

inline std::vector<client_case> client_cases() {
    std::vector<client_case> cases;
    for (int i = 0; i < client_test_count(); i++) {
        const client_test &t = client_tests[i];
        if (t.data_socket_type == 0 || t.plain == nullptr) continue;
        cases.push_back({&t, 0});
        if (t.has_zero_copy_form && t.zero_copy != nullptr) cases.push_back({&t, 1});
    }
    return cases;
}

// The index among them of a test in a form; the process ends when the
// client's table has no such test.
inline uint8_t client_case_index(const char *name, int zero_copy) {
    std::vector<client_case> cases = client_cases();
    for (size_t i = 0; i < cases.size(); i++)
        if (strcmp(cases[i].test->name, name) == 0 && cases[i].zero_copy == zero_copy)
            return static_cast<uint8_t>(i);
    fail("no test %s%s among the client's", name, zero_copy ? " (zero-copy)" : "");
}

}  // namespace fuzz

#endif
