// nettest_zbuf.h - the stream tests over the kernel's zero-copy socket
// calls: the same messages, records, reports and failures as the plain
// stream tests, the data handed to and taken from the stack by reference.
// Each side chooses this form by its own start argument (use_zbuf).
#ifndef RATEBENCH_NETTEST_ZBUF_H
#define RATEBENCH_NETTEST_ZBUF_H

#include "nettest_bsd.h"

// The timed-wait semaphore and the receive task of the zero-copy UDP
// server run in progress (one at a time).
extern SEM_ID recv_zbuf_udp_sem;
extern int recv_zbuf_udp_tid;

int send_tcp_stream_zbuf(char *remote_host);
void recv_tcp_stream_zbuf();
int send_udp_stream_zbuf(char *remote_host);
void recv_udp_stream_zbuf();

// The zero-copy UDP server's receive task ("tratebenchfu"): counts the
// client's datagrams of message_size bytes on data_socket into *messages_recvd,
// releasing each unread, until one of another length or a failure (its code
// then in the response's serv_errno); datagrams from another address are
// released and not counted. recv_ring is not used.
int recv_zbuf_udp_task(int message_size, uint32_t *messages_recvd, struct ring_elt *recv_ring,
                       int data_socket);

#endif
