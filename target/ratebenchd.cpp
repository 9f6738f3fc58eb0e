// ratebenchd.cpp - the server: entry, listener, request task and dispatch.
#include "ratebenchd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "getopt.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "nettest_zbuf.h"

// -h is one of them: it shows the usage text without a complaint.
#define SERVER_ARGS "dhn:p:"
#define DEFAULT_CONTROL_PORT 12865

// The request task's stack: the deepest server half keeps an 86016-byte
// message area in its frame.
#define REQUEST_TASK_STACK (128 * 1024)

// A control connection whose peer has vanished is given up after about 50 s:
// 30 s idle, then four probes 5 s apart.
#define CONTROL_KEEPIDLE 30
#define CONTROL_KEEPINTVL 5
#define CONTROL_KEEPCNT 4

// A control connection's first request must be whole within this many
// seconds of its accept (a client sends it at once), or the connection is
// closed: the server serves one control connection at a time, and a peer
// that stalls before its first request would hold every client out.
#define CONTROL_FIRST_REQUEST_SEC 5
// The accepted connections whose first request is not whole yet, waited on
// together, and the listen queue: enough for a burst of stalled peers.
#define CONTROL_PENDING_MAX 64
#define CONTROL_BACKLOG 128

RUN_ZERO int16_t listen_port_num;
RUN_ZERO int server_control;
RUN_ZERO int ratebenchd_tid;
RUN_ZERO int ratebenchd_process_request_tid;
RUN_ZERO SEM_ID server_sem;

// A control connection accepted by the listener, until its first request
// is whole.
struct pending_control {
    int sock;
    TIME_STAMP give_up;
};
RUN_ZERO static struct pending_control pending_controls[CONTROL_PENDING_MAX];
RUN_ZERO static int pending_control_count;


RUN_INIT char ratebenchd_usage[] =
    "\nUsage: ratebenchd [options] \n\nOptions:\n"
    "    -d                Increase debugging output\n"
    "    -h                Display this text\n"
    "    -n numcpu         Set the number of processors for CPU util\n"
    "    -p portnum        Listen for connect requests on portnum.\n\n";

static void close_control_socket() {
    if (server_sock >= 0) {
        close(server_sock);
        server_sock = -1;
    }
}

// Releases everything the ended request task still held.
static void release_request_task() {
    // A zero-copy UDP run's receive task counts into the request task's
    // frame and receives on its socket: it goes first.
    if (recv_zbuf_udp_tid > 0 && taskIdVerify(recv_zbuf_udp_tid) == OK)
        taskDelete(recv_zbuf_udp_tid);
    if (recv_zbuf_udp_sem != nullptr) {
        semDelete(recv_zbuf_udp_sem);
        recv_zbuf_udp_sem = nullptr;
    }
    // A UDP stream run's receive descriptor is the timer's: its handler
    // closes it once the time is over; until then it is still open.
    if (vx_kludge_socket != NO_KLUDGE_SOCKET) {
        if (!times_up) close(vx_kludge_socket);
        vx_kludge_socket = NO_KLUDGE_SOCKET;
    }
    server_release_held();
    close_control_socket();
    // A half that failed while it measured left the idle task counting.
    CpuProfileRest();
}

/* ---- dispatch -------------------------------------------------------------------------- */

static void serve_debug_on() {
    if (debug == 0) debug = 1;
    dump_request();
    ratebench_response.content.response_type = RSP_DEBUG_OK;
    send_response();
}

static void serve_debug_off() {
    if (debug != 0) debug--;
    ratebench_response.content.response_type = RSP_DEBUG_OK;
    send_response();
}

static void serve_cpu_calibrate() {
    ratebench_response.content.response_type = REQ_CPU_CALIBRATE;
    ratebench_response.content.serv_errno = 0;
    float rate = calibrate_local_cpu(0.0f);
    memcpy(&ratebench_response.content.test_specific_data[0], &rate, sizeof rate);
    if (debug) {
        fprintf(where, "ratebenchd: sending CPU information:");
        fprintf(where, "rate is %g\n", static_cast<double>(rate));
        fflush(where);
    }
    float elapsed;
    cpu_start(1);
    cpu_stop(1, &elapsed);
    send_response();
}

