// Tasks of the kernel stand-in: spawning, the ways a task ends, delete hooks,
// deletion of blocked and computing tasks, taskWait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

/* ---- helpers ------------------------------------------------------------ */

// True once the thread has been seen asleep twice in a row, i.e. it sits in
// the blocking call it was about to make. At most ten seconds.
bool wait_blocked(pid_t tid) {
    int asleep = 0;
    for (int i = 0; i < 1000; i++) {
        asleep = thread_state(tid) == 'S' ? asleep + 1 : 0;
        if (asleep == 2) return true;
        pause_ms(10);
    }
    return false;
}

// True once the thread is gone from the process. At most five seconds.
bool wait_thread_gone(pid_t tid) {
    for (int i = 0; i < 500; i++) {
        if (thread_state(tid) == 0) return true;
        pause_ms(10);
    }
    return false;
}

// What the delete hook saw for one ending task.
struct HookCall {
    int tid;            // taskIdFromTcb
    int self;           // taskIdSelf() inside the hook
    STATUS verify;      // taskIdVerify(tid) inside the hook
};

std::mutex hook_mutex;
std::vector<HookCall> hook_calls;

void record_hook(WIND_TCB *tcb) {
    int tid = taskIdFromTcb(tcb);
    HookCall call = {tid, taskIdSelf(), taskIdVerify(tid)};
    std::lock_guard<std::mutex> guard(hook_mutex);
    hook_calls.push_back(call);
}

std::vector<HookCall> hook_calls_for(int tid) {
    std::lock_guard<std::mutex> guard(hook_mutex);
    std::vector<HookCall> found;
    for (const HookCall &c : hook_calls)
        if (c.tid == tid) found.push_back(c);
    return found;
}

