// ratebench.h - the client entry.
#ifndef RATEBENCH_RATEBENCH_H
#define RATEBENCH_RATEBENCH_H

// Entry flags of the last run of either entry.
extern int use_zbuf_sock_lib;
extern int use_fastudp_sock_lib;
extern int fast_udp_port;

// Runs one test against a server and prints its report; returns 0 when the
// test has ended normally (a fatal error ends the task with status 1).
int ratebench(char *line, int use_zbuf, int use_fastudp);

#endif