// Every request type, in the order they are looked up. Each row: type, the
// test it serves (null for the control requests), plain half, zero-copy
// form and half.
const server_request server_requests[] = {
    {REQ_DEBUG_ON, nullptr, serve_debug_on, false, nullptr},
    {REQ_DEBUG_OFF, nullptr, serve_debug_off, false, nullptr},
    {REQ_CPU_CALIBRATE, nullptr, serve_cpu_calibrate, false, nullptr},
    {REQ_TCP_STREAM, "TCP_STREAM", recv_tcp_stream, true, recv_tcp_stream_zbuf},
    {REQ_TCP_RR, "TCP_RR", recv_tcp_rr, false, nullptr},
    {REQ_UDP_STREAM, "UDP_STREAM", recv_udp_stream, true, recv_udp_stream_zbuf},
    {REQ_UDP_RR, "UDP_RR", recv_udp_rr, false, nullptr},
    {REQ_TCP_CRR, "TCP_CRR", recv_tcp_conn_rr, false, nullptr},
    {REQ_TCP_CC, "TCP_CC", recv_tcp_cc, false, nullptr},
};
int server_request_count() {
    return static_cast<int>(sizeof server_requests / sizeof server_requests[0]);
}

const server_request *find_server_request(int request_type) {
    for (const server_request &r : server_requests)
        if (r.request_type == request_type) return &r;
    return nullptr;
}

void process_requests() {
    for (;;) {
        if (recv_request() == 0) return;
        if (debug) dump_request();
        int type = ratebench_request.content.request_type;
        const server_request *r = find_server_request(type);
        server_half half = nullptr;
        if (r != nullptr)
            half = use_zbuf_sock_lib && r->has_zero_copy_form ? r->zero_copy : r->plain;
        if (half == nullptr) {
            fprintf(where, "unknown test number %d\n", type);
            fflush(where);
            ratebench_response.content.serv_errno = UNKNOWN_REQUEST_ERRNO;
            send_response();
            continue;
        }
        half();
    }
}

static int request_task_entry() {
    process_requests();
    return 0;
}

/* ---- listener ---------------------------------------------------------------------------- */