// A listening loopback socket on an ephemeral port; its address in *addr.
int loopback_listener(int backlog, struct sockaddr_in *addr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (bind(s, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Thread creations that the host refuses: this program is linked with
// pthread_create taken over (see tests/CMakeLists.txt).
std::atomic<int> creations_to_refuse{0};
std::atomic<int> refusal_error{0};

// Every test starts the board and installs the recording delete hook; the
// tasks it spawns and the sockets and semaphores it keeps are its own, and at
// its end every such task has ended before they are closed and deleted.
class kernelTasks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        {
            std::lock_guard<std::mutex> guard(hook_mutex);
            hook_calls.clear();
        }
        ASSERT_EQ(taskDeleteHookAdd(record_hook), OK);
    }
    void TearDown() override {
        creations_to_refuse = 0;
        EXPECT_TRUE(tasks_.end()) << "a task of the test did not end";
        for (int fd : fds_) close(fd);
        for (SEM_ID sem : sems_) semDelete(sem);
        taskDeleteHookDelete(record_hook);
    }

    int spawn(const char *name, Body body, int options = VX_TASK_WAITABLE, int priority = 100) {
        return tasks_.spawn(name, std::move(body), options, priority);
    }
    int keep(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    SEM_ID keep(SEM_ID sem) {
        if (sem != nullptr) sems_.push_back(sem);
        return sem;
    }

    // taskDelete(victim) called by a task of its own. What the deleter finds
    // is written here, held by the deleter too, so that a late return
    // touches nothing of the test's.
    struct Deletion {
        int deleter = ERROR;
        SEM_ID done = nullptr;          // given when taskDelete has returned
        std::atomic<pid_t> thread{0};   // the deleter's thread, once it runs
        std::atomic<STATUS> status{1};  // neither OK nor ERROR until it returned
        ~Deletion() {
            if (done != nullptr) semDelete(done);
        }
    };

    std::shared_ptr<Deletion> start_delete(int victim) {
        auto deletion = std::make_shared<Deletion>();
        deletion->done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (deletion->done == nullptr) return deletion;
        deletion->deleter = spawn("tDeleter", [deletion, victim] {
            deletion->thread = linux_tid();
            deletion->status = taskDelete(victim);
            semGive(deletion->done);
            return 0;
        });
        return deletion;
    }

    // True once the deleter sleeps in taskDelete, its first signal sent.
    static bool deleting(const Deletion &deletion) {
        for (int i = 0; i < 500 && deletion.thread == 0; i++) pause_ms(10);
        return deletion.thread != 0 && wait_blocked(deletion.thread);
    }

    // True when taskDelete returns within the ticks.
    static bool returns_within(const Deletion &deletion, int ticks) {
        return deletion.done != nullptr && semTake(deletion.done, ticks) == OK;
    }

    // True when taskDelete returns within the seconds and the deleter ends.
    static bool finish_delete(const Deletion &deletion, int seconds = 20) {
        int status = -1;
        return returns_within(deletion, seconds * sysClkRateGet()) &&
               wait_ended(deletion.deleter) && taskWait(deletion.deleter, &status) == OK;
    }

    TestTasks tasks_;
    std::vector<int> fds_;
    std::vector<SEM_ID> sems_;
};

/* ---- the ways a task ends ------------------------------------------------ */

enum class Ending { Return, Exit, DeleteByOther, DeleteSelf, DeleteOwnId };

struct EndingCase {
    const char *name;
    Ending ending;
    int status;  // what taskWait gives
};

const EndingCase kEndings[] = {
    {"ReturnFromEntry", Ending::Return, 7},
    {"TaskExit", Ending::Exit, 9},
    {"TaskDeleteByAnotherTask", Ending::DeleteByOther, 0},
    {"TaskDeleteZero", Ending::DeleteSelf, 0},
    {"TaskDeleteOwnId", Ending::DeleteOwnId, 0},
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

[[noreturn]] void exit_from_depth(int depth, int status) {
    if (depth == 0) taskExit(status);
    exit_from_depth(depth - 1, status);
}

class kernelTaskEnding : public kernelTasks,
                         public ::testing::WithParamInterface<std::tuple<EndingCase, bool>> {};

// Whatever way a task ends, the hook runs once for it, while its id still
// verifies; in the context of the deleter for a deletion by another task, in
// the task's own context otherwise. Afterwards the id is dead for every
// service, and a waitable task's status is there for one taskWait.
TEST_P(kernelTaskEnding, RunsDeleteHooksOnceInTheRightContext) {
    const EndingCase c = std::get<0>(GetParam());
    const bool waitable = std::get<1>(GetParam());

    SEM_ID ready = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    SEM_ID never = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(never, nullptr);
    std::atomic<int> self_id{0};
    std::atomic<pid_t> thread{0};
    std::atomic<bool> went_on{false};

    int victim = spawn(
        "tVictim",
        [&]() -> int {
            self_id = taskIdSelf();
            thread = linux_tid();
            switch (c.ending) {
                case Ending::Return:
                    return 7;
                case Ending::Exit:
                    exit_from_depth(3, 9);
                case Ending::DeleteByOther:
                    semGive(ready);
                    semTake(never, WAIT_FOREVER);
                    break;
                case Ending::DeleteSelf:
                    taskDelete(0);
                    break;
                case Ending::DeleteOwnId:
                    taskDelete(taskIdSelf());
                    break;
            }
            went_on = true;
            return 1;
        },
        waitable ? VX_TASK_WAITABLE : 0);
    ASSERT_NE(victim, ERROR);
    ASSERT_GT(victim, 0);

    int expected_hook_self = victim;
    if (c.ending == Ending::DeleteByOther) {
        ASSERT_EQ(semTake(ready, 10 * sysClkRateGet()), OK);
        auto deletion = start_delete(victim);
        ASSERT_TRUE(finish_delete(*deletion));
        EXPECT_EQ(deletion->status, OK);
        expected_hook_self = deletion->deleter;
    }
    ASSERT_TRUE(wait_ended(victim));
    if (waitable) {
        int status = -1;
        EXPECT_EQ(taskWait(victim, &status), OK);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(taskWait(victim, &status), ERROR);
    }
    ASSERT_TRUE(wait_thread_gone(thread));

    EXPECT_EQ(self_id, victim);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(taskIdVerify(victim), ERROR);
    EXPECT_EQ(taskDelete(victim), ERROR);
    int priority = 0;
    EXPECT_EQ(taskPriorityGet(victim, &priority), ERROR);
    EXPECT_EQ(priority, -1);

    std::vector<HookCall> calls = hook_calls_for(victim);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].self, expected_hook_self);
    EXPECT_EQ(calls[0].verify, OK);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, kernelTaskEnding, ::testing::Combine(::testing::ValuesIn(kEndings), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<EndingCase, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_Waitable" : "_NotWaitable");
    });

/* ---- deleting a task blocked in a service -------------------------------- */

enum class Block {
    RecvSocketpair,
    RecvTcp,
    RecvFromUdp,
    Accept,
    Connect,
    Select,
    SendFull,
    SemTake,
    SemTakeTimeout,
    TaskDelay,
    ZbufSockRecv,
};

struct BlockCase {
    const char *name;
    Block block;
};

const BlockCase kBlocks[] = {
    {"RecvOnSocketpair", Block::RecvSocketpair},
    {"RecvOnLoopbackTcp", Block::RecvTcp},
    {"RecvfromOnLoopbackUdp", Block::RecvFromUdp},
    {"Accept", Block::Accept},
    {"ConnectToFullBacklog", Block::Connect},
    {"Select", Block::Select},
    {"SendWithFullBuffer", Block::SendFull},
    {"SemTakeWaitForever", Block::SemTake},
    {"SemTakeLongTimeout", Block::SemTakeTimeout},
    {"TaskDelay", Block::TaskDelay},
    {"ZbufSockRecv", Block::ZbufSockRecv},
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class kernelBlockedDelete : public kernelTasks, public ::testing::WithParamInterface<BlockCase> {};

// taskDelete of a task asleep in a blocking service returns OK once the task
// is gone: its thread has left the process, nothing after the blocking call
// ran, the hook ran in the deleter, and taskWait gives 0.
TEST_P(kernelBlockedDelete, EndsTheTaskAtOnce) {
    const Block block = GetParam().block;
    int fd = -1;                 // what the victim blocks on
    struct sockaddr_in to = {};  // where it connects
    SEM_ID sem = nullptr;

    switch (block) {
        case Block::RecvSocketpair:
        case Block::Select:
        case Block::ZbufSockRecv: {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            keep(sv[0]);
            keep(sv[1]);
            fd = sv[0];
            break;
        }
        case Block::SendFull: {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            keep(sv[0]);
            keep(sv[1]);
            fd = sv[0];
            char chunk[4096] = {};
            int sent = 0;
            for (int i = 0; i < 100000; i++) {
                if (send(fd, chunk, sizeof chunk, MSG_DONTWAIT) < 0) break;
                sent++;
            }
            ASSERT_EQ(errno, EAGAIN);
            ASSERT_GT(sent, 0);
            break;
        }
        case Block::RecvTcp: {
            int pair[2];
            ASSERT_TRUE(tcp_pair(pair));
            keep(pair[0]);
            keep(pair[1]);
            fd = pair[0];
            break;
        }
        case Block::RecvFromUdp: {
            fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
            ASSERT_GE(fd, 0);
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            break;
        }
        case Block::Accept:
            fd = keep(loopback_listener(4, &to));
            ASSERT_GE(fd, 0);
            break;
        case Block::Connect: {
            // Backlog 0 holds one connection; with it queued and never
            // accepted, the next SYN is dropped and connect waits.
            ASSERT_GE(keep(loopback_listener(0, &to)), 0);
            int first = keep(socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_EQ(connect(first, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            fd = keep(socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_GE(fd, 0);
            break;
        }
        case Block::SemTake:
        case Block::SemTakeTimeout:
            sem = keep(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY));
            ASSERT_NE(sem, nullptr);
            break;
        case Block::TaskDelay:
            break;
    }

    SEM_ID ready = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    ASSERT_NE(ready, nullptr);
    std::atomic<pid_t> thread{0};
    std::atomic<bool> went_on{false};
    int victim = spawn("tBlocked", [&] {
        thread = linux_tid();
        semGive(ready);
        char buf[64];
        switch (block) {
            case Block::RecvSocketpair:
            case Block::RecvTcp:
                recv(fd, buf, sizeof buf, 0);
                break;
            case Block::RecvFromUdp: {
                struct sockaddr_in from;
                socklen_t len = sizeof from;
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                break;
            }
            case Block::Accept:
                accept(fd, nullptr, nullptr);
                break;
            case Block::Connect:
                connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
                break;
            case Block::Select: {
                fd_set r;
                FD_ZERO(&r);
                FD_SET(fd, &r);
                select(fd + 1, &r, nullptr, nullptr, nullptr);
                break;
            }
            case Block::SendFull: {
                char chunk[4096] = {};
                send(fd, chunk, sizeof chunk, 0);
                break;
            }
            case Block::SemTake:
                semTake(sem, WAIT_FOREVER);
                break;
            case Block::SemTakeTimeout:
                semTake(sem, 600 * sysClkRateGet());
                break;
            case Block::TaskDelay:
                taskDelay(600 * sysClkRateGet());
                break;
            case Block::ZbufSockRecv: {
                int len = sizeof buf;
                ZBUF_ID z = zbufSockRecv(fd, 0, &len);
                if (z != nullptr) zbufDelete(z);
                break;
            }
        }
        went_on = true;
        return 5;
    });
    ASSERT_NE(victim, ERROR);
    ASSERT_EQ(semTake(ready, 10 * sysClkRateGet()), OK);
    ASSERT_TRUE(wait_blocked(thread)) << "the task never blocked";
    ASSERT_FALSE(went_on) << "the blocking call returned by itself";

    double start = now_s();
    auto deletion = start_delete(victim);
    ASSERT_TRUE(finish_delete(*deletion)) << "taskDelete did not return";
    EXPECT_LT(now_s() - start, 10.0);
    EXPECT_EQ(deletion->status, OK);
    EXPECT_EQ(taskIdVerify(victim), ERROR);
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(wait_thread_gone(thread));

    std::vector<HookCall> calls = hook_calls_for(victim);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].self, deletion->deleter);
    int status = -1;
    EXPECT_EQ(taskWait(victim, &status), OK);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, kernelBlockedDelete, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<BlockCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- deleting a computing task -------------------------------------------- */

// A task that never calls a blocking service ends at its next one: until then
// taskDelete waits, the task still verifies, and a second taskDelete of it is
// refused.
TEST_F(kernelTasks, DeleteOfComputingTaskTakesEffectAtItsNextBlockingCall) {
    std::atomic<bool> release{false}, reached{false}, went_on{false};
    int victim = spawn("tCompute", [&] {
        double give_up = now_s() + 30.0;
        while (!release && now_s() < give_up) sched_yield();
        reached = true;
        taskDelay(0);
        went_on = true;
        return 0;
    });
    ASSERT_NE(victim, ERROR);

    auto deletion = start_delete(victim);
    ASSERT_NE(deletion->deleter, ERROR);
    ASSERT_TRUE(deleting(*deletion));

    EXPECT_EQ(taskDelete(victim), ERROR);
    EXPECT_EQ(taskIdVerify(victim), OK);
    EXPECT_FALSE(returns_within(*deletion, sysClkRateGet() / 5)) << "taskDelete returned early";
    EXPECT_FALSE(reached);

    release = true;
    ASSERT_TRUE(finish_delete(*deletion));
    EXPECT_EQ(deletion->status, OK);
    EXPECT_TRUE(reached);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(taskIdVerify(victim), ERROR);
    std::vector<HookCall> calls = hook_calls_for(victim);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].self, deletion->deleter);
}

/* ---- a deletion signal that finds no blocking call ---------------------------- */

std::atomic<int> handler_stage{0};  // 1: in the handler, 2: the handler may return

extern "C" void hold_in_handler(int) {
    handler_stage = 1;
    double give_up = now_s() + 10.0;
    while (handler_stage != 2 && now_s() < give_up) {
    }
}

// The victim sits in a SIGALRM handler (installed with SA_RESTART) that
// interrupted its recv when the deleter's first signal comes, so that signal
// interrupts nothing; the recv then starts again and blocks. The deleter
// must keep signalling until the task has really ended.
TEST_F(kernelTasks, DeleteReachesATaskThatBlocksAgainAfterTheFirstSignal) {
    handler_stage = 0;
    ASSERT_TRUE(tasks_.handle(SIGALRM, hold_in_handler, SA_RESTART));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);

    std::atomic<bool> went_on{false};
    int victim = spawn("tRestarts", [&] {
        alarm(1);
        char c;
        recv(sv[0], &c, 1, 0);
        went_on = true;
        return 0;
    });
    ASSERT_NE(victim, ERROR);
    for (int i = 0; i < 500 && handler_stage == 0; i++) pause_ms(10);
    ASSERT_EQ(handler_stage, 1) << "the alarm never came";

    auto deletion = start_delete(victim);
    ASSERT_NE(deletion->deleter, ERROR);
    ASSERT_TRUE(deleting(*deletion));
    handler_stage = 2;

    ASSERT_TRUE(finish_delete(*deletion)) << "the deletion got lost";
    EXPECT_EQ(deletion->status, OK);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(taskIdVerify(victim), ERROR);
    std::vector<HookCall> calls = hook_calls_for(victim);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].self, deletion->deleter);
}

