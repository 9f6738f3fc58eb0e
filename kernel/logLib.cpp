// logLib.cpp - the kernel log: messages are queued without locks or stdio,
// so that signal handlers and delete hooks may log, and printed by the log
// task "tLogTask" on standard error.
#include <errno.h>
#include <sched.h>

#include <cstdio>

#include "core.h"

namespace {

constexpr unsigned kQueueLen = 64;

struct log_entry {
    std::atomic<int> ready;
    const char *fmt;
    _Vx_usr_arg_t args[6];
    int tid;
    char task_name[32];
};

log_entry queue[kQueueLen];
std::atomic<unsigned> queue_head{0};  // next entry to claim
std::atomic<unsigned> queue_tail{0};  // next entry to print
sem_t queue_items;

void print_entry(log_entry &e) {
    if (e.tid > 0)
        fprintf(stderr, "0x%x (%s): ", e.tid, e.task_name);
    else
        fprintf(stderr, "interrupt: ");
    fprintf(stderr, e.fmt, e.args[0], e.args[1], e.args[2], e.args[3], e.args[4], e.args[5]);
    fflush(stderr);
}

int log_task(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    for (;;) {
        if (sem_wait(&queue_items) != 0) continue;
        log_entry &e = queue[queue_tail.load() % kQueueLen];
        // The writer claimed the entry before its post; it may still be filling it.
        while (e.ready.load(std::memory_order_acquire) == 0) sched_yield();
        print_entry(e);
        e.ready.store(0, std::memory_order_relaxed);
        queue_tail.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace

STATUS vx_log_start(void) {
    if (sem_init(&queue_items, 0, 0) != 0) return ERROR;
    return taskSpawn("tLogTask", 0, 0, 64 * 1024, log_task, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) ==
                   ERROR
               ? ERROR
               : OK;
}

extern "C" {

int logMsg(const char *fmt, _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3,
           _Vx_usr_arg_t arg4, _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6) {
    if (fmt == nullptr) return ERROR;
    int saved_errno = errno;
    unsigned head = queue_head.load();
    do {
        if (head - queue_tail.load(std::memory_order_acquire) >= kQueueLen) return ERROR;
    } while (!queue_head.compare_exchange_weak(head, head + 1));
    log_entry &e = queue[head % kQueueLen];
    e.fmt = fmt;
    e.args[0] = arg1;
    e.args[1] = arg2;
    e.args[2] = arg3;
    e.args[3] = arg4;
    e.args[4] = arg5;
    e.args[5] = arg6;
    WIND_TCB *self = vx_self();
    e.tid = self != nullptr ? self->id : 0;
    unsigned i = 0;
    if (self != nullptr)
        for (; i < sizeof e.task_name - 1 && self->name[i] != '\0'; i++) e.task_name[i] = self->name[i];
    e.task_name[i] = '\0';
    e.ready.store(1, std::memory_order_release);
    sem_post(&queue_items);
    errno = saved_errno;
    return 0;
}

void logFlush(void) {
    // Bounded: two seconds at most for the log task to catch up.
    for (int i = 0; i < 200 && queue_tail.load() != queue_head.load(); i++) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    fflush(stderr);
}

}  // extern "C"