static void keep_control_alive(int sock) {
    int on = 1, idle = CONTROL_KEEPIDLE, intvl = CONTROL_KEEPINTVL, cnt = CONTROL_KEEPCNT;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    // A peer that keeps the connection and sends nothing (a client whose
    // task ended on a board that lives on) would hold the server: the wait
    // for a request gives up after the data silence limit.
    struct timeval limit = {data_silence_limit_sec, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#ifdef TCP_USER_TIMEOUT
    // Keep-alive probes only a connection with nothing unacknowledged: a
    // response sent into a cut link would be sent again for many minutes.
    // Unacknowledged data gets the same bound.
    int unacknowledged_ms = (CONTROL_KEEPIDLE + CONTROL_KEEPCNT * CONTROL_KEEPINTVL) * 1000;
    setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
#endif
}

void task_delete_hook(WIND_TCB *tcb) {
    int tid = taskIdFromTcb(tcb);
    // A request task that ends at once must still be known as the request
    // task: the listener records its id under the same lock.
    int key = intLock();
    bool is_request_task = tid == ratebenchd_process_request_tid;
    bool is_listener = tid == ratebenchd_tid;
    int request_tid = ratebenchd_process_request_tid;
    intUnlock(key);
    if (is_listener) {
        if (request_tid > 0 && taskIdVerify(request_tid) == OK) {
            taskDelete(request_tid);
            taskDelay(20);
        }
        key = intLock();
        ratebenchd_tid = -1;
        intUnlock(key);
        while (pending_control_count > 0) close(pending_controls[--pending_control_count].sock);
        close(server_control);
        semDelete(server_sem);
        taskDeleteHookDelete(task_delete_hook);
    } else if (is_request_task) {
        if (debug) logMsg("process_request() exited\n", 1, 2, 3, 4, 5, 6);
        release_request_task();
        key = intLock();
        ratebenchd_process_request_tid = -1;
        intUnlock(key);
        semGive(server_sem);
    }
}

void set_up_server_vxworks() {
    // Read by kill_ratebenchd from another task: written under the same lock.
    int key = intLock();
    ratebenchd_tid = taskIdSelf();
    intUnlock(key);
    server_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (server_sem == nullptr) {
        fprintf(where, "server_set_up: Could not allocate semaphore\n");
        taskExit(1);
    }
    if (taskDeleteHookAdd(task_delete_hook) == ERROR) {
        fprintf(where, "server_set_up: Could not add delete hook\n");
        taskExit(1);
    }
}

static void forget_pending_control(int i) {
    pending_controls[i] = pending_controls[--pending_control_count];
}

// Accepts a control connection; it waits among the pending ones until its
// first request is whole.
static void take_control_connection() {
    int sock = accept(server_control, nullptr, nullptr);
    if (sock < 0) {
        printf("server_control: accept failed\n");
        fflush(stdout);
        taskExit(1);
    }
    if (sock >= FD_SETSIZE) {
        close(sock);
        return;
    }
    // Readable only once the whole request is in, or at the connection's end.
    int whole = CONTROL_MESSAGE_BYTES;
    setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &whole, sizeof whole);
    struct pending_control *p = &pending_controls[pending_control_count++];
    p->sock = sock;
    p->give_up = TimeStampGet() + TimeStampFromSec(CONTROL_FIRST_REQUEST_SEC);
}

// The next control connection whose first request is whole. Connections are
// accepted while they wait, so that peers that stall hold no client out;
// each is closed when it ends, or when its time is up, before that.
static int next_control_connection() {
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        int top = -1;
        if (pending_control_count < CONTROL_PENDING_MAX) {
            FD_SET(server_control, &ready);
            top = server_control;
        }
        TIME_STAMP first_give_up = 0;
        for (int i = 0; i < pending_control_count; i++) {
            FD_SET(pending_controls[i].sock, &ready);
            if (pending_controls[i].sock > top) top = pending_controls[i].sock;
            if (i == 0 || pending_controls[i].give_up < first_give_up)
                first_give_up = pending_controls[i].give_up;
        }
        struct timeval wait;
        struct timeval *bound = nullptr;
        if (pending_control_count > 0) {
            TIME_STAMP now = TimeStampGet();
            unsigned int ms = first_give_up > now ? TimeStampDiffMs(now, first_give_up) : 0;
            wait.tv_sec = static_cast<time_t>(ms / 1000);
            wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
            bound = &wait;
        }
        if (select(top + 1, &ready, nullptr, nullptr, bound) < 0) {
            if (errno == EINTR) continue;
            printf("server_control: accept failed\n");
            fflush(stdout);
            taskExit(1);
        }
        TIME_STAMP now = TimeStampGet();
        for (int i = pending_control_count - 1; i >= 0; i--) {
            int sock = pending_controls[i].sock;
            bool readable = FD_ISSET(sock, &ready);
            if (!readable && now < pending_controls[i].give_up) continue;
            char request[CONTROL_MESSAGE_BYTES];
            int waiting =
                static_cast<int>(recv(sock, request, sizeof request, MSG_PEEK | MSG_DONTWAIT));
            if (waiting == CONTROL_MESSAGE_BYTES) {
                forget_pending_control(i);
                int one = 1;
                setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
                return sock;
            }
            // Readable with less than a request, it has ended (closed, reset
            // or failed); otherwise its time is up.
            if (!readable) {
                fprintf(where,
                        "ratebenchd: control connection closed: %d bytes of its first request "
                        "in %d s\n",
                        waiting < 0 ? 0 : waiting, CONTROL_FIRST_REQUEST_SEC);
                fflush(where);
            }
            close(sock);
            forget_pending_control(i);
        }
        if (FD_ISSET(server_control, &ready)) take_control_connection();
    }
}

