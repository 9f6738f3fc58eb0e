// vxkernel.h - the kernel services the ratebench module may call.
//
// This header is the whole contract between the module and the kernel it is
// loaded into. On a Linux host the services are provided by the stand-in in
// this directory (see README.md there for its files and for how it differs
// from the board's kernel). The module includes this header and nothing else
// of the stand-in.
//
// Conventions of the board's kernel kept here:
//   - services return OK (0) or ERROR (-1) unless said otherwise;
//   - times are in clock ticks (sysClkRateGet() ticks per second);
//   - a time-out of WAIT_FOREVER (-1) waits without bound, NO_WAIT (0) not at
//     all;
//   - a task id is a positive int; 0 passed as a task id means "the caller".
//
// Blocking services (the socket calls accept, connect, recv, recvfrom, send,
// sendto, select, and semTake, taskDelay, zbufSockRecv, zbufSockRecvfrom) are
// points where a pending taskDelete() of the calling task takes effect. The
// socket calls keep their usual BSD names: the stand-in takes them over at
// link time, and so it does with alarm(), whose SIGALRM goes to the task that
// armed it (one alarm per task; it returns the seconds left of the alarm it
// replaces, and a blocked call it interrupts returns EINTR when the handler
// was installed without SA_RESTART).
//
// Socket buffer sizes read back as on the board: after setsockopt of
// SO_SNDBUF or SO_RCVBUF, getsockopt gives the size that was set (the most
// the host grants, when more was asked), not the host's doubled figure; a size
// never set reads as the stack's default. An accepted socket has the sizes set
// on its listener; a new socket, or a descriptor number given out again after
// close, has none set. (The stand-in takes socket, accept, close, setsockopt
// and getsockopt over for this; descriptors from FD_SETSIZE up are not
// followed.)
#ifndef RATEBENCH_VXKERNEL_H
#define RATEBENCH_VXKERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int STATUS;
#define OK 0
#define ERROR (-1)

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

// An integer argument of a task entry or of logMsg. Wide enough for a pointer
// on every build, as on the board where it is a plain int of pointer size.
typedef intptr_t _Vx_usr_arg_t;

// Task entry: ten integer arguments, result ignored except as the task's exit
// status. An entry that ignores its arguments may be passed cast to FUNCPTR.
typedef int (*FUNCPTR)(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t);

// The task control block handed to delete hooks. Opaque; hooks compare the
// task id obtained with taskIdFromTcb().
typedef struct windTcb WIND_TCB;
typedef void (*TASK_HOOK)(WIND_TCB *tcb);

/* ---- taskLib ---------------------------------------------------------- */

// Highest and lowest priority. 0 is the most urgent, 255 the least.
#define VX_PRIORITY_MAX 0
#define VX_PRIORITY_MIN 255

// Creates and starts a task. name: copied (at most 31 characters); priority:
// 0..255; stackSize: bytes, 1..64 MiB (the host gives every task at least
// 256 KiB, as its C library needs more than the board's); entry: not null.
// Returns the new task's id, or ERROR (-1) for a bad argument or when no more
// tasks can be created. Not callable from a signal handler.
int taskSpawn(const char *name, int priority, int options, int stackSize, FUNCPTR entry,
              _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3,
              _Vx_usr_arg_t arg4, _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6,
              _Vx_usr_arg_t arg7, _Vx_usr_arg_t arg8, _Vx_usr_arg_t arg9,
              _Vx_usr_arg_t arg10);

// The calling task's id; ERROR when the caller is not a task of the board.
// Safe in a signal handler.
int taskIdSelf(void);

// OK while the task exists (running, blocked, or running its delete hooks),
// ERROR once it has ended or for an id that never existed.
STATUS taskIdVerify(int tid);

// Stores in *pNanoseconds the processor time the task (tid 0: the caller) has
// run since it was spawned, as the host accounts it, up to the moment of the
// call. ERROR for an unknown or ending task, and where the kernel keeps no
// such account (the board's kernel keeps none: callers must do without it).
// Not callable from a signal handler.
STATUS taskRunTimeGet(int tid, uint64_t *pNanoseconds);

// Stores the task's priority (tid 0: the caller) in *pPriority.
// ERROR, and *pPriority set to -1, for an unknown task.
STATUS taskPriorityGet(int tid, int *pPriority);

// The name the task was spawned with; null for an unknown task.
const char *taskName(int tid);

// Stores the ids of the tasks that exist now (as taskIdVerify sees them),
// at most maxTasks of them, in idList; returns how many it stored.
int taskIdListGet(int idList[], int maxTasks);

// Ends a task. The delete hooks run in the caller's context after the victim
// has stopped; taskDelete returns when the victim has really ended. A task
// blocked in one of the blocking services above ends at once; a task that
// computes without calling any of them ends at its next such call.
// taskDelete(0) or of the caller itself ends the caller like taskExit(0).
// ERROR for an id that does not exist (any more) or a task already being
// deleted.
STATUS taskDelete(int tid);

// Ends the calling task with the given status: delete hooks run in its own
// context, then the task is gone. Only the calling task ends; the process and
// every other task go on. Never returns.
void taskExit(int status) __attribute__((noreturn));

// Sleeps for the given number of ticks; 0 yields the processor. Returns OK,
// or ERROR with errno EINTR when a signal handler ran during the sleep.
STATUS taskDelay(int ticks);

// System clock ticks per second (100 here).
int sysClkRateGet(void);

/* ---- taskHookLib ------------------------------------------------------ */

