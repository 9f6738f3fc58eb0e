// wdLib.cpp - watchdog timers.
//
// The board calls a watchdog's routine from its clock interrupt. Here each
// watchdog has a thread of its own, which is no task: it waits for the due
// time and calls the routine. It starts with every signal blocked (the
// board's signals are aimed at tasks) and on the processor of the task that
// created it. The module's one watchdog lives as long as the module, so
// watchdogs are never deleted; the magic word tells a WDOG_ID that
// wdCreate did not give.
#include <errno.h>
#include <signal.h>

#include <new>

#include "core.h"

namespace {

constexpr unsigned kWdogMagic = 0x57444f47;  // "WDOG"

}  // namespace

struct wdog {
    std::atomic<unsigned> magic;
    pthread_mutex_t lock;
    pthread_cond_t wake;  // on the monotonic clock
    bool armed;
    struct timespec due;
    VOIDFUNCPTR routine;
    _Vx_usr_arg_t parameter;
    pthread_t thread;
};

namespace {

bool due_passed(const struct timespec &due) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_nsec >= due.tv_nsec);
}

extern "C" void *wdog_thread(void *arg) {
    WDOG_ID wd = static_cast<WDOG_ID>(arg);
    pthread_mutex_lock(&wd->lock);
    for (;;) {
        if (!wd->armed) {
            pthread_cond_wait(&wd->wake, &wd->lock);
        } else if (due_passed(wd->due)) {
            wd->armed = false;
            VOIDFUNCPTR routine = wd->routine;
            _Vx_usr_arg_t parameter = wd->parameter;
            pthread_mutex_unlock(&wd->lock);
            routine(parameter);
            pthread_mutex_lock(&wd->lock);
        } else {
            pthread_cond_timedwait(&wd->wake, &wd->lock, &wd->due);
        }
    }
}

bool valid(WDOG_ID wd) { return wd != nullptr && wd->magic.load() == kWdogMagic; }

}  // namespace

extern "C" {

WDOG_ID wdCreate(void) {
    WDOG_ID wd = new (std::nothrow) wdog();
    if (wd == nullptr) return nullptr;
    pthread_mutex_init(&wd->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wd->wake, &attr);
    pthread_condattr_destroy(&attr);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int rc = pthread_create(&wd->thread, nullptr, wdog_thread, wd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) {
        pthread_cond_destroy(&wd->wake);
        pthread_mutex_destroy(&wd->lock);
        delete wd;
        return nullptr;
    }
    pthread_setname_np(wd->thread, "wdLib");
    wd->magic.store(kWdogMagic);
    return wd;
}

STATUS wdStart(WDOG_ID wdId, int delay, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter) {
    if (!valid(wdId) || delay < 0 || routine == nullptr) return ERROR;
    pthread_mutex_lock(&wdId->lock);
    wdId->due = vx_deadline_after_ticks(delay);
    wdId->routine = routine;
    wdId->parameter = parameter;
    wdId->armed = true;
    pthread_cond_signal(&wdId->wake);
    pthread_mutex_unlock(&wdId->lock);
    return OK;
}

}  // extern "C"