void set_up_server() {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listen_port_num));
    address.sin_addr.s_addr = server_bind_address;
    printf("Starting ratebenchd at port %d\n", static_cast<uint16_t>(listen_port_num));
    fflush(stdout);
    set_up_server_vxworks();

    server_control = socket(AF_INET, SOCK_STREAM, 0);
    if (server_control < 0) {
        perror("server_set_up: creating the socket");
        taskExit(1);
    }
    int on = 1;
    if (setsockopt(server_control, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        perror("server_set_up: setting socket SO_REUSEADDR option");
        taskExit(1);
    }
    if (bind(server_control, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        perror("server_set_up: binding the socket");
        taskExit(1);
    }
    if (listen(server_control, CONTROL_BACKLOG) < 0) {
        perror("server_set_up: listening");
        taskExit(1);
    }
    for (;;) {
        server_sock = next_control_connection();
        keep_control_alive(server_sock);
        int priority = 0;
        taskPriorityGet(0, &priority);
        // The request task may end, and its delete hook reset the id, as soon
        // as the lock is let go: the spawn's result is judged from a copy.
        int key = intLock();
        int request_tid =
            taskSpawn("tRbdp", priority + 1, 0, REQUEST_TASK_STACK,
                      reinterpret_cast<FUNCPTR>(reinterpret_cast<void (*)()>(request_task_entry)),
                      1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
        ratebenchd_process_request_tid = request_tid;
        intUnlock(key);
        if (request_tid == ERROR) {
            printf("server_control: failed to spawn process_request()\n");
            fflush(stdout);
            taskExit(1);
        }
        semTake(server_sem, WAIT_FOREVER);
    }
}

void kill_ratebenchd() {
    int key = intLock();
    int tid = ratebenchd_tid;
    intUnlock(key);
    if (tid > 0 && taskIdVerify(tid) == OK) taskDelete(tid);
}

/* ---- entry ---------------------------------------------------------------------------------- */

int ratebenchd(char *line, int use_zbuf, int use_fastudp) {
    char *argv[ENTRY_ARGV_SIZE];
    int argc = begin_entry_run("ratebenchd", line, argv, use_zbuf, use_fastudp);

    int c;
    while ((c = rb_getopt(argc, argv, SERVER_ARGS)) != -1) {
        switch (c) {
            case 'd':
                debug++;
                break;
            case 'n':
                shell_num_cpus = option_number(SERVER_OPTION, c, rb_optarg, ANY_PLAIN);
                if (shell_num_cpus > MAXCPUS) {
                    fprintf(stderr, "ratebenchd: This version can only support %d CPUs. Please",
                            MAXCPUS);
                    fprintf(stderr, "           increase MAXCPUS in netlib.h and recompile.\n");
                    fflush(stderr);
                    taskExit(1);
                }
                break;
            case 'p':
                // 0 is no port given: the default.
                listen_port_num = static_cast<int16_t>(
                    option_number(SERVER_OPTION, c, rb_optarg, {false, 0, 65535}));
                break;
            default:
                fprintf(stderr, "%s", ratebenchd_usage);
                taskExit(1);
        }
    }
    where = stderr;

    if (listen_port_num == 0) {
        struct sockaddr_in local;
        socklen_t length = sizeof local;
        if (getsockname(server_sock, reinterpret_cast<struct sockaddr *>(&local), &length) == 0) {
            keep_control_alive(server_sock);
            process_requests();
            return 0;
        }
        if (errno != ENOTSOCK) return 0;
        listen_port_num = DEFAULT_CONTROL_PORT;
    }
    set_up_server();
    return 0;
}
