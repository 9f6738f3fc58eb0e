// sockLib.cpp - the blocking socket calls and alarm(), taken over at link
// time (-Wl,--wrap=NAME): the module calls recv(), the linker sends it to
// __wrap_recv() here, which calls the C library's __real_recv().
//
// Socket calls: a pending deletion of the calling task takes effect before the
// call and when the call returns EINTR. The fast path adds no system call.
//
// alarm(): one POSIX timer per task, aimed at the task's thread
// (SIGEV_THREAD_ID), so SIGALRM reaches only the task that armed it.
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core.h"

extern "C" {

int __real_accept(int, struct sockaddr *, socklen_t *);
int __real_connect(int, const struct sockaddr *, socklen_t);
ssize_t __real_recv(int, void *, size_t, int);
ssize_t __real_recvfrom(int, void *, size_t, int, struct sockaddr *, socklen_t *);
ssize_t __real_send(int, const void *, size_t, int);
ssize_t __real_sendto(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
int __real_select(int, fd_set *, fd_set *, fd_set *, struct timeval *);
unsigned int __real_alarm(unsigned int);

}  // extern "C"

namespace {

template <typename R>
R after_call(R result) {
    if (result < 0 && errno == EINTR) vx_checkpoint();
    return result;
}

}  // namespace

extern "C" {

int __wrap_accept(int s, struct sockaddr *addr, socklen_t *len) {
    vx_checkpoint();
    return after_call(__real_accept(s, addr, len));
}

int __wrap_connect(int s, const struct sockaddr *addr, socklen_t len) {
    vx_checkpoint();
    return after_call(__real_connect(s, addr, len));
}

ssize_t __wrap_recv(int s, void *buf, size_t len, int flags) {
    vx_checkpoint();
    return after_call(__real_recv(s, buf, len, flags));
}

ssize_t __wrap_recvfrom(int s, void *buf, size_t len, int flags, struct sockaddr *from,
                        socklen_t *fromlen) {
    vx_checkpoint();
    return after_call(__real_recvfrom(s, buf, len, flags, from, fromlen));
}

ssize_t __wrap_send(int s, const void *buf, size_t len, int flags) {
    vx_checkpoint();
    return after_call(__real_send(s, buf, len, flags));
}

ssize_t __wrap_sendto(int s, const void *buf, size_t len, int flags, const struct sockaddr *to,
                      socklen_t tolen) {
    vx_checkpoint();
    return after_call(__real_sendto(s, buf, len, flags, to, tolen));
}

int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
    vx_checkpoint();
    return after_call(__real_select(n, r, w, e, timeout));
}

unsigned int __wrap_alarm(unsigned int seconds) {
    WIND_TCB *self = vx_self();
    if (self == nullptr) return __real_alarm(seconds);
    if (!self->has_alarm) {
        if (seconds == 0) return 0;
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGALRM;
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &ev, &self->alarm_timer) != 0) return 0;
        self->has_alarm = true;
    }
    struct itimerspec next = {}, old = {};
    next.it_value.tv_sec = seconds;
    if (timer_settime(self->alarm_timer, 0, &next, &old) != 0) return 0;
    // As alarm(2): the seconds left, rounded, and at least 1 if any were left.
    unsigned int left = static_cast<unsigned int>(old.it_value.tv_sec);
    if (old.it_value.tv_nsec >= 500000000L) left++;
    if (left == 0 && old.it_value.tv_nsec > 0) left = 1;
    return left;
}

}  // extern "C"

void vx_alarm_release(WIND_TCB *tcb) {
    if (tcb->has_alarm) {
        timer_delete(tcb->alarm_timer);
        tcb->has_alarm = false;
    }
}
