// taskLib.cpp - tasks as threads: the task table, spawn, delete, exit, delay.
//
// A task id is (generation << 8) | slot, so an id whose task has ended no
// longer matches its slot and every service gives ERROR for it.
//
// Deletion never cancels a thread: the deleter sets the victim's request flag
// and sends VX_DELETE_SIGNAL until the victim has ended. The victim ends
// itself from ordinary code at its next blocking call (see vx_checkpoint),
// by pthread_exit; the deleter joins it and then runs the delete hooks.
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <cstdio>

#include "core.h"

namespace {

constexpr int kMaxTasks = 256;
constexpr int kSlotBits = 8;
constexpr int kMinHostStack = 256 * 1024;
constexpr int kMaxStack = 64 * 1024 * 1024;
constexpr int kTicksPerSec = 100;

WIND_TCB task_table[kMaxTasks];
thread_local WIND_TCB *current_task = nullptr;

int board_cpu = -1;

// A new task's thread starts on the board's processor.
void pin_to_board_cpu(pthread_attr_t *attr) {
    if (board_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(board_cpu, &set);
    pthread_attr_setaffinity_np(attr, sizeof set, &set);
}

// Runs in the new thread. The host thread takes the task's name before the
// task runs, so that the host's accounts name it from its first instruction.
extern "C" void *task_trampoline(void *arg) {
    WIND_TCB *tcb = static_cast<WIND_TCB *>(arg);
    current_task = tcb;
    char thread_name[16];
    snprintf(thread_name, sizeof thread_name, "%.15s", tcb->name);
    pthread_setname_np(pthread_self(), thread_name);
    struct sched_param param = {};
    if (tcb->priority == VX_PRIORITY_MIN) {
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    } else {
        int policy;
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER) {
            param.sched_priority = 0;
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        }
    }
    const _Vx_usr_arg_t *a = tcb->args;
    int status = tcb->entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    taskExit(status);
}

void free_slot_locked(WIND_TCB *tcb) {
    vx_alarm_release(tcb);
    sem_destroy(&tcb->ended);
    tcb->id = 0;
    tcb->state = TASK_FREE;
}

}  // namespace

pthread_mutex_t vx_table_lock = PTHREAD_MUTEX_INITIALIZER;

WIND_TCB *vx_self(void) { return current_task; }

WIND_TCB *vx_find_locked(int tid) {
    if (tid <= 0) return nullptr;
    WIND_TCB *tcb = &task_table[tid & (kMaxTasks - 1)];
    if (tcb->id != tid || tcb->state == TASK_FREE) return nullptr;
    return tcb;
}

// The victim's side of a deletion: end this thread; the deleter joins it,
// runs the hooks and frees the slot.
void vx_task_vanish(WIND_TCB *tcb) {
    VX_ORDER_RELEASE(tcb);  // what the task did comes before its deleter's join
    current_task = nullptr;
    pthread_exit(nullptr);
}

unsigned long long vx_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
}

