// ratebenchd.h - the server: entry, listener, request task and dispatch.
#ifndef RATEBENCH_RATEBENCHD_H
#define RATEBENCH_RATEBENCHD_H

#include <stdint.h>

#include "netlib.h"

extern int16_t listen_port_num;
extern int server_control;
extern int ratebenchd_tid;
extern int ratebenchd_process_request_tid;
extern SEM_ID server_sem;

int ratebenchd(char *line, int use_zbuf, int use_fastudp);
void kill_ratebenchd();
void set_up_server();
void set_up_server_vxworks();
void task_delete_hook(WIND_TCB *tcb);
void process_requests();

// What the request task holds besides its control socket: its data sockets
// and buffer rings. A server half registers each when it makes it and
// withdraws it when it releases it; whatever is still registered when the
// request task ends, normally, by a fatal error or deleted, is released then.
void server_hold_socket(int fd);
void server_release_socket(int fd);  // withdraws and closes
void server_hold_ring(struct ring_elt *ring);
void server_release_ring(struct ring_elt *ring);  // withdraws and frees the ring of ring

// The server half of a test: reads its request from ratebench_request and
// sends its responses itself.
typedef void (*server_half)();

#endif