// The hook is called for every task that ends: on return from its entry and
// on taskExit() in the ending task's own context, on taskDelete() in the
// deleting task's context. At most 16 hooks. ERROR when the table is full.
STATUS taskDeleteHookAdd(TASK_HOOK hook);
// ERROR when the hook is not installed. May be called from within a hook.
STATUS taskDeleteHookDelete(TASK_HOOK hook);
// The id of the task a hook is called for.
int taskIdFromTcb(WIND_TCB *tcb);

/* ---- wdLib ------------------------------------------------------------ */

typedef struct wdog *WDOG_ID;
typedef void (*VOIDFUNCPTR)(_Vx_usr_arg_t);

// A watchdog timer: a routine called once, delay ticks after wdStart, at
// interrupt level on the board (here in a thread of the stand-in's own that
// is no task): it must not block, and may take intLock. Null on failure.
WDOG_ID wdCreate(void);
// Arms the watchdog, replacing a pending start: routine(parameter) is called
// once delay ticks from now (0: at once). ERROR for an id that wdCreate did
// not give. (The board's wdCancel and wdDelete are not in this contract: the
// module's one watchdog lives as long as the module.)
STATUS wdStart(WDOG_ID wdId, int delay, VOIDFUNCPTR routine, _Vx_usr_arg_t parameter);

/* ---- semLib ----------------------------------------------------------- */

typedef struct semaphore *SEM_ID;

#define SEM_Q_FIFO 0x0
#define SEM_Q_PRIORITY 0x1
typedef enum { SEM_EMPTY = 0, SEM_FULL = 1 } SEM_B_STATE;

// A binary semaphore. options: SEM_Q_FIFO or SEM_Q_PRIORITY. Null on failure.
SEM_ID semBCreate(int options, SEM_B_STATE initialState);
// Waits at most timeout ticks (WAIT_FOREVER, NO_WAIT). Signal handlers that
// run meanwhile do not end the wait. ERROR on time-out (errno ETIMEDOUT,
// or EAGAIN for NO_WAIT), for a deleted semaphore, or when it is deleted
// while the caller waits.
STATUS semTake(SEM_ID semId, int timeout);
// Makes the semaphore full and wakes one waiter. ERROR for a deleted one.
STATUS semGive(SEM_ID semId);
// Destroys the semaphore; waiters return ERROR. ERROR if already deleted.
STATUS semDelete(SEM_ID semId);

/* ---- intLib ----------------------------------------------------------- */

// Locks out every other task that takes the lock; nestable, the key counts
// the depth. Held only for a few memory accesses. Not from a signal handler.
int intLock(void);
void intUnlock(int lockKey);

/* ---- logLib ----------------------------------------------------------- */

// Queues a message for the log task, which formats and prints it later on
// standard error, prefixed with the sending task. fmt must stay valid until
// then (a literal). Safe in signal handlers and delete hooks. Returns OK, or
// ERROR when the queue (64 messages) is full and the message is dropped.
int logMsg(const char *fmt, _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3,
           _Vx_usr_arg_t arg4, _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6);

/* ---- network stack shows, version ------------------------------------ */

// Print the host stack's socket and buffer-memory figures on standard output.
void netStackSysPoolShow(void);
void netStackDataPoolShow(void);

// The kernel release text.
extern const char *vxWorksVersion;

/* ---- time base -------------------------------------------------------- */

// The 64-bit processor time base, counting at 300 MHz from the monotonic
// clock, as a consistent pair of halves. Safe in a signal handler.
void vxTimeBaseGet(uint32_t *pUpper, uint32_t *pLower);

/* ---- zbufSockLib ------------------------------------------------------- */

typedef struct zbuf *ZBUF_ID;
struct sockaddr;

// Board flag values for zbufSockRecv and zbufSockRecvfrom (they differ from
// Linux's MSG_*).
#define ZBUF_MSG_OOB 0x1
#define ZBUF_MSG_PEEK 0x2
#define ZBUF_MSG_DONTROUTE 0x4
#define ZBUF_MSG_WAITALL 0x40
#define ZBUF_MSG_DONTWAIT 0x80

// Sends bufLen bytes of buf on socket s. The stand-in copies the data into
// the host stack; buf stays the caller's and freeRtn, if given, is called with
// freeArg once the call is done with it. Returns the bytes sent, or ERROR with
// errno set. flags: board values, 0 in the module.
int zbufSockBufSend(int s, char *buf, int bufLen, VOIDFUNCPTR freeRtn, _Vx_usr_arg_t freeArg,
                    int flags);
// Receives at most *pLen bytes from s (board flags, see above) into a new
// buffer (the stand-in copies from the host stack). Returns the buffer and
// the byte count in *pLen; on end of stream *pLen is 0 and on failure -1
// (errno set), and no buffer is returned (null).
ZBUF_ID zbufSockRecv(int s, int flags, int *pLen);
// zbufSockRecv that also gives the sender's address: into from, of room
// *pFromLen bytes, with *pFromLen set to the address's length (0 when no
// datagram came: end of stream, or a socket shut for reading). On failure
// *pFromLen is left as it was. from and pFromLen may both be null.
ZBUF_ID zbufSockRecvfrom(int s, int flags, int *pLen, struct sockaddr *from, int *pFromLen);
// Releases a buffer from zbufSockRecv or zbufSockRecvfrom. ERROR, touching
// nothing, for one that is not the caller's: released already, or never
// given out.
STATUS zbufDelete(ZBUF_ID zbufId);
// The received bytes of a buffer and their count; null and ERROR for a
// buffer that is not the caller's.
char *zbufData(ZBUF_ID zbufId);
int zbufLength(ZBUF_ID zbufId);

#ifdef __cplusplus
}
#endif

#endif
