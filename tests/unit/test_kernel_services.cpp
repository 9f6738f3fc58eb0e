// Services of the kernel stand-in besides tasks: semaphores, the per-task
// alarm, the interrupt lock, the log, the zero-copy socket calls, socket
// buffer sizes, the time base, the board's start and its displays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

/* ---- helpers ------------------------------------------------------------ */

// True once the thread, whose id its task stores when it starts, has been
// seen asleep twice in a row. At most 10 s.
bool wait_blocked(const std::atomic<pid_t> &tid) {
    int asleep = 0;
    for (int i = 0; i < 1000; i++) {
        pid_t t = tid;
        asleep = t != 0 && thread_state(t) == 'S' ? asleep + 1 : 0;
        if (asleep == 2) return true;
        pause_ms(10);
    }
    return false;
}

// Receives on a test socket give up after five seconds instead of hanging.
void bound_receives(int fd) {
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The tasks a test spawns and the handlers it installs are its own, and so
// is a capture of standard output or error: TearDown lets go of the capture
// whatever happened, showing what was caught when the test failed.
class kernelServices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kernelInit(-1), OK); }
    void TearDown() override {
        for (int fd : {1, 2}) {
            if (!capturing_[fd]) continue;
            std::string text = captured(fd);
            if (HasFailure())
                fprintf(stderr, "caught from standard %s:\n%s", fd == 1 ? "output" : "error",
                        text.c_str());
        }
        EXPECT_TRUE(tasks_.end()) << "a task of the test did not end";
        for (SEM_ID sem : sems_) semDelete(sem);
    }

    int spawn(const char *name, Body body, int priority = 100) {
        return tasks_.spawn(name, std::move(body), VX_TASK_WAITABLE, priority);
    }

    // A semaphore of the test, deleted once its tasks have ended.
    SEM_ID keep(SEM_ID sem) {
        if (sem != nullptr) sems_.push_back(sem);
        return sem;
    }

    // Catches what goes to standard output (1) or error (2) until captured().
    void capture(int fd) {
        if (fd == 1)
            testing::internal::CaptureStdout();
        else
            testing::internal::CaptureStderr();
        capturing_[fd] = true;
    }
    std::string captured(int fd) {
        capturing_[fd] = false;
        return fd == 1 ? testing::internal::GetCapturedStdout()
                       : testing::internal::GetCapturedStderr();
    }

    // Waits (bounded) for a waitable task and gives its status, or -1000.
    int finish(int tid, int seconds = 20) {
        int status = -1000;
        if (!wait_ended(tid, seconds) || taskWait(tid, &status) != OK) return -1000;
        return status;
    }

    TestTasks tasks_;
    std::vector<SEM_ID> sems_;
    bool capturing_[3] = {false, false, false};
};

/* ---- semaphores ------------------------------------------------------------ */

using kernelSem = kernelServices;

struct SemStep {
    bool give;       // semGive, else semTake with the time-out
    int timeout;
    STATUS expect;
    int error;       // errno expected with ERROR
};

struct SemCase {
    const char *name;
    SEM_B_STATE initial;
    std::vector<SemStep> steps;
};

const SemStep kGive = {true, 0, OK, 0};
const SemStep kTakeNow = {false, NO_WAIT, OK, 0};
const SemStep kTakeNowEmpty = {false, NO_WAIT, ERROR, EAGAIN};

// Sequences on one semaphore in one thread; every step returns at once.
TEST_F(kernelSem, BinarySemanticsInOneThread) {
    const SemCase cases[] = {
        {"empty, take", SEM_EMPTY, {kTakeNowEmpty}},
        {"full, take twice", SEM_FULL, {kTakeNow, kTakeNowEmpty}},
        {"give, take", SEM_EMPTY, {kGive, kTakeNow, kTakeNowEmpty}},
        {"two gives count once", SEM_EMPTY, {kGive, kGive, kTakeNow, kTakeNowEmpty}},
        {"full, give keeps one", SEM_FULL, {kGive, kTakeNow, kTakeNowEmpty}},
        {"given, timed take", SEM_EMPTY, {kGive, {false, 500, OK, 0}, kTakeNowEmpty}},
        {"full, endless take", SEM_FULL, {{false, WAIT_FOREVER, OK, 0}, kTakeNowEmpty}},
        {"reused after take", SEM_EMPTY, {kGive, kTakeNow, kGive, kTakeNow, kTakeNowEmpty}},
    };
    for (const SemCase &c : cases) {
        SCOPED_TRACE(c.name);
        SEM_ID sem = semBCreate(SEM_Q_FIFO, c.initial);
        ASSERT_NE(sem, nullptr);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            const SemStep &s = c.steps[i];
            errno = 0;
            double start = now_s();
            STATUS got = s.give ? semGive(sem) : semTake(sem, s.timeout);
            int error = errno;
            EXPECT_LT(now_s() - start, 2.0);
            EXPECT_EQ(got, s.expect);
            if (s.expect == ERROR) {
                EXPECT_EQ(error, s.error);
            }
        }
        EXPECT_EQ(semDelete(sem), OK);
    }
}

TEST_F(kernelSem, TakeTimesOutAfterAboutTheTicks) {
    const int ticks[] = {1, 10, 50};
    SEM_ID sem = keep(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY));
    ASSERT_NE(sem, nullptr);
    for (int n : ticks) {
        SCOPED_TRACE(n);
        errno = 0;
        double start = now_s();
        EXPECT_EQ(semTake(sem, n), ERROR);
        double elapsed = now_s() - start;
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(elapsed, n / 100.0 - 0.001);
        EXPECT_LT(elapsed, n / 100.0 + 2.0);
    }
}

// A give from another thread wakes a task that waits, with or without a
// time-out.
TEST_F(kernelSem, GiveWakesAWaitingTask) {
    const int timeouts[] = {WAIT_FOREVER, 1000};
    for (int timeout : timeouts) {
        SCOPED_TRACE(timeout);
        SEM_ID sem = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
        std::atomic<pid_t> thread{0};
        std::atomic<STATUS> got{1};
        int tid = spawn("tWaiter", [&, timeout] {
            thread = linux_tid();
            got = semTake(sem, timeout);
            return 0;
        });
        ASSERT_NE(tid, ERROR);
        ASSERT_TRUE(wait_blocked(thread));
        EXPECT_EQ(got, 1);
        double start = now_s();
        EXPECT_EQ(semGive(sem), OK);
        EXPECT_EQ(finish(tid), 0);
        EXPECT_LT(now_s() - start, 5.0);
        EXPECT_EQ(got, OK);
        EXPECT_EQ(semTake(sem, NO_WAIT), ERROR) << "the waiter's take left the count up";
    }
}

