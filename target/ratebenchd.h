// ratebenchd.h - the server: entry, listener, request task and dispatch, and
// its table of requests.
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

// One request type as the server serves it: a test's, or one of the
// control requests (debugging on and off, the CPU rate).
struct server_request {
    int request_type;
    // The test whose server half it runs; null for a control request.
    const char *test;
    server_half plain;
    // The stream tests also have a zero-copy form, chosen by use_zbuf; a
    // form not built into this module is null and the type then unknown.
    bool has_zero_copy_form;
    server_half zero_copy;
};

// Every request type, and their number.
extern const server_request server_requests[];
int server_request_count();

// The row of a request type, or null.
const server_request *find_server_request(int request_type);

#endif