struct timespec vx_deadline_after_ticks(int ticks) {
    unsigned long long at = vx_now_ns() + static_cast<unsigned long long>(ticks) *
                                              (1000000000ULL / kTicksPerSec);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(at / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(at % 1000000000ULL);
    return ts;
}

extern "C" {

int taskSpawn(const char *name, int priority, int options, int stackSize, FUNCPTR entry,
              _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3, _Vx_usr_arg_t arg4,
              _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6, _Vx_usr_arg_t arg7, _Vx_usr_arg_t arg8,
              _Vx_usr_arg_t arg9, _Vx_usr_arg_t arg10) {
    if (entry == nullptr || priority < VX_PRIORITY_MAX || priority > VX_PRIORITY_MIN ||
        stackSize <= 0 || stackSize > kMaxStack)
        return ERROR;

    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = nullptr;
    int slot;
    for (slot = 0; slot < kMaxTasks; slot++) {
        if (task_table[slot].state == TASK_FREE) {
            tcb = &task_table[slot];
            break;
        }
    }
    if (tcb == nullptr) {
        pthread_mutex_unlock(&vx_table_lock);
        return ERROR;
    }
    tcb->generation = (tcb->generation + 1) & ((1u << (31 - kSlotBits)) - 1);
    if (tcb->generation == 0) tcb->generation = 1;
    tcb->id = static_cast<int>(tcb->generation << kSlotBits) | slot;
    tcb->state = TASK_RUNNING;
    snprintf(tcb->name, sizeof tcb->name, "%s", name != nullptr ? name : "");
    tcb->priority = priority;
    tcb->options = options;
    tcb->entry = entry;
    _Vx_usr_arg_t args[10] = {arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, arg9, arg10};
    memcpy(tcb->args, args, sizeof args);
    tcb->delete_requested.store(0);
    tcb->being_deleted = false;
    tcb->exit_status = 0;
    tcb->has_alarm = false;
    sem_init(&tcb->ended, 0, 0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize < kMinHostStack ? kMinHostStack : stackSize);
    pin_to_board_cpu(&attr);
    // A thread that has just ended may hold its resources for a moment
    // longer (seen under qemu-ppc on a loaded machine): a refusal for want
    // of resources is tried again for a while before the spawn fails. The
    // table is let go meanwhile, so that ending tasks can finish; nobody
    // knows the new id yet.
    int rc = pthread_create(&tcb->thread, &attr, task_trampoline, tcb);
    for (int retry = 0; rc == EAGAIN && retry < 100; retry++) {
        pthread_mutex_unlock(&vx_table_lock);
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        pthread_mutex_lock(&vx_table_lock);
        rc = pthread_create(&tcb->thread, &attr, task_trampoline, tcb);
    }
    pthread_attr_destroy(&attr);
    int tid = tcb->id;
    if (rc != 0) {
        free_slot_locked(tcb);
        tid = ERROR;
    }
    pthread_mutex_unlock(&vx_table_lock);
    return tid;
}

int taskIdSelf(void) {
    WIND_TCB *self = current_task;
    return self != nullptr ? self->id : ERROR;
}

STATUS taskIdVerify(int tid) {
    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = vx_find_locked(tid);
    bool alive = tcb != nullptr && tcb->state != TASK_ENDED;
    pthread_mutex_unlock(&vx_table_lock);
    return alive ? OK : ERROR;
}

STATUS taskRunTimeGet(int tid, uint64_t *pNanoseconds) {
    if (tid == 0) tid = taskIdSelf();
    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = vx_find_locked(tid);
    clockid_t clock;
    bool known = tcb != nullptr && tcb->state == TASK_RUNNING &&
                 pthread_getcpuclockid(tcb->thread, &clock) == 0;
    pthread_mutex_unlock(&vx_table_lock);
    struct timespec ts;
    if (!known || clock_gettime(clock, &ts) != 0) return ERROR;
    *pNanoseconds = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return OK;
}

STATUS taskPriorityGet(int tid, int *pPriority) {
    if (tid == 0) tid = taskIdSelf();
    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = vx_find_locked(tid);
    int priority = tcb != nullptr && tcb->state != TASK_ENDED ? tcb->priority : -1;
    pthread_mutex_unlock(&vx_table_lock);
    if (pPriority != nullptr) *pPriority = priority;
    return priority < 0 ? ERROR : OK;
}

const char *taskName(int tid) {
    if (tid == 0) tid = taskIdSelf();
    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = vx_find_locked(tid);
    const char *name = tcb != nullptr ? tcb->name : nullptr;
    pthread_mutex_unlock(&vx_table_lock);
    return name;
}

int taskIdListGet(int idList[], int maxTasks) {
    int count = 0;
    pthread_mutex_lock(&vx_table_lock);
    for (const WIND_TCB &tcb : task_table)
        if (count < maxTasks && tcb.id != 0 && tcb.state != TASK_ENDED)
            idList[count++] = tcb.id;
    pthread_mutex_unlock(&vx_table_lock);
    return count;
}

STATUS taskDelete(int tid) {
    WIND_TCB *self = current_task;
    if (tid == 0 || (self != nullptr && tid == self->id)) taskExit(0);

    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *victim = vx_find_locked(tid);
    if (victim == nullptr || victim->state != TASK_RUNNING || victim->being_deleted) {
        pthread_mutex_unlock(&vx_table_lock);
        return ERROR;
    }
    victim->being_deleted = true;
    victim->delete_requested.store(1);
    pthread_t thread = victim->thread;
    pthread_mutex_unlock(&vx_table_lock);

    // Re-sent until the victim has ended: a signal that arrives between the
    // victim's check and its blocking call is not lost for good.
    for (;;) {
        pthread_kill(thread, VX_DELETE_SIGNAL);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(thread, nullptr, &until) == 0) break;
    }
    VX_ORDER_ACQUIRE(victim);

    pthread_mutex_lock(&vx_table_lock);
    victim->state = TASK_ENDING;
    pthread_mutex_unlock(&vx_table_lock);

    vx_run_delete_hooks(victim);

    pthread_mutex_lock(&vx_table_lock);
    if (victim->options & VX_TASK_WAITABLE) {
        vx_alarm_release(victim);
        victim->exit_status = 0;
        victim->state = TASK_ENDED;
        sem_post(&victim->ended);
    } else {
        free_slot_locked(victim);
    }
    pthread_mutex_unlock(&vx_table_lock);
    return OK;
}

void taskExit(int status) {
    WIND_TCB *self = current_task;
    if (self == nullptr) pthread_exit(nullptr);

    pthread_mutex_lock(&vx_table_lock);
    if (self->being_deleted) {
        // A deleter is waiting for this task: it runs the hooks.
        pthread_mutex_unlock(&vx_table_lock);
        vx_task_vanish(self);
    }
    self->state = TASK_ENDING;
    pthread_mutex_unlock(&vx_table_lock);

    vx_run_delete_hooks(self);

    pthread_mutex_lock(&vx_table_lock);
    pthread_detach(pthread_self());
    if (self->options & VX_TASK_WAITABLE) {
        vx_alarm_release(self);
        self->exit_status = status;
        self->state = TASK_ENDED;
        sem_post(&self->ended);
    } else {
        free_slot_locked(self);
    }
    current_task = nullptr;
    pthread_mutex_unlock(&vx_table_lock);
    pthread_exit(nullptr);
}

STATUS taskWait(int tid, int *pStatus) {
    pthread_mutex_lock(&vx_table_lock);
    WIND_TCB *tcb = vx_find_locked(tid);
    bool ok = tcb != nullptr && (tcb->options & VX_TASK_WAITABLE);
    pthread_mutex_unlock(&vx_table_lock);
    if (!ok) return ERROR;
    while (sem_wait(&tcb->ended) != 0 && errno == EINTR) vx_checkpoint();
    pthread_mutex_lock(&vx_table_lock);
    if (pStatus != nullptr) *pStatus = tcb->exit_status;
    free_slot_locked(tcb);
    pthread_mutex_unlock(&vx_table_lock);
    return OK;
}

STATUS taskDelay(int ticks) {
    vx_checkpoint();
    if (ticks <= 0) {
        sched_yield();
        return OK;
    }
    struct timespec until = vx_deadline_after_ticks(ticks);
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (rc == 0) return OK;
    vx_checkpoint();
    errno = rc;
    return ERROR;
}

int sysClkRateGet(void) { return kTicksPerSec; }

int kernelCpu(void) { return board_cpu; }

}  // extern "C"

// Used by kernelInit.
STATUS vx_set_board_cpu(int cpu) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return ERROR;
    if (cpu < 0) {
        // The processor the process runs on now, so that boards started side
        // by side spread over the machine; else the lowest allowed one.
        cpu = sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
            for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); cpu++) {
            }
        }
    }
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) return ERROR;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return ERROR;
    board_cpu = cpu;
    return OK;
}
