// kernel_helpers.h - small helpers of the kernel stand-in's tests: task
// bodies as closures, bounded waits on threads and tasks, the tasks and signal
// handlers of one test, loopback sockets.
#ifndef RATEBENCH_TESTS_KERNEL_HELPERS_H
#define RATEBENCH_TESTS_KERNEL_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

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

inline int delete_task(_Vx_usr_arg_t tid, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t) {
    return taskDelete(static_cast<int>(tid));
}

// The tasks one test spawns and the signal handlers it installs; the bodies
// live as long as the test. end() puts the board back as the test found it,
// however the test ended (a failed assertion leaves tasks behind): every task
// still there is deleted, by a task of its own so that a deletion that never
// returns holds nothing up, every waitable one's status is collected so that
// its slot is free again, and then, when no task of the test is left to take
// a signal, the handlers are put back. A task that does not end within ten
// seconds keeps its body and the handlers for good; end() then says false.
class TestTasks {
public:
    TestTasks() = default;
    TestTasks(const TestTasks &) = delete;
    TestTasks &operator=(const TestTasks &) = delete;
    ~TestTasks() { delete bodies_; }

    int spawn(const char *name, Body body, int options, int priority) {
        bodies_->push_back(std::move(body));
        int tid = taskSpawn(name, priority, options, 64 * 1024, run_body,
                            reinterpret_cast<_Vx_usr_arg_t>(&bodies_->back()), 0, 0, 0, 0, 0, 0,
                            0, 0, 0);
        if (tid != ERROR) spawned_.push_back({tid, options});
        return tid;
    }

    // Installs handler for the signal, with the given sigaction flags.
    bool handle(int signal, void (*handler)(int), int flags) {
        struct sigaction sa = {}, old = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = flags;
        if (sigaction(signal, &sa, &old) != 0) return false;
        saved_.push_back({signal, old});
        return true;
    }

    bool end() {
        bool all_ended = true;
        for (const Spawned &t : spawned_) {
            if (taskIdVerify(t.tid) == OK)
                taskSpawn("tCleanup", 100, 0, 64 * 1024, delete_task, t.tid, 0, 0, 0, 0, 0, 0, 0,
                          0, 0);
            if (!wait_ended(t.tid)) {
                all_ended = false;
                continue;
            }
            int status;
            if (t.options & VX_TASK_WAITABLE) taskWait(t.tid, &status);
        }
        spawned_.clear();
        if (!all_ended) {
            bodies_ = new std::deque<Body>;
            return false;
        }
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            sigaction(it->first, &it->second, nullptr);
        saved_.clear();
        return true;
    }

private:
    struct Spawned {
        int tid;
        int options;
    };
    std::deque<Body> *bodies_ = new std::deque<Body>;
    std::vector<Spawned> spawned_;
    std::vector<std::pair<int, struct sigaction>> saved_;
};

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
