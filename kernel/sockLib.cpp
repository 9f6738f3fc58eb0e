// sockLib.cpp - the blocking socket calls, the socket buffer sizes and
// alarm(), taken over at link time (-Wl,--wrap=NAME): the module calls
// recv(), the linker sends it to __wrap_recv() here, which calls the C
// library's __real_recv().
//
// Blocking socket calls: a pending deletion of the calling task takes effect
// before the call and when the call returns EINTR. The fast path adds no
// system call.
//
// Buffer sizes: the host's stack reads a set SO_SNDBUF or SO_RCVBUF back
// doubled (it counts its own overhead in); the board's reads back what was
// set. So the stand-in marks, per descriptor, which of the two sizes were set
// (setsockopt), clears the marks of a new or closed descriptor (socket,
// close) and gives an accepted socket its listener's (accept); getsockopt
// halves the host's figure of a marked size: what the host granted, in the
// board's terms (the size asked, unless the host's limits changed it). A size
// never set reads as the host reports it. The marks are atomic bytes, without
// a lock, and no call gains a system call; send and recv do not touch them.
//
// alarm(): one POSIX timer per task, aimed at the task's thread
// (SIGEV_THREAD_ID), so SIGALRM reaches only the task that armed it.
#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core.h"

extern "C" {

int __real_socket(int, int, int);
int __real_accept(int, struct sockaddr *, socklen_t *);
int __real_close(int);
int __real_setsockopt(int, int, int, const void *, socklen_t);
int __real_getsockopt(int, int, int, void *, socklen_t *);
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

// Which buffer sizes were set on each descriptor. Descriptors from
// FD_SETSIZE up, which select() cannot take either, are not followed.
const unsigned char SNDBUF_SET = 0x1;
const unsigned char RCVBUF_SET = 0x2;
std::atomic<unsigned char> sizes_set[FD_SETSIZE];

std::atomic<unsigned char> *size_marks(int fd) {
    return fd >= 0 && fd < FD_SETSIZE ? &sizes_set[fd] : nullptr;
}

// The mark of a socket option, or 0 for an option that is no buffer size.
unsigned char size_mark(int level, int name) {
    if (level != SOL_SOCKET) return 0;
    if (name == SO_SNDBUF) return SNDBUF_SET;
    if (name == SO_RCVBUF) return RCVBUF_SET;
    return 0;
}

// A new descriptor starts with the given marks, whatever its number had.
void start_marks(int fd, unsigned char marks) {
    std::atomic<unsigned char> *m = size_marks(fd);
    if (m != nullptr) m->store(marks, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int __wrap_socket(int domain, int type, int protocol) {
    int s = __real_socket(domain, type, protocol);
    start_marks(s, 0);
    return s;
}

// An accepted socket has the buffer sizes of its listener, set ones included.
int __wrap_accept(int s, struct sockaddr *addr, socklen_t *len) {
    vx_checkpoint();
    int fd = after_call(__real_accept(s, addr, len));
    const std::atomic<unsigned char> *listener = size_marks(s);
    start_marks(fd, listener != nullptr ? listener->load(std::memory_order_relaxed) : 0);
    return fd;
}

// Cleared before the number is free for another socket.
int __wrap_close(int fd) {
    start_marks(fd, 0);
    return __real_close(fd);
}

int __wrap_setsockopt(int s, int level, int name, const void *value, socklen_t len) {
    int result = __real_setsockopt(s, level, name, value, len);
    unsigned char mark = size_mark(level, name);
    std::atomic<unsigned char> *m = size_marks(s);
    if (result == 0 && mark != 0 && m != nullptr) m->fetch_or(mark, std::memory_order_relaxed);
    return result;
}

int __wrap_getsockopt(int s, int level, int name, void *value, socklen_t *len) {
    int result = __real_getsockopt(s, level, name, value, len);
    unsigned char mark = size_mark(level, name);
    const std::atomic<unsigned char> *m = size_marks(s);
    if (result == 0 && mark != 0 && m != nullptr && *len == sizeof(int) &&
        (m->load(std::memory_order_relaxed) & mark) != 0) {
        int size;
        memcpy(&size, value, sizeof size);
        size /= 2;
        memcpy(value, &size, sizeof size);
    }
    return result;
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