/* ---- taskExit ends one task ------------------------------------------------- */

// The process, the test's own thread and a task blocked in recv all go on
// after another task calls taskExit; the blocked task is not disturbed.
TEST_F(kernelTasks, TaskExitEndsOnlyTheCallingTask) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);
    SEM_ID ready = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    std::atomic<pid_t> sibling_thread{0};
    std::atomic<int> received{-2}, error{0};
    int sibling = spawn("tSibling", [&] {
        sibling_thread = linux_tid();
        semGive(ready);
        char c = 0;
        ssize_t n = recv(sv[0], &c, 1, 0);
        error = errno;
        received = n == 1 ? c : -1;
        return 11;
    });
    ASSERT_NE(sibling, ERROR);
    ASSERT_EQ(semTake(ready, 10 * sysClkRateGet()), OK);
    ASSERT_TRUE(wait_blocked(sibling_thread));

    std::atomic<bool> went_on{false};
    int leaver = spawn("tLeaver", [&]() -> int {
        taskExit(3);
        went_on = true;
        return 4;
    });
    ASSERT_NE(leaver, ERROR);
    ASSERT_TRUE(wait_ended(leaver));
    int status = -1;
    EXPECT_EQ(taskWait(leaver, &status), OK);
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(went_on);

    EXPECT_EQ(taskIdVerify(sibling), OK);
    EXPECT_EQ(thread_state(sibling_thread), 'S');
    EXPECT_EQ(received, -2);
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    ASSERT_TRUE(wait_ended(sibling));
    EXPECT_EQ(received, 'x') << "errno " << error;
    EXPECT_EQ(taskWait(sibling, &status), OK);
    EXPECT_EQ(status, 11);
}

