// kernel_helpers.h - small helpers of the kernel stand-in's tests: task
// bodies as closures, bounded waits on threads and tasks, loopback sockets.
#ifndef RATEBENCH_TESTS_KERNEL_HELPERS_H
#define RATEBENCH_TESTS_KERNEL_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "vxhost.h"

using Body = std::function<int()>;

inline int run_body(_Vx_usr_arg_t body, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    return (*reinterpret_cast<Body *>(body))();
}

inline pid_t linux_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

inline double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The scheduler state letter of one of this process's threads, or 0 once the
// thread is gone.
inline char thread_state(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[512] = "";
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (got == nullptr) return 0;
    const char *paren = strrchr(line, ')');
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

// True once taskIdVerify gives ERROR. At most the given seconds.
inline bool wait_ended(int tid, int seconds = 10) {
    for (int i = 0; i < seconds * 100; i++) {
        if (taskIdVerify(tid) == ERROR) return true;
        pause_ms(10);
    }
    return false;
}

// A connected loopback TCP pair and, if wanted, its listening socket.
inline bool tcp_pair(int fds[2], int *listener_out = nullptr) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(listener);
        return false;
    }
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(listener);
        return false;
    }
    fds[1] = accept(listener, nullptr, nullptr);
    if (listener_out != nullptr)
        *listener_out = listener;
    else
        close(listener);
    return fds[1] >= 0;
}

#endif
