// core.h - the stand-in's shared core: the task table and the points where a
// pending deletion takes effect. Private to the stand-in.
#ifndef RATEBENCH_KERNEL_CORE_H
#define RATEBENCH_KERNEL_CORE_H

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "vxhost.h"

// The signal that asks a blocked task to look at its delete request. It is
// installed without SA_RESTART, so a blocked call returns EINTR.
#define VX_DELETE_SIGNAL SIGUSR2

enum task_state { TASK_FREE, TASK_RUNNING, TASK_ENDING, TASK_ENDED };

struct windTcb {
    int id;                 // 0 while the slot is free
    unsigned generation;    // bumped whenever the slot is reused
    task_state state;
    char name[32];
    int priority;
    int options;
    FUNCPTR entry;
    _Vx_usr_arg_t args[10];
    pthread_t thread;
    std::atomic<int> delete_requested;
    bool being_deleted;     // a deleter has claimed the task
    int exit_status;
    sem_t ended;            // posted when a waitable task has ended
    bool has_alarm;         // alarm_timer is created
    timer_t alarm_timer;
};

// ThreadSanitizer does not see the order that pthread_timedjoin_np and
// sem_clockwait give: the stand-in states it where it relies on it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define VX_ORDER_RELEASE(addr) __tsan_release(addr)
#define VX_ORDER_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define VX_ORDER_RELEASE(addr) ((void)(addr))
#define VX_ORDER_ACQUIRE(addr) ((void)(addr))
#endif

// Guards the task table; never held across a blocking call.
extern pthread_mutex_t vx_table_lock;

// The calling thread's task, or null for a thread that is not a board task.
WIND_TCB *vx_self(void);

// Looks a task id up; the caller holds vx_table_lock. Null when unknown.
WIND_TCB *vx_find_locked(int tid);

// Ends the calling task from ordinary code if a deletion is pending.
// Called before and after every blocking call of the stand-in.
static inline void vx_checkpoint(void) {
    WIND_TCB *self = vx_self();
    if (self != nullptr && self->delete_requested.load(std::memory_order_relaxed) != 0) {
        extern void vx_task_vanish(WIND_TCB *) __attribute__((noreturn));
        vx_task_vanish(self);
    }
}

// Runs every installed delete hook for tcb in the caller's context.
void vx_run_delete_hooks(WIND_TCB *tcb);

// Per-task alarm timer, released when the task ends.
void vx_alarm_release(WIND_TCB *tcb);

// The monotonic clock in nanoseconds; an absolute deadline ticks from now.
unsigned long long vx_now_ns(void);
struct timespec vx_deadline_after_ticks(int ticks);

// Starts the log task; called by kernelInit.
STATUS vx_log_start(void);

#endif
