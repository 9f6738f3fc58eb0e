// nettest_bsd.h - the socket tests: their test options and the data sockets
// that every test half uses.
#ifndef RATEBENCH_NETTEST_BSD_H
#define RATEBENCH_NETTEST_BSD_H

#include "run_state.h"

// Local socket buffer sizes: the request before a data socket is created
// (0 or less: keep the system's size), the effective sizes after it.
extern int lss_size;
extern int lsr_size;
// Buffer sizes asked of the server; replaced by the server's effective ones.
extern int rss_size;
extern int rsr_size;
// Request and response sizes of the request/response tests.
extern int req_size;
extern int rsp_size;
// Bytes per send and per receive of the stream tests; 0: the test chooses.
extern int send_size;
extern int recv_size;
// TCP_NODELAY on the local data socket, and asked of the server.
extern int loc_nodelay;
extern int rem_nodelay;
// Copy avoidance: not available locally (cleared by every data socket
// creation), but it may be asked of the server.
extern int loc_sndavoid;
extern int loc_rcvavoid;
extern int rem_sndavoid;
extern int rem_rcvavoid;
// Local ports of the client's data connections in the connection tests.
extern int client_port_min;
extern int client_port_max;
// The test-option usage text.
extern char sockets_usage[];

// Scans the test options from the scanner's current position.
void scan_sockets_args(int argc, char **argv);
// Prints the test-option usage text on stdout; ends the task with status 1.
[[noreturn]] void print_sockets_usage();
// A new socket of family and type with the local buffer sizes and options
// applied; lss_size and lsr_size then hold its effective sizes. Ends the task
// with status 1 when the socket cannot be created or a size is refused.
int create_data_socket(int family, int type);
// Stores the TCP maximum segment size of socket in *mss; on failure reports
// it, leaves *mss alone and sets lss_size to -1.
void get_tcp_info(int socket, int *mss);

#endif
