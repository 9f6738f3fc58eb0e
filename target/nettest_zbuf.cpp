// nettest_zbuf.cpp - the zero-copy stream tests: the plain stream halves
// with the zero-copy send, the zero-copy receive loop, and the UDP server's
// receive task bounded by a timed wait instead of the test timer.
#include "nettest_zbuf.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include "netlib.h"
#include "run_state.h"

RUN_ZERO SEM_ID recv_zbuf_udp_sem;
RUN_ZERO int recv_zbuf_udp_tid;

// The stack takes the ring's buffer by reference; the buffer stays the
// ring's, so no free routine is given.
static int zbuf_send(int socket, char *buffer, int size) {
    return zbufSockBufSend(socket, buffer, size, nullptr, 0, 0);
}

int send_tcp_stream_zbuf(char *remote_host) {
    return run_tcp_stream_client(remote_host, zbuf_send);
}

// Every datagram the stack took counts as sent, however many bytes it
// reports taking.
static int zbuf_datagram_send(int socket, char *buffer, int size) {
    int len = zbufSockBufSend(socket, buffer, size, nullptr, 0, 0);
    return len == -1 ? -1 : size;
}

int send_udp_stream_zbuf(char *remote_host) {
    return run_udp_stream_client(remote_host, zbuf_datagram_send);
}

// The received bytes stay in the stack's buffers, each released at once;
// the call that reports the end of the stream is counted too.
static int zbuf_stream_receive(int data_socket, struct ring_elt **recv_ring, int receive_size,
                               double *bytes_received, uint32_t *receive_calls) {
    int len = 1;
    while (len != 0) {
        len = receive_size;
        ZBUF_ID zbuf = zbufSockRecv(data_socket, 0, &len);
        if (zbuf != nullptr) zbufDelete(zbuf);
        (*receive_calls)++;
        if (len < 0) server_failure(silence_error(errno));
        *bytes_received += len;
        *recv_ring = (*recv_ring)->next;
    }
    return len;
}

void recv_tcp_stream_zbuf() { serve_tcp_stream(zbuf_stream_receive); }

int recv_zbuf_udp_task(int message_size, uint32_t *messages_recvd, struct ring_elt *recv_ring,
                       int data_socket) {
    (void)recv_ring;
    // Only the client's datagrams count: the receive reports each one's
    // source, and one from elsewhere is dropped, whatever its length. (The
    // shut socket's wake-up reports none.)
    in_addr_t client = client_address();
    for (;;) {
        int len = message_size;
        struct sockaddr_in source;
        int source_len = sizeof source;
        ZBUF_ID zbuf = zbufSockRecvfrom(data_socket, ZBUF_MSG_WAITALL, &len,
                                        reinterpret_cast<struct sockaddr *>(&source), &source_len);
        if (zbuf != nullptr) zbufDelete(zbuf);
        if (len >= 0 && source_len > 0 && !from_client(client, &source)) {
            SERVER_DEBUG("ratebenchd: datagram from %s dropped: not the client\n",
                         inet_ntoa(source.sin_addr));
            continue;
        }
        if (len != message_size) {
            if (len == -1 && errno != EINTR) {
                ratebench_response.content.serv_errno = errno;
                taskExit(1);
            }
            return 0;
        }
        (*messages_recvd)++;
    }
}

static int recv_zbuf_udp_entry(_Vx_usr_arg_t message_size, _Vx_usr_arg_t messages_recvd,
                               _Vx_usr_arg_t recv_ring, _Vx_usr_arg_t data_socket, _Vx_usr_arg_t,
                               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                               _Vx_usr_arg_t) {
    return recv_zbuf_udp_task(
        static_cast<int>(message_size), reinterpret_cast<uint32_t *>(messages_recvd),
        reinterpret_cast<struct ring_elt *>(recv_ring), static_cast<int>(data_socket));
}

// How long the server waits for its receive task to end by itself once its
// socket has been shut for reading.
#define RECEIVE_TASK_END_SEC 1

// The zero-copy receive phase: a receive task counts the datagrams while
// the request task waits out the test's time (or until its client has gone). The task is then woken by
// shutting its socket for reading, so that it releases any buffer it holds
// and ends by itself; only one that has not ended after a second is
// deleted.
static void zbuf_udp_stream_receive(int data_socket, struct ring_elt **recv_ring, int message_size,
                                    int measure_cpu, struct udp_stream_receipt *receipt) {
    uint32_t messages_recvd = 0;
    cpu_start(measure_cpu);
    SERVER_DEBUG("recv_udp_stream: about to enter inner sanctum.\n");

    recv_zbuf_udp_sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    // Without its semaphore the wait would end at once, and the run with it.
    if (recv_zbuf_udp_sem == nullptr) {
        fprintf(where, "udp_recv: semBCreate failed\n");
        fflush(where);
        server_failure(ENOMEM);
    }
    int task_priority;
    if (taskPriorityGet(0, &task_priority) == ERROR) {
        perror("udp_recv: taskPriorityGet failed");
        server_failure(errno);
    }
    recv_zbuf_udp_tid =
        taskSpawn("tratebenchfu", task_priority, 0, 8192, recv_zbuf_udp_entry, message_size,
                  reinterpret_cast<_Vx_usr_arg_t>(&messages_recvd),
                  reinterpret_cast<_Vx_usr_arg_t>(*recv_ring), data_socket, 5, 6, 7, 8, 9, 10);
    if (recv_zbuf_udp_tid == ERROR) {
        perror("udp_recv: taskSpawn failed");
        server_failure(errno);
    }
    // The test's time, a second at a time: a client that has gone (its
    // control connection closed) ends the wait, and the run.
    bool gone = false;
    // A test's time is the client's: its ticks may not fit an int.
    for (long long ticks_left = static_cast<long long>(sysClkRateGet()) * test_time;
         ticks_left > 0 && !gone;) {
        int slice = ticks_left < sysClkRateGet() ? static_cast<int>(ticks_left) : sysClkRateGet();
        semTake(recv_zbuf_udp_sem, slice);
        ticks_left -= slice;
        gone = client_has_gone();
    }
    semDelete(recv_zbuf_udp_sem);
    recv_zbuf_udp_sem = nullptr;

    shutdown(data_socket, SHUT_RD);
    for (int tick = 0; tick < sysClkRateGet() * RECEIVE_TASK_END_SEC &&
                       taskIdVerify(recv_zbuf_udp_tid) == OK;
         tick++)
        taskDelay(1);
    if (taskIdVerify(recv_zbuf_udp_tid) == OK) taskDelete(recv_zbuf_udp_tid);
    if (gone) {
        SERVER_DEBUG("recv_udp_stream: the client has gone\n");
        taskExit(1);
    }
    if (ratebench_response.content.serv_errno != 0) {
        send_response();
        taskExit(1);
    }
    SERVER_DEBUG("recv_udp_stream: got %d messages.\n", static_cast<int>(messages_recvd));

    float elapsed_time;
    cpu_stop(measure_cpu, &elapsed_time);
    receipt->messages_recvd = messages_recvd;
    receipt->extra_bytes = 0;
    receipt->elapsed_time = elapsed_time;
    receipt->cpu_util = measure_cpu ? calc_cpu_util(elapsed_time) : 0.0f;
}

void recv_udp_stream_zbuf() { serve_udp_stream(zbuf_udp_stream_receive); }
