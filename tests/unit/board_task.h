// board_task.h - runs a piece of a test as a task of the simulated board and
// waits for it, so that module code runs where it runs on the board.
#ifndef RATEBENCH_TESTS_BOARD_TASK_H
#define RATEBENCH_TESTS_BOARD_TASK_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "netlib_vxworks.h"
#include "vxhost.h"

// Reads a word of the module that a board task may be writing at the time,
// as a debugger looks at memory: for a test that waits for the word to
// change, or looks at it with nothing that orders the look after the write.
// ThreadSanitizer does not see this read; every other access stays checked.
template <typename T>
__attribute__((no_sanitize("thread"), noinline)) T peek(const T &word) {
    return *static_cast<const volatile T *>(&word);
}

// Runs body in a waitable task of the given priority; returns the task's exit
// status (0 when body returns, the status when it calls taskExit), or -1 when
// the task could not be spawned.
inline int run_in_task(const std::function<void()> &body, int priority = 100) {
    auto entry = [](_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t) {
        (*reinterpret_cast<const std::function<void()> *>(arg))();
        return 0;
    };
    int tid = taskSpawn("tTest", priority, VX_TASK_WAITABLE, 1 << 20, entry,
                        reinterpret_cast<_Vx_usr_arg_t>(&body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status = -1;
    if (tid == ERROR || taskWait(tid, &status) != OK) return -1;
    return status;
}

// Takes out of a client's standard error the lines that say a CPU figure
// cannot be believed as it stands (a calibration that met a busy processor,
// an idle loop whose speed moved): on a shared machine they come and go
// with the load. Returns them.
inline std::string take_cpu_checks(std::string *err) {
    std::string kept, taken;
    size_t pos = 0;
    while (pos < err->size()) {
        size_t end = err->find('\n', pos);
        end = end == std::string::npos ? err->size() : end + 1;
        std::string line = err->substr(pos, end - pos);
        bool check = line.rfind("ratebench: local CPU: ", 0) == 0 ||
                     line.rfind("ratebench: remote CPU: ", 0) == 0;
        (check ? taken : kept) += line;
        pos = end;
    }
    *err = kept;
    return taken;
}

// What a piece of a test did in a board task: its exit status and what it
// printed on the two standard streams.
struct captured {
    int status = -1;
    std::string out;
    std::string err;         // without the CPU checks' lines
    std::string cpu_checks;  // those lines (take_cpu_checks)
};

// Runs body in a board task with both standard streams captured.
inline captured run_captured(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    captured c;
    c.status = run_in_task(body);
    fflush(stdout);
    fflush(stderr);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    c.cpu_checks = take_cpu_checks(&c.err);
    return c;
}

// The module as loaded, for every test of a program: a test's runs leave
// their run data behind, and a second RatebenchInit would take that into the
// snapshot that every later run starts from; the run data is first restored
// from the snapshot the first initialisation took.
inline int init_module() {
    return run_in_task([] {
        RatebenchReset();
        RatebenchInit();
    });
}

// Sets what a run starts from: change() alters the run data as loaded, and
// the snapshot takes it, so that every following run starts with it.
inline int change_module_start(const std::function<void()> &change) {
    return run_in_task([&] {
        RatebenchReset();
        change();
        RatebenchInit();
    });
}

#endif