/* ---- ids, names, bad arguments ---------------------------------------------- */

TEST_F(kernelTasks, SpawnRefusesBadArgumentsWithoutUsingASlot) {
    const struct {
        const char *what;
        int priority;
        int stack;
        bool entry;
    } cases[] = {
        {"null entry", 100, 4096, false},   {"priority 256", 256, 4096, true},
        {"priority -1", -1, 4096, true},    {"stack 0", 100, 0, true},
        {"stack -1", 100, -1, true},        {"stack over 64 MiB", 100, 64 * 1024 * 1024 + 1, true},
    };
    Body body = [] { return 0; };
    // More attempts than the table has slots: a refused spawn must not keep one.
    for (int round = 0; round < 50; round++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            int tid = taskSpawn("tBad", c.priority, VX_TASK_WAITABLE, c.stack,
                                c.entry ? run_body : nullptr,
                                reinterpret_cast<_Vx_usr_arg_t>(&body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
            ASSERT_EQ(tid, ERROR);
        }
    }
    // The limits themselves are accepted.
    const struct {
        int priority;
        int stack;
    } good[] = {{0, 1}, {255, 64 * 1024 * 1024}};
    for (const auto &g : good) {
        SCOPED_TRACE(g.priority);
        int tid = taskSpawn("tGood", g.priority, VX_TASK_WAITABLE, g.stack, run_body,
                            reinterpret_cast<_Vx_usr_arg_t>(&body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(tid, ERROR);
        ASSERT_TRUE(wait_ended(tid));
        int status = -1;
        EXPECT_EQ(taskWait(tid, &status), OK);
    }
}

TEST_F(kernelTasks, UnknownIdsGiveErrorEverywhere) {
    const int ids[] = {-5, 0x7fffff00, 12345};
    for (int tid : ids) {
        SCOPED_TRACE(tid);
        EXPECT_EQ(taskIdVerify(tid), ERROR);
        EXPECT_EQ(taskDelete(tid), ERROR);
        int priority = 0;
        EXPECT_EQ(taskPriorityGet(tid, &priority), ERROR);
        EXPECT_EQ(priority, -1);
        EXPECT_EQ(taskName(tid), nullptr);
        EXPECT_EQ(taskWait(tid, &priority), ERROR);
    }
    EXPECT_EQ(taskIdVerify(0), ERROR);
    EXPECT_EQ(taskIdSelf(), ERROR) << "the test's thread is no task";
    EXPECT_EQ(taskIdFromTcb(nullptr), ERROR);
}

// A slot is reused by a later task under a new id: the old id stays dead and a
// taskDelete of it leaves the new task alone.
TEST_F(kernelTasks, IdOfEndedTaskStaysDeadWhenItsSlotIsReused) {
    SEM_ID hold = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    std::vector<int> old_ids;
    for (int i = 0; i < 4; i++) {
        int tid = spawn("tShort", [] { return 0; }, 0);
        ASSERT_NE(tid, ERROR);
        ASSERT_TRUE(wait_ended(tid));
        old_ids.push_back(tid);
    }
    int current = spawn("tCurrent", [&] { return semTake(hold, 30 * sysClkRateGet()); });
    ASSERT_NE(current, ERROR);
    for (int old : old_ids) {
        SCOPED_TRACE(old);
        EXPECT_NE(old, current);
        EXPECT_EQ(taskIdVerify(old), ERROR);
        EXPECT_EQ(taskDelete(old), ERROR);
    }
    EXPECT_EQ(taskIdVerify(current), OK);
    EXPECT_TRUE(hook_calls_for(current).empty());
    semGive(hold);
    ASSERT_TRUE(wait_ended(current));
    int status = -1;
    EXPECT_EQ(taskWait(current, &status), OK);
    EXPECT_EQ(status, OK);
}

TEST_F(kernelTasks, TaskWaitRefusesTaskNotSpawnedWaitable) {
    SEM_ID hold = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    int tid = spawn("tPlain", [&] { return semTake(hold, 30 * sysClkRateGet()); }, 0);
    ASSERT_NE(tid, ERROR);
    int status = 123;
    double start = now_s();
    EXPECT_EQ(taskWait(tid, &status), ERROR);
    EXPECT_LT(now_s() - start, 5.0) << "taskWait waited for the task";
    EXPECT_EQ(status, 123);
    semGive(hold);
    EXPECT_TRUE(wait_ended(tid));
}

// Name (cut to 31 characters) and priority, seen from outside and from the
// task itself through id 0.
TEST_F(kernelTasks, KeepsNameAndPriority) {
    const char *long_name = "tAVeryLongTaskNameThatGoesOnAndOnBeyondThirtyOne";
    const std::string cut = std::string(long_name).substr(0, 31);
    SEM_ID go = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    SEM_ID seen = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    std::string own_name;
    int own_priority = -1;
    int tid = spawn(
        long_name,
        [&] {
            const char *n = taskName(0);
            own_name = n != nullptr ? n : "(null)";
            taskPriorityGet(0, &own_priority);
            semGive(seen);
            return semTake(go, 30 * sysClkRateGet());
        },
        VX_TASK_WAITABLE, 42);
    ASSERT_NE(tid, ERROR);
    ASSERT_EQ(semTake(seen, 10 * sysClkRateGet()), OK);
    const char *name = taskName(tid);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), cut);
    EXPECT_EQ(own_name, cut);
    int priority = -1;
    EXPECT_EQ(taskPriorityGet(tid, &priority), OK);
    EXPECT_EQ(priority, 42);
    EXPECT_EQ(own_priority, 42);
    semGive(go);
    ASSERT_TRUE(wait_ended(tid));
    int status = -1;
    EXPECT_EQ(taskWait(tid, &status), OK);
    EXPECT_EQ(status, OK);
}

// When the table is full, taskSpawn gives ERROR; once tasks end it works again.
TEST_F(kernelTasks, FullTaskTableGivesErrorAndRecovers) {
    SEM_ID release = keep(semBCreate(SEM_Q_FIFO, SEM_EMPTY));
    Body body = [&] {
        // Each one passes the semaphore on to the next.
        semTake(release, 60 * sysClkRateGet());
        semGive(release);
        return 0;
    };
    std::vector<int> tids;
    bool refused = false;
    for (int i = 0; i < 400; i++) {
        int tid = taskSpawn("tFill", 100, 0, 1, run_body, reinterpret_cast<_Vx_usr_arg_t>(&body),
                            0, 0, 0, 0, 0, 0, 0, 0, 0);
        if (tid == ERROR) {
            refused = true;
            break;
        }
        tids.push_back(tid);
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(tids.size(), 100u);
    semGive(release);
    for (int tid : tids) ASSERT_TRUE(wait_ended(tid));
    int again = spawn("tAgain", [] { return 0; });
    ASSERT_NE(again, ERROR);
    ASSERT_TRUE(wait_ended(again));
    int status = -1;
    EXPECT_EQ(taskWait(again, &status), OK);
}

}  // namespace

extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                     void *);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    if (creations_to_refuse.load() > 0) {
        creations_to_refuse--;
        return refusal_error.load();
    }
    return __real_pthread_create(thread, attr, start, arg);
}

