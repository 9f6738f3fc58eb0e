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
extern char ratebenchd_usage[];  // what -h prints

int ratebenchd(char *line, int use_zbuf, int use_fastudp);
void kill_ratebenchd();
void set_up_server();
void set_up_server_vxworks();
void task_delete_hook(WIND_TCB *tcb);
void process_requests();

// The server half of a test: reads its request from ratebench_request and
// sends its responses itself.
typedef void (*server_half)();

#endif