TEST_F(kernelSem, DeletedSemaphoreRefusesEverything) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    ASSERT_NE(sem, nullptr);
    ASSERT_EQ(semDelete(sem), OK);
    const int timeouts[] = {NO_WAIT, 5, WAIT_FOREVER};
    for (int timeout : timeouts) {
        SCOPED_TRACE(timeout);
        double start = now_s();
        EXPECT_EQ(semTake(sem, timeout), ERROR);
        EXPECT_LT(now_s() - start, 2.0);
    }
    EXPECT_EQ(semGive(sem), ERROR);
    EXPECT_EQ(semDelete(sem), ERROR);
    EXPECT_EQ(semTake(nullptr, NO_WAIT), ERROR);
    EXPECT_EQ(semGive(nullptr), ERROR);
    EXPECT_EQ(semDelete(nullptr), ERROR);
}

// Every task waiting on a semaphore returns ERROR when it is deleted, long
// before its own time-out.
TEST_F(kernelSem, DeleteWakesEveryWaiterWithError) {
    const struct {
        int waiters;
        int timeout;
    } cases[] = {{1, WAIT_FOREVER}, {3, WAIT_FOREVER}, {2, 3000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiters << " waiters, time-out " << c.timeout);
        SEM_ID sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        ASSERT_NE(sem, nullptr);
        std::vector<int> tids;
        std::atomic<pid_t> threads[3] = {{0}, {0}, {0}};
        std::atomic<STATUS> got[3] = {{1}, {1}, {1}};
        for (int i = 0; i < c.waiters; i++) {
            int timeout = c.timeout;
            int tid = spawn("tWaiter", [&, i, timeout] {
                threads[i] = linux_tid();
                got[i] = semTake(sem, timeout);
                return 0;
            });
            ASSERT_NE(tid, ERROR);
            tids.push_back(tid);
        }
        for (int i = 0; i < c.waiters; i++) ASSERT_TRUE(wait_blocked(threads[i]));
        double start = now_s();
        ASSERT_EQ(semDelete(sem), OK);
        for (int i = 0; i < c.waiters; i++) {
            EXPECT_EQ(finish(tids[i], 10), 0) << "waiter " << i << " still blocked";
            EXPECT_EQ(got[i], ERROR) << "waiter " << i;
        }
        EXPECT_LT(now_s() - start, 10.0);
    }
}

std::atomic<int> nudges{0};
extern "C" void count_nudge(int) { nudges++; }

// A waiter that signal handlers have kept interrupting (each time it goes
// back to waiting) still returns ERROR when the semaphore is deleted, be it
// after the signals have stopped or while they still come.
TEST_F(kernelSem, DeleteWakesAWaiterThatSignalsKeepInterrupting) {
    ASSERT_TRUE(tasks_.handle(SIGUSR1, count_nudge, 0));
    for (int round = 0; round < 12; round++) {
        const int timeout = round % 2 == 0 ? WAIT_FOREVER : 3000;
        const bool nudged_through_delete = round % 4 >= 2;
        SCOPED_TRACE(testing::Message() << "round " << round << ", time-out " << timeout
                                        << (nudged_through_delete ? ", signals go on" : ""));
        SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID may_end = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
        ASSERT_NE(sem, nullptr);
        ASSERT_NE(may_end, nullptr);
        std::atomic<pid_t> thread{0};
        std::atomic<pthread_t> handle{};
        std::atomic<STATUS> got{1};
        // The waiter outlives the signals aimed at it.
        int waiter = spawn("tWaiter", [&, timeout] {
            handle = pthread_self();
            thread = linux_tid();
            got = semTake(sem, timeout);
            semTake(may_end, 30 * sysClkRateGet());
            return 0;
        });
        ASSERT_NE(waiter, ERROR);
        ASSERT_TRUE(wait_blocked(thread));
        std::atomic<bool> stop{false};
        int nudger = spawn("tNudger", [&] {
            pthread_t target = handle;
            for (int i = 0; i < 200000 && !stop; i++) {
                pthread_kill(target, SIGUSR1);
                sched_yield();
            }
            return 0;
        });
        ASSERT_NE(nudger, ERROR);
        int before = nudges;
        double give_up = now_s() + 10.0;
        while (nudges - before < 50 && now_s() < give_up) pause_ms(1);
        EXPECT_GE(nudges - before, 50);
        if (!nudged_through_delete) {
            stop = true;
            EXPECT_EQ(finish(nudger), 0);
        }
        ASSERT_EQ(semDelete(sem), OK);
        for (int i = 0; i < 500 && got == 1; i++) pause_ms(10);
        stop = true;
        if (nudged_through_delete) {
            EXPECT_EQ(finish(nudger), 0);
        }
        EXPECT_EQ(got, ERROR) << "the waiter did not return";
        semGive(may_end);
        EXPECT_EQ(finish(waiter, 5), 0);
        if (HasFailure()) break;
    }
}

// A new semaphore may take the memory of a deleted one; it starts in the
// state it is created with, whatever the old one held.
TEST_F(kernelSem, NewSemaphoreStartsInItsOwnState) {
    const SEM_B_STATE states[] = {SEM_EMPTY, SEM_FULL};
    for (SEM_B_STATE state : states) {
        SCOPED_TRACE(state);
        SEM_ID old = semBCreate(SEM_Q_FIFO, SEM_FULL);
        ASSERT_NE(old, nullptr);
        ASSERT_EQ(semDelete(old), OK);
        SEM_ID sem = semBCreate(SEM_Q_FIFO, state);
        ASSERT_NE(sem, nullptr);
        if (state == SEM_FULL) {
            EXPECT_EQ(semTake(sem, NO_WAIT), OK);
        }
        EXPECT_EQ(semTake(sem, NO_WAIT), ERROR);
        EXPECT_EQ(semDelete(sem), OK);
    }
}

