// semLib.cpp - binary semaphores over POSIX semaphores.
//
// A semaphore's memory is never returned to the heap: a deleted one is kept
// with its magic word cleared, so a stale SEM_ID gives ERROR instead of a
// touch of freed memory. Its memory is reused by a later semBCreate once no
// task waits on it any more.
#include <errno.h>

#include <new>

#include "core.h"

namespace {

constexpr unsigned kSemMagic = 0x53454d42;  // "SEMB"

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
SEM_ID deleted_sems = nullptr;

}  // namespace

struct semaphore {
    std::atomic<unsigned> magic;
    std::atomic<unsigned> generation;
    std::atomic<int> waiters;
    int options;
    sem_t count;                   // 0 or 1
    pthread_mutex_t give_lock;     // keeps the count at most 1
    SEM_ID next_deleted;
};

extern "C" {

SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
    if ((options & ~SEM_Q_PRIORITY) != 0 || (initialState != SEM_EMPTY && initialState != SEM_FULL))
        return nullptr;
    pthread_mutex_lock(&pool_lock);
    SEM_ID sem = nullptr;
    for (SEM_ID *link = &deleted_sems; *link != nullptr; link = &(*link)->next_deleted) {
        if ((*link)->waiters.load() == 0) {
            sem = *link;
            *link = sem->next_deleted;
            while (sem_trywait(&sem->count) == 0) {
            }
            break;
        }
    }
    if (sem == nullptr) {
        sem = new (std::nothrow) semaphore();
        if (sem == nullptr || sem_init(&sem->count, 0, 0) != 0) {
            delete sem;
            pthread_mutex_unlock(&pool_lock);
            return nullptr;
        }
        pthread_mutex_init(&sem->give_lock, nullptr);
    }
    sem->options = options;
    sem->next_deleted = nullptr;
    if (initialState == SEM_FULL) sem_post(&sem->count);
    sem->magic.store(kSemMagic);
    pthread_mutex_unlock(&pool_lock);
    return sem;
}

STATUS semTake(SEM_ID sem, int timeout) {
    if (sem == nullptr || sem->magic.load() != kSemMagic) return ERROR;
    unsigned generation = sem->generation.load();
    sem->waiters.fetch_add(1);
    if (sem->magic.load() != kSemMagic || sem->generation.load() != generation) {
        sem->waiters.fetch_sub(1);
        return ERROR;
    }
    struct timespec until = {};
    if (timeout > 0) until = vx_deadline_after_ticks(timeout);
    int rc;
    for (;;) {
        if (timeout == NO_WAIT)
            rc = sem_trywait(&sem->count);
        else if (timeout == WAIT_FOREVER)
            rc = sem_wait(&sem->count);
        else
            rc = sem_clockwait(&sem->count, CLOCK_MONOTONIC, &until);
        if (rc == 0 || errno != EINTR) break;
        // A signal handler ran: end here if this task is being deleted,
        // otherwise wait on until the deadline.
        sem->waiters.fetch_sub(1);
        vx_checkpoint();
        sem->waiters.fetch_add(1);
        // A deletion while this task was not counted posted nothing for it.
        if (sem->generation.load() != generation) break;
    }
    int saved = errno;
    bool deleted = sem->generation.load() != generation;
    sem->waiters.fetch_sub(1);
    if (deleted) return ERROR;
    if (rc != 0) {
        errno = saved;
        return ERROR;
    }
    VX_ORDER_ACQUIRE(sem);
    return OK;
}

STATUS semGive(SEM_ID sem) {
    if (sem == nullptr || sem->magic.load() != kSemMagic) return ERROR;
    pthread_mutex_lock(&sem->give_lock);
    int value = 0;
    sem_getvalue(&sem->count, &value);
    VX_ORDER_RELEASE(sem);  // what the giver did comes before the next take
    if (value <= 0) sem_post(&sem->count);
    pthread_mutex_unlock(&sem->give_lock);
    return OK;
}

STATUS semDelete(SEM_ID sem) {
    if (sem == nullptr) return ERROR;
    pthread_mutex_lock(&pool_lock);
    unsigned expected = kSemMagic;
    if (!sem->magic.compare_exchange_strong(expected, 0)) {
        pthread_mutex_unlock(&pool_lock);
        return ERROR;
    }
    sem->generation.fetch_add(1);
    for (int n = sem->waiters.load(); n > 0; n--) sem_post(&sem->count);
    sem->next_deleted = deleted_sems;
    deleted_sems = sem;
    pthread_mutex_unlock(&pool_lock);
    return OK;
}

}  // extern "C"
