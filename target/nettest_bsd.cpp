// nettest_bsd.cpp - the socket tests: test options and data sockets.
#include "nettest_bsd.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "getopt.h"
#include "netlib.h"
#include "netsh.h"
#include "vxkernel.h"

#define SOCKETS_ARGS "Dhm:M:p:r:s:S:Vw:W:z"

/* ---- test options -------------------------------------------------------- */

RUN_ZERO int lss_size;
RUN_ZERO int lsr_size;
RUN_ZERO int rss_size;
RUN_ZERO int rsr_size;
RUN_INIT int req_size = 1;
RUN_INIT int rsp_size = 1;
RUN_ZERO int send_size;
RUN_ZERO int recv_size;
RUN_ZERO int loc_nodelay;
RUN_ZERO int rem_nodelay;
RUN_ZERO int loc_sndavoid;
RUN_ZERO int loc_rcvavoid;
RUN_ZERO int rem_sndavoid;
RUN_ZERO int rem_rcvavoid;
RUN_INIT int client_port_min = 5000;
RUN_INIT int client_port_max = 65535;

// Sized by its text: the 20 lines take 965 characters and the NUL.
RUN_INIT char sockets_usage[] =
    "\n"
    "Usage: ratebench [global options] -- [test options] \n"
    "\n"
    "TCP/UDP BSD Sockets Test Options:\n"
    "    -D [L][,R]\t      Set TCP_NODELAY locally and/or remotely (TCP_*)\n"
    "    -h\t\t      Display this text\n"
    "    -m bytes\t      Set the send size (TCP_STREAM, UDP_STREAM)\n"
    "    -M bytes\t      Set the recv size (TCP_STREAM, UDP_STREAM)\n"
    "    -p min[,max]      Set the min/max port numbers for TCP_CRR, TCP_TRR\n"
    "    -r bytes\t      Set request size (TCP_RR, UDP_RR)\n"
    "    -R bytes\t      Set response size (TCP_RR, UDP_RR)\n"
    "    -s send[,recv]    Set local socket send/recv buffer sizes\n"
    "    -S send[,recv]    Set remote socket send/recv buffer sizes\n"
    "\n"
    "For those options taking two parms, at least one must be specified;\n"
    "specifying one value without a comma will set both parms to that\n"
    "value, specifying a value with a leading comma will set just the second\n"
    "parm, a value with a trailing comma will set just the first. To set\n"
    "each parm to unique values, specify both and separate them with a\n"
    "comma.\n";

void print_sockets_usage() {
    printf("%s", sockets_usage);
    fflush(stdout);
    taskExit(1);
}

// Sets a pair of int options from a two-value argument with parse; an empty
// part leaves its variable as it is.
static void set_pair(int letter, char *arg, int *first, int *second,
                     int (*parse)(char *)) {
    char arg1[ARG_PART_SIZE];
    char arg2[ARG_PART_SIZE];
    break_option_args(letter, arg, arg1, arg2);
    if (arg1[0]) *first = parse(arg1);
    if (arg2[0]) *second = parse(arg2);
}

static int parse_size(char *s) { return static_cast<int>(convert(s)); }
static int parse_plain(char *s) { return atoi(s); }

void scan_sockets_args(int argc, char **argv) {
    int c;
    while ((c = rb_getopt(argc, argv, SOCKETS_ARGS)) != -1) {
        switch (c) {
        case 'D':
            // Both sides; a word after -D is not read as L or R.
            loc_nodelay = 1;
            rem_nodelay = 1;
            break;
        case 'm':
            send_size = static_cast<int>(convert(rb_optarg));
            break;
        case 'M':
            recv_size = static_cast<int>(convert(rb_optarg));
            break;
        case 'p':
            set_pair(c, rb_optarg, &client_port_min, &client_port_max, parse_plain);
            break;
        case 'r':
            set_pair(c, rb_optarg, &req_size, &rsp_size, parse_size);
            break;
        case 's':
            set_pair(c, rb_optarg, &lss_size, &lsr_size, parse_size);
            break;
        case 'S':
            set_pair(c, rb_optarg, &rss_size, &rsr_size, parse_size);
            break;
        case 'V':
            loc_sndavoid = 0;
            printf("Local send copy avoidance not available.\n");
            loc_rcvavoid = 0;
            printf("Local recv copy avoidance not available.\n");
            fflush(stdout);
            rem_sndavoid = 1;
            rem_rcvavoid = 1;
            break;
        case 'W':
            send_width = static_cast<int>(convert(rb_optarg));
            break;
        case 'w':
        case 'z':
            break;
        case 'h':
        case '?':
        default:
            print_sockets_usage();
        }
    }
}

/* ---- data sockets -------------------------------------------------------- */

// Sets a buffer size of s to size; any failure ends the task.
static void request_buffer_size(int s, int option, const char *name, int size) {
    if (setsockopt(s, SOL_SOCKET, option, &size, sizeof(size)) < 0) {
        fprintf(where, "ratebench: create_data_socket: %s option: errno %d\n", name, errno);
        fflush(where);
        taskExit(1);
    }
    if (debug > 1) {
        fprintf(where, "ratebench: create_data_socket: %s of %d requested.\n", name, size);
        fflush(where);
    }
}

// The effective buffer size of s, or -1 after reporting a failure.
static int read_buffer_size(int s, int option, const char *name) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(s, SOL_SOCKET, option, &size, &len) < 0) {
        fprintf(where, "ratebench: create_data_socket: getsockopt %s: errno %d\n", name, errno);
        fflush(where);
        return -1;
    }
    return size;
}

int create_data_socket(int family, int type) {
    int temp_socket = socket(family, type, 0);
    if (temp_socket < 0) {
        fprintf(where, "ratebench: create_data_socket: socket: %d\n", errno);
        fflush(where);
        taskExit(1);
    }
    if (debug) {
        fprintf(where, "create_data_socket: socket %d obtained...\n", temp_socket);
        fflush(where);
    }

    if (lss_size > 0) request_buffer_size(temp_socket, SO_SNDBUF, "SO_SNDBUF", lss_size);
    if (lsr_size > 0) request_buffer_size(temp_socket, SO_RCVBUF, "SO_RCVBUF", lsr_size);

    // What the system granted, which may differ from what was asked.
    lss_size = read_buffer_size(temp_socket, SO_SNDBUF, "SO_SNDBUF");
    lsr_size = read_buffer_size(temp_socket, SO_RCVBUF, "SO_RCVBUF");
    if (debug) {
        fprintf(where, "ratebench: create_data_socket: socket sizes determined...\n");
        fprintf(where, "\t\t\t    send: %d recv: %d\n", lss_size, lsr_size);
        fflush(where);
    }

    // This platform has no copy avoidance, whatever was asked.
    loc_rcvavoid = 0;
    loc_sndavoid = 0;

    if (loc_nodelay) {
        int one = 1;
        if (setsockopt(temp_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
            fprintf(where, "ratebench: create_data_socket: nodelay: errno %d\n", errno);
            fflush(where);
        }
        if (debug > 1) {
            fprintf(where, "ratebench: create_data_socket: TCP_NODELAY requested...\n");
            fflush(where);
        }
    }

    return temp_socket;
}

void get_tcp_info(int socket, int *mss) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &value, &len) < 0) {
        fprintf(where, "ratebench: get_tcp_info: getsockopt TCP_MAXSEG: errno %d\n", errno);
        fflush(where);
        lss_size = -1;
        return;
    }
    *mss = value;
}