TEST_F(kernelSem, CreateRefusesBadArguments) {
    EXPECT_EQ(semBCreate(0x2, SEM_EMPTY), nullptr);
    EXPECT_EQ(semBCreate(SEM_Q_FIFO, static_cast<SEM_B_STATE>(2)), nullptr);
    EXPECT_EQ(semBCreate(SEM_Q_FIFO, static_cast<SEM_B_STATE>(-1)), nullptr);
}

/* ---- the per-task alarm ---------------------------------------------------- */

std::atomic<int> alarm_count{0};
std::atomic<int> alarm_task{0};

extern "C" void on_alarm(int) {
    alarm_task = taskIdSelf();
    alarm_count++;
}

// SIGALRM caught without SA_RESTART, so an alarm interrupts a blocked call;
// every test counts its own alarms.
class kernelAlarm : public kernelServices {
protected:
    void SetUp() override {
        kernelServices::SetUp();
        if (HasFatalFailure()) return;
        alarm_count = 0;
        alarm_task = 0;
        ASSERT_TRUE(tasks_.handle(SIGALRM, on_alarm, 0));
    }
};

// Task A arms alarm(1) and blocks in recv; task B, blocked in recv too, calls
// alarm(0) first, which must neither see nor cancel A's alarm. Only A is
// interrupted, after about a second, with EINTR; B goes on waiting and gets
// its data.
TEST_F(kernelAlarm, InterruptsOnlyTheTaskThatArmedIt) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    SEM_ID armed = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));

    std::atomic<ssize_t> a_got{-2}, b_got{-2};
    std::atomic<int> a_errno{0}, b_errno{0};
    std::atomic<unsigned> b_left{99};
    std::atomic<pid_t> b_thread{0};
    double a_elapsed = 0;
    int ta = spawn("tAlarmed", [&] {
        double start = now_s();
        alarm(1);
        semGive(armed);
        char c;
        ssize_t n = recv(a[0], &c, 1, 0);
        a_errno = errno;
        a_elapsed = now_s() - start;
        a_got = n;
        return 0;
    });
    ASSERT_NE(ta, ERROR);
    ASSERT_EQ(semTake(armed, 10 * sysClkRateGet()), OK);
    int tb = spawn("tBystander", [&] {
        b_thread = linux_tid();
        b_left = alarm(0);
        char c = 0;
        ssize_t n = recv(b[0], &c, 1, 0);
        b_errno = errno;
        b_got = n == 1 ? c : n;
        return 0;
    });
    ASSERT_NE(tb, ERROR);
    ASSERT_TRUE(wait_blocked(b_thread));

    EXPECT_EQ(finish(ta, 10), 0) << "the alarm never interrupted the recv";
    EXPECT_EQ(a_got, -1);
    EXPECT_EQ(a_errno, EINTR);
    EXPECT_GT(a_elapsed, 0.9);
    EXPECT_LT(a_elapsed, 5.0);
    EXPECT_EQ(alarm_count, 1);
    EXPECT_EQ(alarm_task, ta);

    EXPECT_EQ(thread_state(b_thread), 'S');
    EXPECT_EQ(b_left, 0u);
    EXPECT_EQ(b_got, -2) << "errno " << b_errno;
    ASSERT_EQ(send(b[1], "y", 1, 0), 1);
    EXPECT_EQ(finish(tb, 10), 0);
    EXPECT_EQ(b_got, 'y') << "errno " << b_errno;
    EXPECT_EQ(alarm_count, 1);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

struct AlarmCase {
    const char *name;
    unsigned first;      // armed first, unless 0
    int wait_ticks;      // then this long a sleep
    unsigned second;     // then this alarm call
    unsigned left;       // which returns this
    double valid_above;  // as long as more than this many seconds were left
};

void PrintTo(const AlarmCase &c, std::ostream *os) { *os << c.name; }

const AlarmCase kAlarms[] = {
    {"NothingPending", 0, 0, 1, 0, 0.0},
    {"ReplacedAtOnceGivesWholeSeconds", 5, 0, 1, 5, 4.5},
    {"RoundsToNearest", 3, 110, 0, 2, 1.5},           // at most 1.9 s left
    {"PartOfASecondCountsAsOne", 2, 155, 0, 1, 0.0},  // at most 0.45 s left
    {"CancelledAtOnce", 1, 0, 0, 1, 0.0},
};

class kernelAlarmReplace : public kernelAlarm, public ::testing::WithParamInterface<AlarmCase> {};