namespace {

// A spawn whose thread the host will not create gives ERROR and leaves its
// slot free, more times than the table has slots; a refusal for want of
// resources (EAGAIN) is tried again, and a spawn then succeeds.
TEST_F(kernelTasks, RefusedThreadCreationLeavesTheTableAsItWas) {
    Body body = [] { return 0; };
    auto spawn_one = [&] {
        return taskSpawn("tTry", 100, VX_TASK_WAITABLE, 4096, run_body,
                         reinterpret_cast<_Vx_usr_arg_t>(&body), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    };
    refusal_error = EPERM;
    for (int i = 0; i < 300; i++) {
        creations_to_refuse = 1;
        ASSERT_EQ(spawn_one(), ERROR) << "attempt " << i;
    }
    EXPECT_EQ(creations_to_refuse.load(), 0);

    refusal_error = EAGAIN;
    creations_to_refuse = 3;
    int tid = spawn_one();
    ASSERT_NE(tid, ERROR);
    EXPECT_EQ(creations_to_refuse.load(), 0);
    ASSERT_TRUE(wait_ended(tid));
    int status = -1;
    EXPECT_EQ(taskWait(tid, &status), OK);

    // Every slot is still there to be taken.
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    Body hold = [&] {
        semTake(release, 60 * sysClkRateGet());
        semGive(release);
        return 0;
    };
    std::vector<int> held;
    for (int i = 0; i < 400; i++) {
        int t = taskSpawn("tHold", 100, 0, 1, run_body, reinterpret_cast<_Vx_usr_arg_t>(&hold), 0,
                          0, 0, 0, 0, 0, 0, 0, 0);
        if (t == ERROR) break;
        held.push_back(t);
    }
    semGive(release);
    for (int t : held) ASSERT_TRUE(wait_ended(t));
    semDelete(release);
    // The table holds 256 tasks; this test's own and the board's take a few.
    EXPECT_GE(held.size(), 240u);
}

/* ---- taskDelay ---------------------------------------------------------------- */

TEST_F(kernelTasks, TaskDelaySleepsAboutTheTicks) {
    const int ticks[] = {0, 1, 25};
    for (int n : ticks) {
        SCOPED_TRACE(n);
        STATUS result = ERROR;
        double elapsed = -1;
        int tid = spawn("tDelay", [&] {
            double start = now_s();
            result = taskDelay(n);
            elapsed = now_s() - start;
            return 0;
        });
        ASSERT_NE(tid, ERROR);
        ASSERT_TRUE(wait_ended(tid));
        int status = -1;
        ASSERT_EQ(taskWait(tid, &status), OK);
        EXPECT_EQ(result, OK);
        EXPECT_GE(elapsed, n / 100.0 - 0.001);
        EXPECT_LT(elapsed, n / 100.0 + 2.0);
    }
}

}  // namespace