// The second alarm call gives the seconds left of the first, rounded to the
// nearest and at least 1 while any are left. After it, the signal comes when
// the second call says (taskDelay ends with EINTR), or never for alarm(0).
TEST_P(kernelAlarmReplace, GivesSecondsLeftAndTakesOver) {
    const AlarmCase c = GetParam();
    STATUS slept = 1, waited = 1;
    int slept_errno = 0, waited_errno = 0;
    unsigned left = 99;
    double armed_at = 0, replaced_at = 0, waited_s = 0;
    int count_before = -1;
    int tid = spawn("tAlarm", [&] {
        armed_at = now_s();
        if (c.first != 0) alarm(c.first);
        slept = c.wait_ticks > 0 ? taskDelay(c.wait_ticks) : OK;
        slept_errno = errno;
        left = alarm(c.second);
        replaced_at = now_s();
        count_before = alarm_count;
        double start = now_s();
        if (c.second != 0)
            waited = taskDelay(static_cast<int>(c.second) * 100 + 300);
        else  // past the point where the first alarm was due
            waited = taskDelay(static_cast<int>(c.first) * 100 - c.wait_ticks + 50);
        waited_errno = errno;
        waited_s = now_s() - start;
        return 0;
    });
    ASSERT_NE(tid, ERROR);
    ASSERT_EQ(finish(tid, 20), 0);
    // The least that can have been left when the first alarm was replaced.
    if (c.first != 0 && c.first - (replaced_at - armed_at) <= c.valid_above)
        GTEST_SKIP() << "the task ran too late to judge: " << replaced_at - armed_at << " s";
    EXPECT_EQ(slept, OK) << "errno " << slept_errno;
    EXPECT_EQ(count_before, 0);
    EXPECT_EQ(left, c.left);
    if (c.second != 0) {
        EXPECT_EQ(waited, ERROR);
        EXPECT_EQ(waited_errno, EINTR);
        EXPECT_GT(waited_s, c.second - 0.1);
        EXPECT_LT(waited_s, c.second + 1.5);
        EXPECT_EQ(alarm_count, 1);
        EXPECT_EQ(alarm_task, tid);
    } else {
        EXPECT_EQ(waited, OK) << "errno " << waited_errno;
        EXPECT_EQ(alarm_count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Alarms, kernelAlarmReplace, ::testing::ValuesIn(kAlarms),
                         [](const ::testing::TestParamInfo<AlarmCase> &info) {
                             return std::string(info.param.name);
                         });

// A signal handler that runs while a task waits on a semaphore does not end
// the wait: without a time-out the task still takes the semaphore when it is
// given; with one it times out at its time, not at the signal.
TEST_F(kernelAlarm, SemTakeWaitsOnThroughASignal) {
    const int timeouts[] = {WAIT_FOREVER, 200};
    for (int timeout : timeouts) {
        SCOPED_TRACE(timeout);
        alarm_count = 0;
        SEM_ID sem = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
        std::atomic<STATUS> got{1};
        std::atomic<int> error{0};
        double elapsed = 0;
        int tid = spawn("tSemAlarm", [&, timeout] {
            double start = now_s();
            alarm(1);
            got = semTake(sem, timeout);
            error = errno;
            elapsed = now_s() - start;
            return 0;
        });
        ASSERT_NE(tid, ERROR);
        for (int i = 0; i < 500 && alarm_count == 0; i++) pause_ms(10);
        ASSERT_EQ(alarm_count, 1);
        EXPECT_EQ(alarm_task, tid);
        pause_ms(100);
        if (timeout == WAIT_FOREVER) {
            EXPECT_EQ(got, 1) << "the signal ended the wait";
            semGive(sem);
            EXPECT_EQ(finish(tid), 0);
            EXPECT_EQ(got, OK);
        } else {
            EXPECT_EQ(finish(tid), 0);
            EXPECT_EQ(got, ERROR);
            EXPECT_EQ(error, ETIMEDOUT);
            EXPECT_GE(elapsed, 2.0 - 0.001);
            EXPECT_LT(elapsed, 4.0);
        }
    }
}

/* ---- the interrupt lock -------------------------------------------------------- */

// Two nested locks need two unlocks before another task gets in.
TEST_F(kernelServices, IntLockNestsAndKeepsOtherTasksOut) {
    int outer = intLock();
    int inner = intLock();
    EXPECT_EQ(inner, outer + 1);
    SEM_ID got = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    int tid = spawn("tLocker", [&] {
        int key = intLock();
        semGive(got);
        intUnlock(key);
        return 0;
    });
    ASSERT_NE(tid, ERROR);
    EXPECT_EQ(semTake(got, sysClkRateGet() / 5), ERROR);
    intUnlock(inner);
    EXPECT_EQ(semTake(got, sysClkRateGet() / 5), ERROR) << "one unlock let the task in";
    intUnlock(outer);
    EXPECT_EQ(semTake(got, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(finish(tid), 0);
    // Free again for this thread, at depth one.
    int again = intLock();
    EXPECT_EQ(again, outer);
    intUnlock(again);
}

/* ---- the log ------------------------------------------------------------------- */

enum class LogFrom { TaskBody, SignalInTask, DeleteHook, SignalOutsideTasks };

struct LogCase {
    const char *name;
    LogFrom from;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

const LogCase kLogs[] = {
    {"TaskBody", LogFrom::TaskBody},
    {"SignalHandlerInATask", LogFrom::SignalInTask},
    {"DeleteHook", LogFrom::DeleteHook},
    {"SignalHandlerOutsideTasks", LogFrom::SignalOutsideTasks},
};

extern "C" void log_from_handler(int) {
    logMsg("logged by a signal handler: %d %d\n", 17, 4, 0, 0, 0, 0);
}

void log_from_hook(WIND_TCB *tcb) {
    logMsg("logged by a delete hook for 0x%x\n", taskIdFromTcb(tcb), 0, 0, 0, 0, 0);
}

class kernelLog : public kernelServices, public ::testing::WithParamInterface<LogCase> {
protected:
    void TearDown() override {
        taskDeleteHookDelete(log_from_hook);
        kernelServices::TearDown();
    }
};

// The message comes out on standard error, formatted, after the sender's id
// and name ("interrupt" outside tasks). A hook's message carries the task
// running the hook: the deleter.
TEST_P(kernelLog, PrintsLaterOnStandardError) {
    ASSERT_TRUE(tasks_.handle(SIGUSR1, log_from_handler, 0));
    ASSERT_EQ(taskDeleteHookAdd(log_from_hook), OK);

    char expected[160] = "";
    capture(2);
    switch (GetParam().from) {
        case LogFrom::TaskBody: {
            int tid = spawn("tLogBody", [] {
                return logMsg("logged by task %s number %d\n",
                              reinterpret_cast<_Vx_usr_arg_t>("body"), 3, 0, 0, 0, 0);
            });
            ASSERT_NE(tid, ERROR);
            EXPECT_EQ(finish(tid), OK);
            snprintf(expected, sizeof expected, "0x%x (tLogBody): logged by task body number 3\n",
                     tid);
            break;
        }
        case LogFrom::SignalInTask: {
            int tid = spawn("tLogSig", [] { return pthread_kill(pthread_self(), SIGUSR1); });
            ASSERT_NE(tid, ERROR);
            EXPECT_EQ(finish(tid), 0);
            snprintf(expected, sizeof expected, "0x%x (tLogSig): logged by a signal handler: 17 4\n",
                     tid);
            break;
        }
        case LogFrom::DeleteHook: {
            SEM_ID never = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
            int victim = spawn("tLogVictim", [&] { return semTake(never, WAIT_FOREVER); });
            ASSERT_NE(victim, ERROR);
            std::atomic<int> deleted{1};
            int deleter = spawn("tLogDeleter", [&] {
                deleted = taskDelete(victim);
                return 0;
            });
            ASSERT_NE(deleter, ERROR);
            EXPECT_EQ(finish(deleter), 0);
            EXPECT_EQ(deleted, OK);
            snprintf(expected, sizeof expected,
                     "0x%x (tLogDeleter): logged by a delete hook for 0x%x\n", deleter, victim);
            break;
        }
        case LogFrom::SignalOutsideTasks:
            ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
            snprintf(expected, sizeof expected, "interrupt: logged by a signal handler: 17 4\n");
            break;
    }
    logFlush();
    std::string err = captured(2);
    EXPECT_NE(err.find(expected), std::string::npos) << "expected: " << expected << "got: " << err;
}

INSTANTIATE_TEST_SUITE_P(Senders, kernelLog, ::testing::ValuesIn(kLogs),
                         [](const ::testing::TestParamInfo<LogCase> &info) {
                             return std::string(info.param.name);
                         });

// With the log task held up in its first print, the queue takes 64 messages
// and drops the 65th with ERROR; afterwards all 64 come out in order.
TEST_F(kernelServices, LogQueueHoldsSixtyFourMessagesInOrder) {
    capture(2);
    flockfile(stderr);
    std::vector<int> results;
    for (int i = 0; i < 65; i++) results.push_back(logMsg("queued %d\n", i, 0, 0, 0, 0, 0));
    funlockfile(stderr);
    logFlush();
    std::string err = captured(2);
    for (int i = 0; i < 64; i++) EXPECT_EQ(results[i], OK) << i;
    EXPECT_EQ(results[64], ERROR);
    size_t pos = 0;
    for (int i = 0; i < 64; i++) {
        char line[64];
        snprintf(line, sizeof line, "interrupt: queued %d\n", i);
        size_t at = err.find(line, pos);
        ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << err;
        pos = at + strlen(line);
    }
    EXPECT_EQ(err.find("queued 64\n"), std::string::npos);
    EXPECT_EQ(logMsg("after %d\n", 1, 0, 0, 0, 0, 0), OK);
    EXPECT_EQ(logMsg(nullptr, 0, 0, 0, 0, 0, 0), ERROR);
    logFlush();
}

/* ---- zero-copy socket calls ------------------------------------------------------ */

// Every buffer a test was given is released by its end, and none is
// released or used once it is not the test's, unless the test says so.
class kernelZbuf : public kernelServices {
protected:
    void SetUp() override {
        kernelServices::SetUp();
        misuses_ = zbufMisuses();
    }
    void TearDown() override {
        EXPECT_EQ(zbufOutstanding(), 0) << "buffers never released";
        EXPECT_EQ(zbufMisuses() - misuses_, expected_misuses_);
        kernelServices::TearDown();
        for (int fd : fds_) close(fd);
    }
    unsigned long misuses_ = 0;
    unsigned long expected_misuses_ = 0;
    // A connected stream pair, over AF_UNIX or loopback TCP.
    void make_pair(bool tcp, int fds[2]) {
        if (tcp) {
            ASSERT_TRUE(tcp_pair(fds));
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        }
        fds_.push_back(fds[0]);
        fds_.push_back(fds[1]);
        bound_receives(fds[0]);
        bound_receives(fds[1]);
    }
    std::vector<int> fds_;
};

std::atomic<int> freed_count{0};
std::atomic<_Vx_usr_arg_t> freed_arg{0};
void note_free(_Vx_usr_arg_t arg) {
    freed_arg = arg;
    freed_count++;
}

// Bytes sent with zbufSockBufSend arrive through zbufSockRecv, over both
// kinds of stream, and the sender's buffer is handed back once.
TEST_F(kernelZbuf, SendAndReceiveCarryTheBytes) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "loopback TCP" : "socketpair");
        int s[2];
        make_pair(tcp, s);
        freed_count = 0;
        char out[] = "zero-copy\0bytes";
        const int n = sizeof out;
        EXPECT_EQ(zbufSockBufSend(s[0], out, n, note_free, 0x1234, 0), n);
        EXPECT_EQ(freed_count, 1);
        EXPECT_EQ(freed_arg, 0x1234);

        std::string got;
        for (int i = 0; i < 10 && static_cast<int>(got.size()) < n; i++) {
            int len = 100;
            ZBUF_ID z = zbufSockRecv(s[1], 0, &len);
            ASSERT_NE(z, nullptr) << "errno " << errno;
            ASSERT_GT(len, 0);
            EXPECT_EQ(zbufLength(z), len);
            got.append(zbufData(z), static_cast<size_t>(len));
            EXPECT_EQ(zbufDelete(z), OK);
        }
        EXPECT_EQ(got, std::string(out, n));

        // End of stream: no buffer, length 0.
        ASSERT_EQ(shutdown(s[0], SHUT_WR), 0);
        int len = 100;
        EXPECT_EQ(zbufSockRecv(s[1], 0, &len), nullptr);
        EXPECT_EQ(len, 0);
    }
}

// A buffer is the receiver's until it releases it: after that, or for an
// id never given out, a release fails and a use gives nothing, each counted
// as a misuse; one not yet released counts as outstanding.
TEST_F(kernelZbuf, BufferIsTheReceiversUntilReleased) {
    int s[2];
    make_pair(false, s);
    ASSERT_EQ(send(s[0], "abcdef", 6, 0), 6);
    int len = 3;
    ZBUF_ID first = zbufSockRecv(s[1], 0, &len);
    len = 3;
    ZBUF_ID second = zbufSockRecv(s[1], 0, &len);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(zbufOutstanding(), 2);
    EXPECT_EQ(zbufDelete(first), OK);
    EXPECT_EQ(zbufOutstanding(), 1) << "the second is still the receiver's";
    EXPECT_EQ(std::string(zbufData(second), 3), "def");

    EXPECT_EQ(zbufDelete(first), ERROR) << "released twice";
    EXPECT_EQ(zbufData(first), nullptr) << "used after its release";
    EXPECT_EQ(zbufLength(first), ERROR);
    char not_a_buffer[64] = {};
    EXPECT_EQ(zbufDelete(reinterpret_cast<ZBUF_ID>(not_a_buffer)), ERROR);
    EXPECT_EQ(zbufDelete(nullptr), ERROR);
    expected_misuses_ = 5;
    EXPECT_EQ(zbufDelete(second), OK);
}

struct RecvCase {
    const char *name;
    const char *sent;      // before the call
    const char *later;     // by another task shortly after, or null
    int flags;
    int room;
    int len;               // *pLen after the call
    int error;             // errno when len is -1
    const char *got;       // the bytes of the buffer
    const char *then;      // what a plain receive gives next, or null
};

TEST_F(kernelZbuf, ReceiveFlagsAndLengths) {
    const RecvCase cases[] = {
        {"plain", "abcdef", nullptr, 0, 100, 6, 0, "abcdef", nullptr},
        {"short room", "abcdef", nullptr, 0, 4, 4, 0, "abcd", "ef"},
        {"peek leaves the bytes", "abcdef", nullptr, ZBUF_MSG_PEEK, 100, 6, 0, "abcdef", "abcdef"},
        {"dontwait on empty", "", nullptr, ZBUF_MSG_DONTWAIT, 100, -1, EAGAIN, nullptr, nullptr},
        {"waitall waits for the rest", "abc", "def", ZBUF_MSG_WAITALL, 6, 6, 0, "abcdef", nullptr},
        {"flag the board lacks", "abc", nullptr, 0x8, 100, -1, EINVAL, nullptr, "abc"},
        {"no room", "abc", nullptr, 0, 0, -1, EINVAL, nullptr, "abc"},
    };
    for (const RecvCase &c : cases) {
        SCOPED_TRACE(c.name);
        int s[2];
        make_pair(false, s);
        if (*c.sent != '\0') {
            ASSERT_EQ(send(s[0], c.sent, strlen(c.sent), 0), static_cast<ssize_t>(strlen(c.sent)));
        }
        int sender = ERROR;
        if (c.later != nullptr) {
            const char *later = c.later;
            int fd = s[0];
            sender = spawn("tLater", [=] {
                taskDelay(20);
                return send(fd, later, strlen(later), 0) == static_cast<ssize_t>(strlen(later))
                           ? 0
                           : 1;
            });
            ASSERT_NE(sender, ERROR);
        }
        int len = c.room;
        errno = 0;
        double start = now_s();
        ZBUF_ID z = zbufSockRecv(s[1], c.flags, &len);
        int error = errno;
        EXPECT_LT(now_s() - start, 3.0);
        EXPECT_EQ(len, c.len);
        if (c.got == nullptr) {
            EXPECT_EQ(z, nullptr);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_NE(z, nullptr);
            EXPECT_EQ(std::string(zbufData(z), static_cast<size_t>(zbufLength(z))), c.got);
            EXPECT_EQ(zbufDelete(z), OK);
        }
        if (sender != ERROR) {
            EXPECT_EQ(finish(sender), 0);
        }
        if (c.then != nullptr) {
            int next = 100;
            ZBUF_ID z2 = zbufSockRecv(s[1], 0, &next);
            ASSERT_NE(z2, nullptr);
            EXPECT_EQ(std::string(zbufData(z2), static_cast<size_t>(next)), c.then);
            zbufDelete(z2);
        }
    }
    int len = 10;
    EXPECT_EQ(zbufSockRecv(-1, 0, &len), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(zbufSockRecv(-1, 0, nullptr), nullptr);
}

// Failed sends give ERROR with errno, still hand the buffer back, and a peer
// that has gone away does not kill the process with SIGPIPE.
TEST_F(kernelZbuf, SendFailures) {
    int s[2];
    make_pair(false, s);
    int closed[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, closed), 0);
    close(closed[1]);
    fds_.push_back(closed[0]);
    char buf[] = "data";
    const struct {
        const char *what;
        int fd;
        int len;
        int flags;
        int error;
    } cases[] = {
        {"bad socket", -1, 4, 0, EBADF},
        {"peer gone", closed[0], 4, 0, EPIPE},
        {"flag the board lacks", s[0], 4, 0x8, EINVAL},
        {"negative length", s[0], -1, 0, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(zbufSockBufSend(c.fd, buf, c.len, nullptr, 0, c.flags), ERROR);
        EXPECT_EQ(errno, c.error);
    }
    freed_count = 0;
    EXPECT_EQ(zbufSockBufSend(closed[0], buf, 4, note_free, 7, 0), ERROR);
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(freed_arg, 7);
}

TEST_F(kernelZbuf, DeleteRefusesWhatIsNoBuffer) {
    alignas(16) unsigned char junk[64] = {};
    EXPECT_EQ(zbufDelete(reinterpret_cast<ZBUF_ID>(junk)), ERROR);
    EXPECT_EQ(zbufDelete(nullptr), ERROR);
    EXPECT_EQ(zbufLength(nullptr), ERROR);
    EXPECT_EQ(zbufData(nullptr), nullptr);
    expected_misuses_ = 4;
}

/* ---- socket buffer sizes ---------------------------------------------------------- */

// The host stack's own figure of a buffer size, read past the stand-in.
int host_size(int fd, int option) {
    int size = -1;
    socklen_t len = sizeof size;
    if (syscall(SYS_getsockopt, fd, SOL_SOCKET, option, &size, &len) != 0) return -1;
    return size;
}

// A buffer size as the module reads it; -1 on failure.
int read_size(int fd, int option) {
    int size = -1;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0 || len != sizeof size) return -1;
    return size;
}

int set_size(int fd, int option, int size) {
    return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// A figure of /proc/sys/net/core, or -1.
long net_core(const char *name) {
    std::string path = std::string("/proc/sys/net/core/") + name;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long value = -1;
    if (fscanf(f, "%ld", &value) != 1) value = -1;
    fclose(f);
    return value;
}

class kernelSockSizes : public kernelServices {
protected:
    void TearDown() override {
        kernelServices::TearDown();
        for (int fd : fds_) close(fd);
    }
    int keep(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // A loopback listener with the sizes given set on it (0: left unset) and
    // a connection from *caller waiting to be accepted; -1 on failure.
    int listener_with_caller(int send, int recv, int *caller) {
        int listener = keep(socket(AF_INET, SOCK_STREAM, 0));
        if (listener < 0) return -1;
        if ((send > 0 && set_size(listener, SO_SNDBUF, send) != 0) ||
            (recv > 0 && set_size(listener, SO_RCVBUF, recv) != 0))
            return -1;
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return -1;
        *caller = keep(socket(AF_INET, SOCK_STREAM, 0));
        if (*caller < 0 || connect(*caller, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return -1;
        return listener;
    }
    std::vector<int> fds_;
};

// A size that was set reads back as set, or as the host's most when more was
// asked; a size never set reads back as the host stack's default.
TEST_F(kernelSockSizes, SetSizesReadBackAsSetOthersAsTheHostDefault) {
    const long send_max = net_core("wmem_max"), recv_max = net_core("rmem_max");
    ASSERT_GE(send_max, 65536);
    ASSERT_GE(recv_max, 65536);
    const struct {
        const char *name;
        int type;
        int send, recv;  // 0: left unset
    } cases[] = {
        {"stream, both set", SOCK_STREAM, 16384, 65536},
        {"stream, send set", SOCK_STREAM, 32768, 0},
        {"datagram, receive set", SOCK_DGRAM, 0, 9000},
        {"datagram, none set", SOCK_DGRAM, 0, 0},
        {"stream, more than the host's most", SOCK_STREAM, 1 << 30, 1 << 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = keep(socket(AF_INET, c.type, 0));
        ASSERT_GE(fd, 0);
        if (c.send > 0) {
            ASSERT_EQ(set_size(fd, SO_SNDBUF, c.send), 0);
        }
        if (c.recv > 0) {
            ASSERT_EQ(set_size(fd, SO_RCVBUF, c.recv), 0);
        }
        EXPECT_EQ(read_size(fd, SO_SNDBUF), c.send > 0 ? std::min<long>(c.send, send_max)
                                                       : host_size(fd, SO_SNDBUF));
        EXPECT_EQ(read_size(fd, SO_RCVBUF), c.recv > 0 ? std::min<long>(c.recv, recv_max)
                                                       : host_size(fd, SO_RCVBUF));
    }
}

// A descriptor number given out again after a close, whichever call gives it
// and however the old socket was closed, has no size set.
TEST_F(kernelSockSizes, ReusedDescriptorHasNoSizeSet) {
    int caller = -1;
    const int listener = listener_with_caller(0, 0, &caller);
    ASSERT_GE(listener, 0) << "errno " << errno;
    const struct {
        const char *name;
        bool by_stdio;  // the old socket closed by fclose, past the stand-in
        std::function<int()> open;
    } cases[] = {
        {"stream socket", false, [] { return socket(AF_INET, SOCK_STREAM, 0); }},
        {"datagram socket", false, [] { return socket(AF_INET, SOCK_DGRAM, 0); }},
        {"socket pair", false,
         [this] {
             int sv[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
             keep(sv[1]);
             return sv[0];
         }},
        {"accepted socket", false, [listener] { return accept(listener, nullptr, nullptr); }},
        {"stream socket after fclose", true, [] { return socket(AF_INET, SOCK_STREAM, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int old = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(old, 0);
        ASSERT_EQ(set_size(old, SO_SNDBUF, 16384), 0);
        ASSERT_EQ(set_size(old, SO_RCVBUF, 16384), 0);
        EXPECT_EQ(read_size(old, SO_SNDBUF), 16384);
        if (c.by_stdio) {
            FILE *f = fdopen(old, "r+");
            ASSERT_NE(f, nullptr);
            fclose(f);
        } else {
            close(old);
        }
        int fd = keep(c.open());
        ASSERT_EQ(fd, old) << "the number was not given out again";
        EXPECT_EQ(read_size(fd, SO_SNDBUF), host_size(fd, SO_SNDBUF));
        EXPECT_EQ(read_size(fd, SO_RCVBUF), host_size(fd, SO_RCVBUF));
    }
}

// An accepted socket starts with the sizes set on its listener, as on the
// board; the connecting socket has its own.
TEST_F(kernelSockSizes, AcceptedSocketTakesTheListenersSetSizes) {
    const struct {
        const char *name;
        int send, recv;  // set on the listener; 0: left unset
    } cases[] = {
        {"both set", 32768, 65536},
        {"receive set", 0, 24576},
        {"none set", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int caller = -1;
        int listener = listener_with_caller(c.send, c.recv, &caller);
        ASSERT_GE(listener, 0) << "errno " << errno;
        int accepted = keep(accept(listener, nullptr, nullptr));
        ASSERT_GE(accepted, 0) << "errno " << errno;
        for (int fd : {listener, accepted}) {
            SCOPED_TRACE(fd == listener ? "listener" : "accepted");
            EXPECT_EQ(read_size(fd, SO_SNDBUF), c.send > 0 ? c.send : host_size(fd, SO_SNDBUF));
            EXPECT_EQ(read_size(fd, SO_RCVBUF), c.recv > 0 ? c.recv : host_size(fd, SO_RCVBUF));
        }
        EXPECT_EQ(read_size(caller, SO_SNDBUF), host_size(caller, SO_SNDBUF));
        EXPECT_EQ(read_size(caller, SO_RCVBUF), host_size(caller, SO_RCVBUF));
    }
}

/* ---- time base ------------------------------------------------------------------- */

uint64_t time_base() {
    uint32_t upper = 0, lower = 0;
    vxTimeBaseGet(&upper, &lower);
    return (static_cast<uint64_t>(upper) << 32) | lower;
}

TEST_F(kernelServices, TimeBaseCountsAtThreeHundredMegahertz) {
    uint64_t previous = time_base();
    for (int i = 0; i < 1000; i++) {
        uint64_t now = time_base();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Each reading between two clock readings: the rate lies between the
    // count over the outer and over the inner interval.
    double before_first = now_s();
    uint64_t first = time_base();
    double after_first = now_s();
    taskDelay(sysClkRateGet() / 2);
    double before_last = now_s();
    uint64_t last = time_base();
    double after_last = now_s();
    ASSERT_GT(last, first);
    double counted = static_cast<double>(last - first);
    EXPECT_LE(counted / (after_last - before_first), 300e6 * 1.01);
    EXPECT_GE(counted / (before_last - after_first), 300e6 * 0.99);
    // The monotonic clock in units of 1/300 us.
    EXPECT_NEAR(static_cast<double>(time_base()) / 300e6, now_s(), 1.0);
}

/* ---- the board: start, version, displays ------------------------------------------ */

// What the first start of a board did. A board starts once in a process, so
// the start is made by a child forked while this program is being loaded,
// before it has any thread (a process with threads cannot be forked
// safely); the test reads the child's account of it.
struct FirstStart {
    int cpu_before_start;        // kernelCpu()
    int forbidden;               // a processor the process may not use, or -1
    STATUS forbidden_start;      // kernelInit(forbidden)
    int cpu_after_refusal;       // kernelCpu()
    int runs_on;                 // the one processor the process was pinned to
    STATUS start, second_start;  // kernelInit(-1), twice
    int cpu;                     // kernelCpu() then
    int process_cpus;            // processors the process may use then
    int process_on_board_cpu;    // 1 when the board's is one of them
    STATUS task_ended;           // a task spawned then, waited for
    int task_cpus;               // processors the task may use
    int task_on_board_cpu;       // 1 when the board's is one of them
};

FirstStart start_board_first_time() {
    FirstStart r;
    memset(&r, 0xff, sizeof r);
    r.cpu_before_start = kernelCpu();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return r;
    int highest = CPU_SETSIZE - 1;
    while (highest >= 0 && !CPU_ISSET(highest, &allowed)) highest--;
    r.forbidden = 0;
    while (r.forbidden < CPU_SETSIZE && CPU_ISSET(r.forbidden, &allowed)) r.forbidden++;
    if (r.forbidden == CPU_SETSIZE) r.forbidden = -1;
    if (r.forbidden >= 0) {
        r.forbidden_start = kernelInit(r.forbidden);
        r.cpu_after_refusal = kernelCpu();
    }

    // Without a processor the board stays on the one it was started on.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(highest, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return r;
    r.runs_on = highest;
    r.start = kernelInit(-1);
    r.cpu = kernelCpu();
    r.second_start = kernelInit(-1);
    cpu_set_t now;
    if (sched_getaffinity(0, sizeof now, &now) != 0) return r;
    r.process_cpus = CPU_COUNT(&now);
    r.process_on_board_cpu = r.cpu >= 0 && CPU_ISSET(r.cpu, &now) ? 1 : 0;

    // Tasks run there too.
    Body body = [&r] {
        cpu_set_t mine;
        sched_getaffinity(0, sizeof mine, &mine);
        r.task_cpus = CPU_COUNT(&mine);
        r.task_on_board_cpu = r.cpu >= 0 && CPU_ISSET(r.cpu, &mine) ? 1 : 0;
        return 0;
    };
    int tid = taskSpawn("tWhere", 100, VX_TASK_WAITABLE, 4096, run_body,
                        reinterpret_cast<_Vx_usr_arg_t>(&body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status = -1;
    r.task_ended = tid != ERROR && wait_ended(tid) && taskWait(tid, &status) == OK ? OK : ERROR;
    return r;
}

// The child that makes the first start, and its account.
class FirstStartChild {
public:
    FirstStartChild() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            FirstStart r = start_board_first_time();
            _exit(write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
        }
        close(fds[1]);
        account_ = pid_ > 0 ? fds[0] : -1;
        if (pid_ < 0) close(fds[0]);
    }
    ~FirstStartChild() {
        if (account_ >= 0) close(account_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The account, waited for at most 30 s the first time; false without one.
    bool read_account(FirstStart *r) {
        if (account_ >= 0) {
            struct pollfd p = {account_, POLLIN, 0};
            got_ = poll(&p, 1, 30000) == 1 &&
                   read(account_, &start_, sizeof start_) == static_cast<ssize_t>(sizeof start_);
            close(account_);
            account_ = -1;
        }
        *r = start_;
        return got_;
    }

private:
    pid_t pid_ = -1;
    int account_ = -1;
    bool got_ = false;
    FirstStart start_ = {};
};

FirstStartChild first_start;

TEST(kernelBoard, FirstStartPinsToOneAllowedProcessor) {
    FirstStart r;
    ASSERT_TRUE(first_start.read_account(&r)) << "the child gave no account of the start";
    EXPECT_EQ(r.cpu_before_start, -1);
    if (r.forbidden >= 0) {
        SCOPED_TRACE(testing::Message() << "processor " << r.forbidden << " is not allowed");
        EXPECT_EQ(r.forbidden_start, ERROR);
        EXPECT_EQ(r.cpu_after_refusal, -1);
    }
    ASSERT_GE(r.runs_on, 0);
    EXPECT_EQ(r.start, OK);
    EXPECT_EQ(r.cpu, r.runs_on);
    EXPECT_EQ(r.second_start, OK) << "a second start is harmless";
    EXPECT_EQ(r.process_cpus, 1);
    EXPECT_EQ(r.process_on_board_cpu, 1);
    ASSERT_EQ(r.task_ended, OK);
    EXPECT_EQ(r.task_cpus, 1);
    EXPECT_EQ(r.task_on_board_cpu, 1);
}

TEST_F(kernelServices, VersionNamesTheStandInAndTheHostRelease) {
    struct utsname host;
    ASSERT_EQ(uname(&host), 0);
    ASSERT_NE(vxWorksVersion, nullptr);
    std::string version = vxWorksVersion;
    EXPECT_NE(version.find("stand-in"), std::string::npos) << version;
    EXPECT_NE(version.find(host.release), std::string::npos) << version;
}

TEST_F(kernelServices, PoolShowsPrintTheHostFigures) {
    const struct {
        void (*show)(void);
        const char *title;
    } shows[] = {
        {netStackSysPoolShow, "system pool"},
        {netStackDataPoolShow, "data pool"},
    };
    for (const auto &s : shows) {
        SCOPED_TRACE(s.title);
        capture(1);
        s.show();
        std::string out = captured(1);
        EXPECT_EQ(out.rfind(s.title, 0), 0u) << out;
        // A title and at least one line of figures (or of their absence).
        size_t lines = 0;
        for (char ch : out) lines += ch == '\n';
        EXPECT_GE(lines, 2u) << out;
    }
}

}  // namespace
