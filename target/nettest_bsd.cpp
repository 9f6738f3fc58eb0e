// nettest_bsd.cpp - the socket tests: the test options and data sockets,
// the confidence intervals, the steps that every test half shares, then one
// section per test in the order of its request type (its report formats, its
// client half, its server half).
#include "nettest_bsd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "getopt.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "run_watch.h"
#include "vxkernel.h"

#define SOCKETS_ARGS "Dhm:M:p:r:s:S:Vw:W:z"

/* ---- test options -------------------------------------------------------- */

RUN_ZERO int lss_size;
RUN_ZERO int lsr_size;
RUN_ZERO int rss_size;
RUN_ZERO int rsr_size;
RUN_ZERO int lss_size_req;
RUN_ZERO int lsr_size_req;
RUN_ZERO int rss_size_req;
RUN_ZERO int rsr_size_req;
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

// Sized by its text.
RUN_INIT char sockets_usage[] =
    "\n"
    "Usage: ratebench [global options] -- [test options] \n"
    "\n"
    "TCP/UDP BSD Sockets Test Options:\n"
    "    -D\t\t      Set TCP_NODELAY locally and remotely (TCP_*)\n"
    "    -h\t\t      Display this text\n"
    "    -m bytes\t      Set the send size (TCP_STREAM, UDP_STREAM; default: the\n"
    "\t\t      send buffer size, for UDP_STREAM at most 65507)\n"
    "    -M bytes\t      Set the recv size (TCP_STREAM, UDP_STREAM)\n"
    "    -p min[,max]      Set the min/max port numbers for TCP_CRR\n"
    "    -r req[,rsp]      Set request/response sizes (TCP_RR, TCP_CRR, UDP_RR)\n"
    "    -s send[,recv]    Set local socket send/recv buffer sizes\n"
    "    -S send[,recv]    Set remote socket send/recv buffer sizes\n"
    "\n"
    TWO_VALUE_OPTIONS_HELP;

void print_sockets_usage() {
    printf("%s", sockets_usage);
    fflush(stdout);
    taskExit(1);
}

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
            send_size = option_number(TEST_OPTION, c, rb_optarg, ANY_SIZE);
            break;
        case 'M':
            recv_size = option_number(TEST_OPTION, c, rb_optarg, ANY_SIZE);
            break;
        case 'p':
            set_pair(TEST_OPTION, c, rb_optarg, &client_port_min, &client_port_max,
                     {false, 1, 65535});
            break;
        case 'r':
            set_pair(TEST_OPTION, c, rb_optarg, &req_size, &rsp_size, ANY_SIZE);
            break;
        case 's':
            set_pair(TEST_OPTION, c, rb_optarg, &lss_size, &lsr_size, ANY_SIZE);
            break;
        case 'S':
            set_pair(TEST_OPTION, c, rb_optarg, &rss_size, &rsr_size, ANY_SIZE);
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
            send_width = option_number(TEST_OPTION, c, rb_optarg, ANY_SIZE);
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

/* ---- confidence intervals ------------------------------------------------ */

RUN_INIT double confidence = -10.0;
RUN_INIT double result_confid = -10.0;
RUN_INIT double loc_cpu_confid = -10.0;
RUN_INIT double rem_cpu_confid = -10.0;

RUN_ZERO double measured_sum_local_time, measured_square_sum_local_time;
RUN_ZERO double measured_mean_local_time, measured_var_local_time;
RUN_ZERO double measured_sum_result, measured_square_sum_result;
RUN_ZERO double measured_mean_result, measured_var_result;
RUN_ZERO double measured_sum_local_cpu, measured_square_sum_local_cpu;
RUN_ZERO double measured_mean_local_cpu, measured_var_local_cpu;
RUN_ZERO double measured_sum_remote_cpu, measured_square_sum_remote_cpu;
RUN_ZERO double measured_mean_remote_cpu, measured_var_remote_cpu;
RUN_ZERO double measured_sum_local_service_demand, measured_square_sum_local_service_demand;
RUN_ZERO double measured_mean_local_service_demand, measured_var_local_service_demand;
RUN_ZERO double measured_sum_remote_service_demand, measured_square_sum_remote_service_demand;
RUN_ZERO double measured_mean_remote_service_demand, measured_var_remote_service_demand;

// Student's t, two-sided, by degrees of freedom (index 0 unused).
static const double t_95[31] = {
    0.0,    12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
    2.201,  2.179,  2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086, 2.080,
    2.074,  2.069,  2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
static const double t_99[31] = {
    0.0,    63.657, 9.925, 5.841, 4.604, 4.032, 3.707, 3.499, 3.355, 3.250, 3.169,
    3.106,  3.055,  3.012, 2.977, 2.947, 2.921, 2.898, 2.878, 2.861, 2.845, 2.831,
    2.819,  2.807,  2.797, 2.787, 2.779, 2.771, 2.763, 2.756, 2.750};

void init_stat() {
    double *const figures[] = {
        &measured_sum_local_time, &measured_square_sum_local_time, &measured_mean_local_time,
        &measured_var_local_time, &measured_sum_result, &measured_square_sum_result,
        &measured_mean_result, &measured_var_result, &measured_sum_local_cpu,
        &measured_square_sum_local_cpu, &measured_mean_local_cpu, &measured_var_local_cpu,
        &measured_sum_remote_cpu, &measured_square_sum_remote_cpu, &measured_mean_remote_cpu,
        &measured_var_remote_cpu, &measured_sum_local_service_demand,
        &measured_square_sum_local_service_demand, &measured_mean_local_service_demand,
        &measured_var_local_service_demand, &measured_sum_remote_service_demand,
        &measured_square_sum_remote_service_demand, &measured_mean_remote_service_demand,
        &measured_var_remote_service_demand};
    for (double *figure : figures) *figure = 0.0;
    confidence = -10.0;
}

double confid(int level, int freedom) {
    // Outside 1 to 30 degrees of freedom the tables end at their last value.
    if (freedom < 1) freedom = 1;
    if (freedom > 30) freedom = 30;
    if (level == 95) return t_95[freedom];
    if (level == 99) return t_99[freedom];
    return 0.0;
}

static void add_figure(int n, double x, double *sum, double *square_sum, double *mean,
                       double *var) {
    *sum += x;
    *square_sum += x * x;
    *mean = *sum / n;
    *var = *square_sum / n - *mean * *mean;
}

void calculate_confidence(int confidence_iterations, float time, double result, float loc_cpu,
                          float rem_cpu, float loc_sd, float rem_sd) {
    int n = confidence_iterations;
    if (debug) {
        fprintf(where, "calculate_confidence: itr  %d; time %f; res  %f\n", n, time, result);
        fprintf(where, "                               lcpu %f; rcpu %f\n", loc_cpu, rem_cpu);
        fprintf(where, "                               lsdm %f; rsdm %f\n", loc_sd, rem_sd);
        fflush(where);
    }
    add_figure(n, time, &measured_sum_local_time, &measured_square_sum_local_time,
               &measured_mean_local_time, &measured_var_local_time);
    add_figure(n, result, &measured_sum_result, &measured_square_sum_result,
               &measured_mean_result, &measured_var_result);
    add_figure(n, loc_cpu, &measured_sum_local_cpu, &measured_square_sum_local_cpu,
               &measured_mean_local_cpu, &measured_var_local_cpu);
    add_figure(n, rem_cpu, &measured_sum_remote_cpu, &measured_square_sum_remote_cpu,
               &measured_mean_remote_cpu, &measured_var_remote_cpu);
    add_figure(n, loc_sd, &measured_sum_local_service_demand,
               &measured_square_sum_local_service_demand, &measured_mean_local_service_demand,
               &measured_var_local_service_demand);
    add_figure(n, rem_sd, &measured_sum_remote_service_demand,
               &measured_square_sum_remote_service_demand, &measured_mean_remote_service_demand,
               &measured_var_remote_service_demand);
    if (n <= 1) return;

    double t = confid(confidence_level, n - 1);
    result_confid = interval - 2.0 * t * sqrt(measured_var_result / (n - 1)) / measured_mean_result;
    loc_cpu_confid =
        interval - 2.0 * t * sqrt(measured_var_local_cpu / (n - 1)) / measured_mean_local_cpu;
    rem_cpu_confid =
        interval - 2.0 * t * sqrt(measured_var_remote_cpu / (n - 1)) / measured_mean_remote_cpu;
    if (debug) {
        printf("Conf_itvl %2d: results:%4.1f%% loc_cpu:%4.1f%% rem_cpu:%4.1f%%\n", n,
               (interval - result_confid) * 100.0, (interval - loc_cpu_confid) * 100.0,
               (interval - rem_cpu_confid) * 100.0);
    }
    // Written as comparisons on purpose: a width that is not a number (a
    // mean of 0) makes a comparison false, so the figure after it is taken.
    double m = result_confid < loc_cpu_confid ? result_confid : loc_cpu_confid;
    confidence = m < rem_cpu_confid ? m : rem_cpu_confid;
}

void retrieve_confident_values(float *elapsed_time, double *thruput,
                               float *local_cpu_utilization, float *remote_cpu_utilization,
                               float *local_service_demand, float *remote_service_demand) {
    *elapsed_time = static_cast<float>(measured_mean_local_time);
    *thruput = measured_mean_result;
    *local_cpu_utilization = static_cast<float>(measured_mean_local_cpu);
    *remote_cpu_utilization = static_cast<float>(measured_mean_remote_cpu);
    *local_service_demand = static_cast<float>(measured_mean_local_service_demand);
    *remote_service_demand = static_cast<float>(measured_mean_remote_service_demand);
}

void display_confidence() {
    fprintf(where, "!!! WARNING\n");
    fprintf(where, "!!! Desired confidence was not achieved within ");
    fprintf(where, "the specified iterations.\n");
    fprintf(where, "!!! This implies that there was variability in ");
    fprintf(where, "the test environment that\n");
    fprintf(where, "!!! must be investigated before going further.\n");
    fprintf(where, "!!! Confidence intervals: Throughput      : %4.1f%%\n",
            (interval - result_confid) * 100.0);
    fprintf(where, "!!!                       Local CPU util  : %4.1f%%\n",
            (interval - loc_cpu_confid) * 100.0);
    fprintf(where, "!!!                       Remote CPU util : %4.1f%%\n\n",
            (interval - rem_cpu_confid) * 100.0);
}

/* ---- shared steps of the test halves ------------------------------------------ */

RUN_ZERO int confidence_iteration;
RUN_ZERO char local_cpu_method;
RUN_ZERO char remote_cpu_method;
RUN_INIT int data_silence_limit_sec = DATA_SILENCE_LIMIT_SEC;

void keep_asked_socket_sizes() {
    lss_size_req = lss_size;
    lsr_size_req = lsr_size;
    rss_size_req = rss_size;
    rsr_size_req = rsr_size;
}

void ask_local_socket_sizes() {
    lss_size = lss_size_req;
    lsr_size = lsr_size_req;
}

void ask_socket_sizes() {
    ask_local_socket_sizes();
    rss_size = rss_size_req;
    rsr_size = rsr_size_req;
}

bool another_repetition() {
    return confidence_iteration == 1 ||
           (confidence < 0 && confidence_iteration < iteration_max) ||
           confidence_iteration <= iteration_min;
}

void print_remote_error() {
    errno = ratebench_response.content.serv_errno;
    fprintf(where, "ratebench: remote error %d", errno);
    fflush(where);
    perror("");
    fflush(where);
}

void bound_data_waits(int sock) {
    struct timeval limit = {data_silence_limit_sec, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A ring of the client's options that is not built: past the bound, or
// one that cannot be built (no ring at all, or no memory for it). The
// message, and the end of the task.
[[noreturn]] static void refuse_client_ring(const char *test, int width, int size, int alignment,
                                            int offset) {
    if (buffer_ring_is_well_formed(width, size, alignment, offset) &&
        !buffer_ring_is_sane(width, size, alignment, offset)) {
        unsigned long long bytes = static_cast<unsigned long long>(width) *
                                   static_cast<unsigned long long>(
                                       buffer_ring_element_bytes(size, alignment, offset));
        fprintf(stderr,
                "ratebench: %s: refused a ring of %d buffers of %d bytes with alignment %d and "
                "offset %d: %llu bytes in all, more than the %lld bytes a ring may take\n",
                test, width, size, alignment, offset, bytes,
                static_cast<long long>(MAX_RING_BYTES));
    } else {
        fprintf(stderr,
                "ratebench: %s: cannot build a ring of %d buffers of %d bytes with alignment %d "
                "and offset %d: %lld bytes in all\n",
                test, width, size, alignment, offset,
                static_cast<long long>(width) *
                    buffer_ring_element_bytes(size, alignment < 1 ? 1 : alignment, offset));
    }
    fflush(stderr);
    taskExit(1);
}

void check_client_ring(const char *test, int width, int size, int alignment, int offset) {
    if (!buffer_ring_is_sane(width, size, alignment, offset))
        refuse_client_ring(test, width, size, alignment, offset);
}

struct ring_elt *client_ring(const char *test, int width, int size, int alignment, int offset) {
    check_client_ring(test, width, size, alignment, offset);
    struct ring_elt *ring = allocate_buffer_ring(width, size, alignment, offset);
    if (ring == nullptr) refuse_client_ring(test, width, size, alignment, offset);
    return ring;
}

void print_test_banner(const char *title, const char *remote_host, bool no_delay_piece) {
    fprintf(where, "%s", title);
    fprintf(where, " to %s", remote_host);
    if (iteration_max > 1)
        fprintf(where, " : +/-%3.1f%% @ %2d%% conf.", interval / 0.02, confidence_level);
    if (no_delay_piece && (loc_nodelay || rem_nodelay)) fprintf(where, " : nodelay");
    if (loc_sndavoid || loc_rcvavoid || rem_sndavoid || rem_rcvavoid)
        fprintf(where, " : copy avoidance");
    fprintf(where, "\n");
}

bool begin_client_half(char *remote_host, const char *title, struct sockaddr_in *server_addr,
                       bool no_delay_piece) {
    memset(server_addr, 0, sizeof *server_addr);
    if (!hostname_to_saddr(remote_host, server_addr)) return false;
    if (print_headers) print_test_banner(title, remote_host, no_delay_piece);
    return true;
}

// The type of the request last exchanged: that of the answers checked
// (the request itself went out in network order).
static RUN_ZERO int exchanged_request_type;

void exchange_request(int request_type) {
    exchanged_request_type = request_type;
    ratebench_request.content.request_type = request_type;
    send_request();
    recv_response();
}

/* what a server's answers may hold */

RUN_ZERO int remote_figures_impossible;

struct remote_field {
    const char *name;  // as in its record; null ends a table
    size_t offset;
    remote_field_kind kind;
};

// The members of each answer record, from its list of words: in the
// record's order, which is the order in which their lines are said.
#define REMOTE_FIELD(word, type, name, check) {#name, 4 * (word), check},
static const remote_field tcp_stream_set_up_fields[] = {TCP_STREAM_RESPONSE_WORDS(REMOTE_FIELD){}};
static const remote_field tcp_stream_results_fields[] = {TCP_STREAM_RESULTS_WORDS(REMOTE_FIELD){}};
static const remote_field udp_stream_set_up_fields[] = {UDP_STREAM_RESPONSE_WORDS(REMOTE_FIELD){}};
static const remote_field udp_stream_results_fields[] = {UDP_STREAM_RESULTS_WORDS(REMOTE_FIELD){}};
// The request/response and connection tests' records share one layout.
static const remote_field rr_set_up_fields[] = {RR_RESPONSE_WORDS(REMOTE_FIELD){}};
static const remote_field rr_results_fields[] = {RR_RESULTS_WORDS(REMOTE_FIELD){}};

// The fields of each test's set-up answer and results that the client takes.
static const struct {
    int request_type;
    const remote_field *set_up;
    const remote_field *results;
} remote_records[] = {
    {REQ_TCP_STREAM, tcp_stream_set_up_fields, tcp_stream_results_fields},
    {REQ_TCP_RR, rr_set_up_fields, rr_results_fields},
    {REQ_UDP_STREAM, udp_stream_set_up_fields, udp_stream_results_fields},
    {REQ_UDP_RR, rr_set_up_fields, rr_results_fields},
    {REQ_TCP_CRR, rr_set_up_fields, rr_results_fields},
    {REQ_TCP_CC, rr_set_up_fields, rr_results_fields},
};

static int32_t remote_int(const char *record, size_t offset) {
    int32_t value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

static float remote_float(const char *record, size_t offset) {
    float value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

static double remote_bytes(const char *record, size_t offset) {
    double value;
    memcpy(&value, record + offset, sizeof value);
    return ntohd(value);
}

bool check_remote_answer(bool set_up) {
    const remote_field *fields = nullptr;
    for (const auto &r : remote_records)
        if (r.request_type == exchanged_request_type)
            fields = set_up ? r.set_up : r.results;
    if (fields == nullptr) return true;
    const char *record = reinterpret_cast<const char *>(ratebench_response.content.test_specific_data);

    // What was counted took some time.
    bool counted = false;
    for (const remote_field *f = fields; f->name != nullptr; f++) {
        if (f->kind == REMOTE_COUNT) counted = counted || remote_int(record, f->offset) > 0;
        if (f->kind == REMOTE_BYTES) counted = counted || remote_bytes(record, f->offset) > 0.0;
    }
    bool usable = true;
    for (const remote_field *f = fields; f->name != nullptr; f++) {
        if (f->kind == REMOTE_UNCHECKED) continue;
        bool whole = f->kind == REMOTE_SIZE || f->kind == REMOTE_PORT || f->kind == REMOTE_COUNT ||
                     f->kind == REMOTE_CPUS;
        double value = whole ? remote_int(record, f->offset)
                       : f->kind == REMOTE_BYTES ? remote_bytes(record, f->offset)
                                                 : remote_float(record, f->offset);
        // Comparisons with NaN are false: a NaN is never possible.
        bool possible = value >= 0.0;
        switch (f->kind) {
        case REMOTE_PORT:
            possible = value >= 1.0 && value <= 65535.0;
            usable = usable && possible;
            break;
        case REMOTE_RATE:
            possible = possible && isfinite(value);
            break;
        case REMOTE_BYTES:
            possible = possible && value <= 9007199254740992.0;
            break;
        case REMOTE_TIME:
            possible = possible && isfinite(value) && (value > 0.0 || !counted);
            break;
        case REMOTE_UTIL:
            possible = !remote_cpu_usage || (possible && value <= 100.0);
            break;
        case REMOTE_CPUS:
            possible = !remote_cpu_usage || possible;
            break;
        default:
            break;
        }
        if (possible) continue;
        remote_figures_impossible = 1;
        // Whole numbers as they are, others to one place, or as a power of
        // ten where their digits would fill the line.
        fprintf(stderr, whole ? "remote %s: %s is %.0f\n"
                        : fabs(value) < 1e15 ? "remote %s: %s is %.1f\n"
                                             : "remote %s: %s is %g\n",
                set_up ? "set-up" : "results", f->name, value);
        fflush(stderr);
    }
    return usable;
}

// The server's answer to the request last exchanged, its set-up answer
// (set_up) or its results: false when it carries the server's error, said
// by perror with remote_error or, without one, by print_remote_error, or
// when a set-up answer cannot be used; else the debugging line done.
static bool take_remote_answer(bool set_up, const char *remote_error, const char *done) {
    if (ratebench_response.content.serv_errno != 0) {
        if (remote_error == nullptr) {
            print_remote_error();
        } else {
            errno = ratebench_response.content.serv_errno;
            perror(remote_error);
        }
        return false;
    }
    if (!check_remote_answer(set_up) && set_up) return false;
    CLIENT_DEBUG("%s", done);
    return true;
}

void rr_client_rings(const char *test, struct ring_elt **send_ring, struct ring_elt **recv_ring) {
    if (send_width == 0) send_width = 1;
    if (recv_width == 0) recv_width = 1;
    if (*send_ring != nullptr) return;
    // Neither ring is built when either would be refused.
    check_client_ring(test, recv_width, rsp_size, local_recv_align, local_recv_offset);
    *send_ring = client_ring(test, send_width, req_size, local_send_align, local_send_offset);
    *recv_ring = client_ring(test, recv_width, rsp_size, local_recv_align, local_recv_offset);
}

void count_rr_transaction(uint32_t *nummessages, int *trans_remaining) {
    (*nummessages)++;
    if (rr_latency != nullptr) latency_transaction(rr_latency);
    if (*trans_remaining) (*trans_remaining)--;
    if (debug > 3 && *nummessages % 100 == 0)
        CLIENT_DEBUG("Transaction %d completed\n", *nummessages);
}

// A request/response loop begins: its count is shown to a watcher, and its
// first round trip starts now.
static void watch_rr_loop(uint32_t *nummessages) {
    progress_watch(nummessages, 0);
    if (rr_latency != nullptr) latency_loop_start(rr_latency);
}

int set_rr_test_end() {
    if (test_time) {
        times_up = 0;
        start_timer(test_time);
        return 0;
    }
    times_up = 1;
    return test_bytes;
}

void client_cpu_figures(struct run_figures *run, double units, float remote_util,
                        int remote_cpus) {
    if (local_cpu_usage) {
        run->local_cpu_utilization = calc_cpu_util(0.0f);
        run->local_service_demand = calc_service_demand(units, 0.0f, 0.0f, 0);
        note_cpu_check(&last_report.local_cpu_check, run->local_cpu_utilization, &lib_cpu_check,
                       lib_calibrated_anew);
    } else {
        run->local_cpu_utilization = CPU_NOT_MEASURED;
        run->local_service_demand = CPU_NOT_MEASURED;
    }
    if (remote_cpu_usage) {
        run->remote_cpu_utilization = remote_util;
        run->remote_service_demand = calc_service_demand(units, 0.0f, remote_util, remote_cpus);
        struct cpu_profile_check remote;
        int remote_anew;
        if (get_cpu_check(&remote, &remote_anew))
            note_cpu_check(&last_report.remote_cpu_check, remote_util, &remote, remote_anew);
    } else {
        run->remote_cpu_utilization = CPU_NOT_MEASURED;
        run->remote_service_demand = CPU_NOT_MEASURED;
    }
}

void finish_client_run(struct run_figures *run, double units, float remote_util,
                       int remote_cpus) {
    client_cpu_figures(run, units, remote_util, remote_cpus);
    calculate_confidence(confidence_iteration, run->elapsed_time, run->thruput,
                         run->local_cpu_utilization, run->remote_cpu_utilization,
                         run->local_service_demand, run->remote_service_demand);
    confidence_iteration++;
}

bool conclude_client_runs(struct run_figures *run, int results_cpu_method) {
    retrieve_confident_values(&run->elapsed_time, &run->thruput, &run->local_cpu_utilization,
                              &run->remote_cpu_utilization, &run->local_service_demand,
                              &run->remote_service_demand);
    if (confidence < 0 && iteration_max > 1) display_confidence();
    bool cpu_form = local_cpu_usage || remote_cpu_usage;
    if (cpu_form) {
        local_cpu_method = format_cpu_method(cpu_method);
        remote_cpu_method = format_cpu_method(results_cpu_method);
    }
    return cpu_form;
}

static const char tput_fmt_0[] = "%7.2f\n";
static const char cpu_fmt_0[] = "%6.3f %c\n";

void print_terse_result(bool cpu_form, const struct run_figures *run) {
    if (!cpu_form)
        fprintf(where, tput_fmt_0, run->thruput);
    else if (local_cpu_usage)
        fprintf(where, cpu_fmt_0, run->local_service_demand, local_cpu_method);
    else
        fprintf(where, cpu_fmt_0, run->remote_service_demand, remote_cpu_method);
}

int client_report_form(bool cpu_form, const struct run_figures *run,
                       void (*terse)(bool cpu_form, const struct run_figures *run)) {
    if (verbosity == 0) {
        terse(cpu_form, run);
        return REPORT_DONE;
    }
    if (verbosity < 1 || verbosity > 2) return REPORT_DONE;
    return cpu_form ? REPORT_CPU : REPORT_THROUGHPUT;
}

void export_client_results(const struct run_figures *run) {
    Global_Ratebench_thruput = run->thruput;
    Global_Ratebench_cpu_util = run->local_cpu_utilization;
}

void record_report(const struct run_figures *run, int results_cpu_method) {
    last_report.run = *run;
    last_report.local_cpu_method = format_cpu_method(cpu_method);
    last_report.remote_cpu_method = format_cpu_method(results_cpu_method);
    say_cpu_checks();
}

/* the client half's run */

// What a client half's run says besides its report: the banner's title and
// whether it has the no-delay piece; the half's name, which its rings'
// refusals give; its debugging lines (null for none) and its messages.
struct client_half_texts {
    const char *title;
    bool no_delay_piece;
    const char *test;
    const char *socket_obtained;  // once the data socket is made
    const char *requesting;       // before the request, from debug level 2 on
    const char *set_up_done;      // after the set-up answer
    const char *connect_failed;   // perror's text when the data connection fails,
    bool connect_failed_port;     // then the data port on the standard output
    const char *remote_error;     // perror's text for the server's error (null:
                                  // print_remote_error's)
    const char *results_done;     // after the results
};

// What a client half's runs give its report: the figures, after the last
// run their means; the server's CPU method letter of the last results; and
// whether the report takes its CPU form.
struct client_runs {
    struct run_figures run;
    int results_cpu_method;
    bool cpu_form;
};

// The data socket connected to the server's data port, its waits bounded
// when it is a stream; false after the half's message when it cannot be.
static bool connect_data_socket(const client_half_texts &texts, int data_socket, int socket_type,
                                const struct sockaddr_in *server_addr) {
    if (connect(data_socket, reinterpret_cast<const struct sockaddr *>(server_addr),
                sizeof *server_addr) < 0) {
        perror(texts.connect_failed);
        if (texts.connect_failed_port) {
            printf(" port: %d\n", ntohs(server_addr->sin_port));
            fflush(stdout);
        }
        return false;
    }
    if (socket_type == SOCK_STREAM) bound_data_waits(data_socket);
    return true;
}

// The client half of a test against remote_host: its banner, then the runs
// of its confidence loop into *runs. Every run takes the same steps, the
// half's own in its functions: a data socket of socket_type; prepare(), the
// sizes and the rings, once the socket's sizes are known; the local CPU
// calibration; fill(), the request record; the request of request_type and
// the set-up answer in Response; the data connection to the port it gives;
// measure(data_socket, run), the run's measured loop, false when the run
// ends without its results; the Results; figures(run), the run's throughput
// or rate, giving the units of its service demands; then the CPU figures
// and the confidence bookkeeping.
// False when the host is not known or a run ended without its results,
// after saying why.
template <typename Response, typename Results, typename Prepare, typename Fill, typename Measure,
          typename Figures>
static bool run_client_half(const client_half_texts &texts, char *remote_host, int socket_type,
                            int request_type, struct client_runs *runs, Prepare prepare,
                            Fill fill, Measure measure, Figures figures) {
    struct sockaddr_in server_addr;
    if (!begin_client_half(remote_host, texts.title, &server_addr, texts.no_delay_piece))
        return false;
    const Results *results = response_record<Results>();
    keep_asked_socket_sizes();
    confidence_iteration = 1;
    init_stat();
    while (another_repetition()) {
        ask_socket_sizes();
        times_up = 0;
        int data_socket = create_data_socket(AF_INET, socket_type);
        if (texts.socket_obtained != nullptr) CLIENT_DEBUG("%s", texts.socket_obtained);
        prepare();
        if (local_cpu_usage) local_cpu_rate = calibrate_local_cpu(local_cpu_rate);

        fill();
        if (debug > 1 && texts.requesting != nullptr) CLIENT_DEBUG("%s", texts.requesting);
        exchange_request(request_type);
        bool measured = take_remote_answer(true, texts.remote_error, texts.set_up_done);
        if (measured) {
            adopt_set_up_answer(response_record<Response>(), &server_addr);
            measured = connect_data_socket(texts, data_socket, socket_type, &server_addr) &&
                       measure(data_socket, &runs->run);
        }
        if (measured) {
            recv_response();
            measured = take_remote_answer(false, texts.remote_error, texts.results_done);
        }
        close(data_socket);
        if (!measured) {
            progress_unwatch();
            return false;
        }

        runs->results_cpu_method = results->cpu_method;
        double units = figures(&runs->run);
        finish_client_run(&runs->run, units, results->cpu_util, results->num_cpus);
    }
    runs->cpu_form = conclude_client_runs(&runs->run, runs->results_cpu_method);
    return true;
}

// A request/response client half's rings, built on its first run, and the
// transactions of its current run.
struct rr_client {
    struct ring_elt *send_ring;
    struct ring_elt *recv_ring;
    uint32_t nummessages;
};

// What one transaction of a request/response or connection loop gives.
#define TRANSACTION_MADE 1       // it completed, and counts
#define TRANSACTION_RUN_OVER 0   // the timer ended the run
#define TRANSACTION_FAILED -1    // a client's run ends without its results, after saying why
#define TRANSACTION_UNCOUNTED 2  // a server's loop goes on without it

// The runs of a request/response client half, as run_client_half makes
// them: the rings of rr_client_rings, the request in Request from the
// options, and each run's loop, after begin(data_socket), of transactions
// made by transaction(data_socket, rr) until the timer or the count; the
// rings are freed after the last run. A run's rate is its transactions over
// its time; its service demands are per transaction (units of 1024 make the
// library's rate one of transactions).
template <typename Request, typename Response, typename Results, typename Begin,
          typename Transaction>
static bool run_rr_client_half(const client_half_texts &texts, char *remote_host, int socket_type,
                               int request_type, struct client_runs *runs, struct rr_client *rr,
                               Begin begin, Transaction transaction) {
    auto prepare = [&] { rr_client_rings(texts.test, &rr->send_ring, &rr->recv_ring); };
    auto fill = [] { fill_rr_request(request_record<Request>()); };
    auto measure = [&](int data_socket, struct run_figures *run) {
        rr->nummessages = 0;
        begin(data_socket);
        int trans_remaining = set_rr_test_end();
        cpu_start(local_cpu_usage);
        watch_rr_loop(&rr->nummessages);
        while (!times_up || trans_remaining > 0) {
            int outcome = transaction(data_socket, rr);
            if (outcome == TRANSACTION_FAILED) return false;
            if (outcome == TRANSACTION_RUN_OVER) break;
            count_rr_transaction(&rr->nummessages, &trans_remaining);
        }
        progress_unwatch();
        cpu_stop(local_cpu_usage, &run->elapsed_time);
        return true;
    };
    auto figures = [rr](struct run_figures *run) {
        run->thruput = transaction_rate(rr->nummessages, run->elapsed_time);
        return rr->nummessages * 1024.0;
    };
    bool ran = run_client_half<Response, Results>(texts, remote_host, socket_type, request_type,
                                                  runs, prepare, fill, measure, figures);
    dealloc_buffer_ring(rr->send_ring);
    dealloc_buffer_ring(rr->recv_ring);
    return ran;
}

void begin_server_half(const char *test, int response_type, int type_debug_level) {
    SERVER_DEBUG("ratebenchd: %s: entered...\n", test);
    if (debug >= type_debug_level) SERVER_DEBUG("%s: setting the response type...\n", test);
    ratebench_response.content.response_type = response_type;
}

void server_failure(int error) {
    ratebench_response.content.serv_errno = error;
    send_response();
    taskExit(1);
}

// The seconds of a server's timer for a test of test_length seconds (the
// client's figure): the test and the padding, at most INT_MAX.
static int padded_test_time(int test_length) {
    return test_length > INT_MAX - SERVER_TIMER_PADDING_SEC ? INT_MAX
                                                             : test_length + SERVER_TIMER_PADDING_SEC;
}

// A timed server half's timer: the test's time and the padding; the test's
// own span is marked when its time is over, so that the CPU figure is the
// test's own (the padding's idle seconds would otherwise be scaled away,
// with their noise multiplied).
static void start_padded_timer(int test_length) {
    cpu_mark_after(test_length);
    start_timer(padded_test_time(test_length));
}

int set_rr_server_test_end(int test_length) {
    if (test_length > 0) {
        times_up = 0;
        start_padded_timer(test_length);
        return 0;
    }
    times_up = 1;
    // The most transactions a count can ask for; -INT_MIN is no int.
    return test_length == INT_MIN ? INT_MAX : -test_length;
}

// The bytes of one transaction of a request/response or connection run, as
// the results count them: the sum of the client's two sizes, unsigned (a
// connect/close server never checks them).
template <typename Request>
static int transaction_bytes(const Request *request) {
    return static_cast<int>(static_cast<uint32_t>(request->request_size) +
                            static_cast<uint32_t>(request->response_size));
}

// The end of a request/response or connection server run (test, its
// function's name) of trans_received transactions: the CPU measurement and
// the timer stopped, then the results sent as response_type. A timed run
// ends on its timer only, whether or not the timer cut a call short: its
// padding comes off its elapsed time.
template <typename Request, typename Results>
static void finish_rr_server_run(const char *test, int response_type, const Request *request,
                                 Results *results, uint32_t trans_received) {
    int measure_cpu = request->measure_cpu;
    bool timed = request->test_length > 0;
    float elapsed_time;
    cpu_stop(measure_cpu, &elapsed_time);
    stop_timer();
    if (timed) elapsed_time -= static_cast<float>(SERVER_TIMER_PADDING_SEC);
    SERVER_DEBUG("%s: got %d transactions\n", test, trans_received);
    fill_rr_results(results, trans_received, transaction_bytes(request), measure_cpu,
                    elapsed_time, timed);
    SERVER_DEBUG("%s: test complete, sending results.\n", test);
    // Sending the set-up answer left the message in network order; on a
    // little-endian host the type would go out turned twice.
    ratebench_response.content.response_type = response_type;
    send_response();
}

// A request/response server half (test, its function's name) up to its
// loop: the debugging lines, the rings as the request asks (the UDP half
// says when they are set, say_rings_set), the data socket of socket_type
// bound to a port of the system's choice (a listener for SOCK_STREAM, with
// the request's no-delay option), and the set-up answer with that port,
// completed by answer(socket, port) and sent. Gives the socket.
template <typename Request, typename Response, typename Answer>
static int answer_rr_set_up(const char *test, int response_type, int socket_type,
                            bool say_rings_set, const Request *request, Response *response,
                            struct ring_elt **send_ring, struct ring_elt **recv_ring,
                            Answer answer) {
    begin_rr_server_half(test, response_type, request);
    rr_server_rings(request, send_ring, recv_ring);
    if (say_rings_set) SERVER_DEBUG("%s: receive alignment and offset set...\n", test);

    SERVER_DEBUG("%s: grabbing a socket...\n", test);
    int no_delay = socket_type == SOCK_STREAM ? request->no_delay : loc_nodelay;
    int data_port;
    int data_socket = open_data_listener(socket_type, request->send_buf_size,
                                         request->recv_buf_size, no_delay, request->so_rcvavoid,
                                         request->so_sndavoid, &data_port);
    answer_test_set_up(request, response, data_port);
    answer(data_socket, data_port);
    send_response();
    return data_socket;
}

// The measured loop of a request/response server run: until the timer or
// the count, transactions made by transaction(made), made those before it,
// and counted when it gives TRANSACTION_MADE; then the results
// (finish_rr_server_run), and the rings released.
template <typename Request, typename Results, typename Transaction>
static void run_rr_server_loop(const char *test, int response_type, const Request *request,
                               Results *results, struct ring_elt **send_ring,
                               struct ring_elt **recv_ring, Transaction transaction) {
    cpu_start(request->measure_cpu);
    int trans_remaining = set_rr_server_test_end(request->test_length);
    uint32_t trans_received = 0;
    while (!times_up || trans_remaining > 0) {
        int outcome = transaction(trans_received);
        if (outcome == TRANSACTION_RUN_OVER) break;
        if (outcome == TRANSACTION_UNCOUNTED) continue;
        trans_received++;
        if (trans_remaining) trans_remaining--;
    }
    finish_rr_server_run(test, response_type, request, results, trans_received);
    server_release_ring(*send_ring);
    server_release_ring(*recv_ring);
}

in_addr_t server_bind_address = htonl(INADDR_ANY);

int open_data_listener(int type, int send_buf_size, int recv_buf_size, int no_delay,
                       int so_rcvavoid, int so_sndavoid, int *port) {
    lss_size = send_buf_size;
    lsr_size = recv_buf_size;
    loc_nodelay = no_delay;
    loc_rcvavoid = so_rcvavoid;
    loc_sndavoid = so_sndavoid;
    int s_listen = create_data_socket(AF_INET, type);
    if (s_listen < 0) server_failure(errno);
    server_hold_socket(s_listen);

    struct sockaddr_in myaddr_in;
    memset(&myaddr_in, 0, sizeof myaddr_in);
    myaddr_in.sin_family = AF_INET;
    myaddr_in.sin_addr.s_addr = server_bind_address;
    myaddr_in.sin_port = 0;
    socklen_t addrlen = sizeof myaddr_in;
    if (bind(s_listen, reinterpret_cast<struct sockaddr *>(&myaddr_in), sizeof myaddr_in) < 0 ||
        (type == SOCK_STREAM && listen(s_listen, 5) < 0) ||
        getsockname(s_listen, reinterpret_cast<struct sockaddr *>(&myaddr_in), &addrlen) < 0) {
        int error = errno;
        server_release_socket(s_listen);
        server_failure(error);
    }
    *port = ntohs(myaddr_in.sin_port);
    return s_listen;
}

in_addr_t client_address() {
    struct sockaddr_in control_peer = {};
    socklen_t control_len = sizeof control_peer;
    if (getpeername(server_sock, reinterpret_cast<struct sockaddr *>(&control_peer),
                    &control_len) != 0 ||
        control_peer.sin_family != AF_INET)
        return htonl(INADDR_ANY);
    return control_peer.sin_addr.s_addr;
}

int accept_data_connection(int s_listen, struct sockaddr_in *peeraddr_in) {
    in_addr_t client = client_address();
    TIME_STAMP give_up = TimeStampGet() + TimeStampFromSec(data_silence_limit_sec);
    for (;;) {
        TIME_STAMP now = TimeStampGet();
        if (now >= give_up) {
            errno = ETIMEDOUT;
            return -1;
        }
        unsigned int left_ms = TimeStampDiffMs(now, give_up);
        if (left_ms > ACCEPT_LOOK_SEC * 1000) left_ms = ACCEPT_LOOK_SEC * 1000;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(s_listen, &ready);
        struct timeval wait = {static_cast<time_t>(left_ms / 1000),
                               static_cast<suseconds_t>((left_ms % 1000) * 1000)};
        int n = select(s_listen + 1, &ready, nullptr, nullptr, &wait);
        if (n < 0 && errno != EINTR) return -1;
        if (n == 0 && client_has_gone()) {
            SERVER_DEBUG("ratebenchd: the client has gone\n");
            errno = ECONNRESET;
            return -1;
        }
        if (n <= 0) continue;
        socklen_t addrlen = sizeof *peeraddr_in;
        int data_socket =
            accept(s_listen, reinterpret_cast<struct sockaddr *>(peeraddr_in), &addrlen);
        if (data_socket < 0) return -1;
        if (from_client(client, peeraddr_in)) {
            bound_data_waits(data_socket);
            return data_socket;
        }
        SERVER_DEBUG("ratebenchd: data connection from %s refused: not the client\n",
                     inet_ntoa(peeraddr_in->sin_addr));
        close(data_socket);
    }
}

void bound_receive_wait(int sock, int seconds) {
    struct timeval limit = {seconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool client_has_gone() {
    // A look that takes nothing: the client sends nothing on its control
    // connection while a test runs, so only its end or a reset shows there.
    char byte;
    ssize_t n = recv(server_sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The width of a server's ring when the option left it 0: one buffer more
// than fit in the socket buffer, at least 2, and no more than fit in the
// bytes a remote request may make the server allocate.
int default_ring_width(int socket_size, int message_size, int alignment, int offset) {
    int width = socket_size / message_size + 1;
    if (width == 1) width = 2;
    long long fit = MAX_RING_BYTES / buffer_ring_element_bytes(message_size, alignment, offset);
    if (width > fit) width = fit < 1 ? 1 : static_cast<int>(fit);
    return width;
}
/* ---- TCP stream test ------------------------------------------------------- */
static const char tcp_stream_tput_title[] =
    "Recv   Send    Send\t\t\t     \n"
    " Socket Socket  Message\tElapsed\t\t     \n"
    "Size   Size    Size\tTime\t Throughput   CPU\n"
    "bytes  bytes   bytes\tsecs.\t %s/sec\t     Util%%\n\n";
static const char tcp_stream_tput_fmt_1[] = "%6d %6d %6d    %-6.2f   %7.2f     %d\n";
static const char tcp_stream_cpu_title[] =
    "Recv   Send    Send\t\t\t     Utilization       Service Demand\n"
    "Socket Socket  Message\tElapsed\t\t     Send     Recv     Send    Recv\n"
    "Size   Size    Size\tTime\t Throughput  local    remote   local   remote\n"
    "bytes  bytes   bytes\tsecs.\t %-8.8s/s  %% %c      %% %c\t us/KB\t us/KB\n\n";
static const char tcp_stream_cpu_fmt_1[] =
    "%6d %6d %6d    %-6.2f     %7.2f   %-6.2f\t%-6.2f\t %-6.3f\t %-6.3f\n";
static const char ksink_fmt[] =
    "\nAlignment      Offset\t      %-8.8s %-8.8s    Sends   %-8.8s Recvs\n"
    "Local  Remote  Local  Remote  Xfered   Per\t\t   Per\n"
    "Send   Recv    Send   Recv\t       Send (avg)\t   Recv (avg)\n"
    "%5d   %5d  %5d\t %5d %6.4g  %6.2f    %6d   %6.2f %6d\n";
static const char ksink_fmt2[] = "\nMaximum\nSegment\nSize (bytes)\n%6d\n";


static const client_half_texts tcp_stream_texts = {
    "TCP STREAM TEST", true,
    "send_tcp_stream", "send_tcp_stream: send_socket obtained...\n",
    "ratebench: send_tcp_stream: requesting TCP stream test\n",
    "remote listen done.\n",
    "ratebench: send_tcp_stream: data socket connect failed", true, nullptr,
    "remote results obtained\n"};

// What a TCP stream client run counts besides its figures.
struct tcp_stream_counts {
    uint32_t nummessages;
    int tcp_mss;
    double bytes_sent;
    uint32_t recv_calls;
};

// The measured loop of a TCP stream client run: sends by send_one until the
// test's time or its bytes, then the end of the stream and the wait for the
// server's, which comes once all was received.
static void measure_tcp_stream(int send_socket, struct ring_elt **send_ring,
                               stream_send_fn send_one, struct tcp_stream_counts *counts,
                               float *elapsed_time) {
    counts->nummessages = 0;
    int bytes_remaining;
    TIME_STAMP EndTime = 0;
    if (test_time) {
        times_up = 0;
        bytes_remaining = 0;
        TIME_STAMP StartTime = TimeStampGet();
        EndTime = StartTime + TimeStampFromSec(test_time);
    } else {
        bytes_remaining = test_bytes;
        times_up = 1;
    }

    cpu_start(local_cpu_usage);
    progress_watch(&counts->nummessages, send_size);
    while (!times_up || bytes_remaining > 0) {
        int len = send_one(send_socket, (*send_ring)->buffer_ptr, send_size);
        if (len != send_size) {
            if (len < 0 && errno == EINTR) break;
            // Cut short by the silence limit: the server took nothing for that long.
            errno = len >= 0 ? ETIMEDOUT : silence_error(errno);
            perror("ratebench: data send error");
            printf("len was %d\n", len);
            fflush(stdout);
            taskExit(1);
        }
        counts->nummessages++;
        *send_ring = (*send_ring)->next;
        if (bytes_remaining) bytes_remaining -= send_size;
        TIME_STAMP CurrentTime = TimeStampGet();
        if (CurrentTime > EndTime) times_up = 1;
    }
    progress_unwatch();

    if (verbosity > 1) {
        counts->tcp_mss = -1;
        get_tcp_info(send_socket, &counts->tcp_mss);
    }
    if (shutdown(send_socket, SHUT_WR) < 0) {
        perror("ratebench: cannot shutdown tcp stream socket");
        taskExit(1);
    }
    // Returns when the server has shut down its side: all was received.
    recv(send_socket, (*send_ring)->buffer_ptr, static_cast<size_t>(send_size), 0);
    cpu_stop(local_cpu_usage, elapsed_time);
}

static void print_tcp_stream_report(const struct client_runs *runs) {
    const struct run_figures *run = &runs->run;
    int form = client_report_form(runs->cpu_form, run);
    if (form == REPORT_THROUGHPUT) {
        if (print_headers) fprintf(where, tcp_stream_tput_title, format_units());
        // The last column: the local utilisation that the idle loop measured
        // on the last run, in whole percent.
        fprintf(where, tcp_stream_tput_fmt_1, rsr_size, lss_size, send_size, run->elapsed_time,
                run->thruput, static_cast<int>(vx_cpu_rate));
    } else if (form == REPORT_CPU) {
        if (print_headers)
            fprintf(where, tcp_stream_cpu_title, format_units(), local_cpu_method,
                    remote_cpu_method);
        fprintf(where, tcp_stream_cpu_fmt_1, rsr_size, lss_size, send_size, run->elapsed_time,
                run->thruput, run->local_cpu_utilization, run->remote_cpu_utilization,
                run->local_service_demand, run->remote_service_demand);
    }
}

// The alignment block of verbosity 2, after the report and its CPU checks.
static void print_tcp_stream_ksink(const struct tcp_stream_counts *counts) {
    double bytes_sent = counts->bytes_sent;
    fprintf(where, ksink_fmt, "Bytes", "Bytes", "Bytes", local_send_align, remote_recv_align,
            local_send_offset, remote_recv_offset, bytes_sent,
            bytes_sent / static_cast<double>(counts->nummessages), counts->nummessages,
            bytes_sent / static_cast<double>(counts->recv_calls), counts->recv_calls);
    fprintf(where, ksink_fmt2, counts->tcp_mss);
    fflush(where);
}

int run_tcp_stream_client(char *remote_host, stream_send_fn send_one) {
    const tcp_stream_results_struct *results = response_record<tcp_stream_results_struct>();

    struct ring_elt *send_ring = nullptr;
    struct tcp_stream_counts counts = {0, -1, 0.0, 0};
    auto prepare = [&] {
        if (send_size == 0) send_size = lss_size > 0 ? lss_size : 4096;
        if (send_width == 0) {
            send_width = lss_size / send_size + 1;
            if (send_width == 1) send_width = 2;
        }
        if (send_ring == nullptr)
            send_ring = client_ring(tcp_stream_texts.test, send_width, send_size,
                                    local_send_align, local_send_offset);
    };
    auto fill = [] {
        tcp_stream_request_struct *request = request_record<tcp_stream_request_struct>();
        fill_common_request(request);
        request->receive_size = recv_size;
        request->test_length = test_time != 0 ? test_time : test_bytes;
    };
    auto measure = [&](int send_socket, struct run_figures *run) {
        measure_tcp_stream(send_socket, &send_ring, send_one, &counts, &run->elapsed_time);
        return true;
    };
    auto figures = [&](struct run_figures *run) {
        counts.bytes_sent = ntohd(results->bytes_received);
        counts.recv_calls = results->recv_calls;
        run->thruput = calc_thruput(counts.bytes_sent);
        return counts.bytes_sent;
    };
    struct client_runs runs = {};
    if (!run_client_half<tcp_stream_response_struct, tcp_stream_results_struct>(
            tcp_stream_texts, remote_host, SOCK_STREAM, REQ_TCP_STREAM, &runs, prepare, fill,
            measure, figures))
        taskExit(1);

    print_tcp_stream_report(&runs);
    record_report(&runs.run, runs.results_cpu_method);
    last_report.bytes_sent = counts.bytes_sent;
    last_report.nummessages = counts.nummessages;
    last_report.recv_calls = counts.recv_calls;
    last_report.tcp_mss = counts.tcp_mss;
    export_client_results(&runs.run);
    if (verbosity > 1) print_tcp_stream_ksink(&counts);
    dealloc_buffer_ring(send_ring);
    return RUN_REPORTED;
}

static int plain_stream_send(int socket, char *buffer, int size) {
    return static_cast<int>(send(socket, buffer, static_cast<size_t>(size), 0));
}

int send_tcp_stream(char *remote_host) {
    return run_tcp_stream_client(remote_host, plain_stream_send);
}

void serve_tcp_stream(tcp_stream_receive_fn receive_all) {
    tcp_stream_request_struct *request = request_record<tcp_stream_request_struct>();
    tcp_stream_response_struct *response = response_record<tcp_stream_response_struct>();
    tcp_stream_results_struct *results = response_record<tcp_stream_results_struct>();

    begin_server_half("recv_tcp_stream", RSP_TCP_STREAM);
    SERVER_DEBUG("recv_tcp_stream: the response type is set...\n");
    SERVER_DEBUG("recv_tcp_stream: requested alignment of %d\n", request->recv_alignment);

    // A record that would size or place memory badly is refused before use.
    if (!buffer_ring_is_sane(1, request->receive_size, request->recv_alignment,
                             request->recv_offset))
        server_failure(EINVAL);

    SERVER_DEBUG("recv_tcp_stream: grabbing a socket...\n");
    int data_port;
    int s_listen = open_data_listener(SOCK_STREAM, request->send_buf_size,
                                      request->recv_buf_size, request->no_delay,
                                      request->so_rcvavoid, request->so_sndavoid, &data_port);

    if (request->receive_size != 0)
        recv_size = request->receive_size;
    else
        recv_size = lsr_size > 0 ? lsr_size : 4096;
    // The default width is this request's own, from its sizes.
    int width = recv_width != 0 ? recv_width
                                : default_ring_width(lsr_size, recv_size, request->recv_alignment,
                                                     request->recv_offset);
    struct ring_elt *recv_ring =
        allocate_buffer_ring(width, recv_size, request->recv_alignment, request->recv_offset);
    if (recv_ring == nullptr) server_failure(ENOMEM);
    server_hold_ring(recv_ring);
    SERVER_DEBUG("recv_tcp_stream: receive alignment and offset set...\n");

    answer_test_set_up(request, response, data_port);
    response->receive_size = recv_size;
    int measure_cpu = request->measure_cpu;
    send_response();

    ratebench_response.content.response_type = RSP_TCP_STREAM;

    struct sockaddr_in peeraddr_in;
    int data_socket = accept_data_connection(s_listen, &peeraddr_in);
    if (data_socket < 0) taskExit(1);
    server_hold_socket(data_socket);

    cpu_start(measure_cpu);
    double bytes_received = 0.0;
    uint32_t receive_calls = 0;
    int len = receive_all(data_socket, &recv_ring, recv_size, &bytes_received, &receive_calls);
    if (shutdown(data_socket, SHUT_WR) < 0) server_failure(errno);

    float elapsed_time;
    cpu_stop(measure_cpu, &elapsed_time);
    SERVER_DEBUG("recv_tcp_stream: got %g bytes\n", bytes_received);
    SERVER_DEBUG("recv_tcp_stream: got %d recvs\n", receive_calls);

    results->bytes_received = htond(bytes_received);
    results->recv_calls = receive_calls;
    fill_server_results(results, measure_cpu, elapsed_time,
                        measure_cpu ? calc_cpu_util(0.0f) : 0.0f);
    SERVER_DEBUG("recv_tcp_stream: test complete, sending results.\n");
    SERVER_DEBUG("\t\t      bytes_received %g receive_calls %d\n", bytes_received, receive_calls);
    SERVER_DEBUG("\t\t      len %d\n", len);
    send_response();

    server_release_socket(data_socket);
    server_release_socket(s_listen);
    server_release_ring(recv_ring);
}

static int plain_stream_receive(int data_socket, struct ring_elt **recv_ring, int receive_size,
                                double *bytes_received, uint32_t *receive_calls) {
    int len;
    while ((len = static_cast<int>(recv(data_socket, (*recv_ring)->buffer_ptr,
                                        static_cast<size_t>(receive_size), 0))) != 0) {
        if (len < 0) server_failure(silence_error(errno));
        (*receive_calls)++;
        *bytes_received += len;
        *recv_ring = (*recv_ring)->next;
    }
    return len;
}

void recv_tcp_stream() { serve_tcp_stream(plain_stream_receive); }

/* ---- TCP request/response test ------------------------------------------- */

RUN_ZERO int s_data;

static const char tcp_rr_tput_title[] =
    "Local /Remote\n"
    "Socket Size   Request  Resp.   Elapsed\tTrans.\n"
    "Send   Recv   Size     Size    Time\tRate\t     \n"
    "bytes  Bytes  bytes    bytes   secs.\tper sec\t  \n\n";
static const char tcp_rr_tput_fmt_1_line_1[] = "%-6d %-6d %-6d\t %-6d  %-6.2f\t%7.2f\t\n";
static const char tcp_rr_cpu_title[] =
    "Local /Remote\n"
    "Socket Size   Request Resp.  Elapsed Trans.   CPU    CPU    S.dem   S.dem\n"
    "Send   Recv   Size    Size   Time    Rate     local  remote local   remote\n"
    "bytes  bytes  bytes   bytes  secs.   per sec  %% %c    %% %c\tus/Tr\tus/Tr\n\n";
static const char tcp_rr_cpu_fmt_1_line_1[] =
    "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f  %-6.2f %-6.2f %-6.3f  %-6.3f\n";
static const char tcp_rr_fmt_1_line_2[] = "%-6d %-6d\n";
static const char tcp_rr_ksink_fmt[] =
    "Alignment      Offset\nLocal  Remote  Local  Remote\nSend   Recv    Send   Recv\n"
    "%5d  %5d   %5d\t%5d";

// The report of a request/response or connection client half: its form
// (terse prints the line of verbosity 0), the CPU form's result line
// cpu_line_1 under the request/response title with the method letters, or
// under cpu_title as it stands when there is one.
static void print_rr_report(bool cpu_form, const struct run_figures *run, const char *cpu_line_1,
                            void (*terse)(bool cpu_form, const struct run_figures *run) =
                                print_terse_result,
                            const char *cpu_title = nullptr) {
    int form = client_report_form(cpu_form, run, terse);
    if (form == REPORT_THROUGHPUT) {
        if (print_headers) fprintf(where, "%s", tcp_rr_tput_title);
        fprintf(where, tcp_rr_tput_fmt_1_line_1, lss_size, lsr_size, req_size, rsp_size,
                run->elapsed_time, run->thruput);
    } else if (form == REPORT_CPU) {
        if (print_headers && cpu_title != nullptr)
            fprintf(where, "%s", cpu_title);
        else if (print_headers)
            fprintf(where, tcp_rr_cpu_title, local_cpu_method, remote_cpu_method);
        fprintf(where, cpu_line_1, lss_size, lsr_size, req_size, rsp_size, run->elapsed_time,
                run->thruput, run->local_cpu_utilization, run->remote_cpu_utilization,
                run->local_service_demand, run->remote_service_demand);
    }
    if (form != REPORT_DONE) fprintf(where, tcp_rr_fmt_1_line_2, rss_size, rsr_size);
}

static const client_half_texts tcp_rr_texts = {
    "TCP REQUEST/RESPONSE TEST", true,
    "send_tcp_rr", "send_tcp_rr: send_socket obtained...\n",
    "ratebench: send_tcp_rr: requesting TCP rr test\n",
    "remote listen done.\n",
    "ratebench: data socket connect failed", false, nullptr,
    "remote results obtained\n"};

// One transaction of the TCP request/response client: the request sent,
// then the whole response received.
static int tcp_rr_transaction(int data_socket, struct rr_client *rr) {
    int len = static_cast<int>(
        send(data_socket, rr->send_ring->buffer_ptr, static_cast<size_t>(req_size), 0));
    if (len != req_size) {
        // A send that the timer cut short returns what it took and sets no
        // error; one that it interrupted before any byte fails with EINTR.
        if (len >= 0 || errno == EINTR) return TRANSACTION_RUN_OVER;
        errno = silence_error(errno);
        perror("send_tcp_rr: data send error");
        taskExit(1);
    }
    rr->send_ring = rr->send_ring->next;

    int outcome = TRANSACTION_MADE;
    int rsp_bytes_left = rsp_size;
    char *temp_message_ptr = rr->recv_ring->buffer_ptr;
    while (rsp_bytes_left > 0) {
        int rsp_bytes_recvd = static_cast<int>(
            recv(data_socket, temp_message_ptr, static_cast<size_t>(rsp_bytes_left), 0));
        if (rsp_bytes_recvd < 0) {
            if (errno == EINTR) {
                outcome = TRANSACTION_RUN_OVER;
                break;
            }
            errno = silence_error(errno);
            perror("send_tcp_rr: data recv error");
            return TRANSACTION_FAILED;
        }
        if (rsp_bytes_recvd == 0) {
            // The server closed the data connection: nothing more comes.
            fprintf(where, "send_tcp_rr: data connection closed by the server\n");
            fflush(where);
            return TRANSACTION_FAILED;
        }
        rsp_bytes_left -= rsp_bytes_recvd;
        temp_message_ptr += rsp_bytes_recvd;
    }
    rr->recv_ring = rr->recv_ring->next;
    return outcome;
}

int send_tcp_rr(char *remote_host) {
    struct rr_client rr = {};
    struct client_runs runs = {};
    bool reported =
        run_rr_client_half<tcp_rr_request_struct, tcp_rr_response_struct, tcp_rr_results_struct>(
            tcp_rr_texts, remote_host, SOCK_STREAM, REQ_TCP_RR, &runs, &rr, [](int) {},
            tcp_rr_transaction);
    if (reported) {
        print_rr_report(runs.cpu_form, &runs.run, tcp_rr_cpu_fmt_1_line_1);
        record_report(&runs.run, runs.results_cpu_method);
        export_client_results(&runs.run);
        if (verbosity > 1)
            fprintf(where, tcp_rr_ksink_fmt, local_send_align, remote_recv_align,
                    local_send_offset, remote_recv_offset);
    }
    return reported ? RUN_REPORTED : RUN_WITHOUT_REPORT;
}

void recv_tcp_rr() {
    tcp_rr_request_struct *request = request_record<tcp_rr_request_struct>();
    tcp_rr_response_struct *response = response_record<tcp_rr_response_struct>();
    tcp_rr_results_struct *results = response_record<tcp_rr_results_struct>();

    struct ring_elt *send_ring, *recv_ring;
    int s_listen = answer_rr_set_up(
        "recv_tcp_rr", RSP_TCP_RR, SOCK_STREAM, false, request, response, &send_ring, &recv_ring,
        [&](int, int) { response->test_length = request->test_length; });

    struct sockaddr_in peeraddr_in;
    s_data = accept_data_connection(s_listen, &peeraddr_in);
    if (s_data < 0) taskExit(1);
    server_hold_socket(s_data);
    SERVER_DEBUG("recv_tcp_rr: accept completes on the data connection.\n");

    int request_size = request->request_size;
    int response_size = request->response_size;
    auto transaction = [&](uint32_t) {
        int request_bytes_remaining = request_size;
        char *temp_message_ptr = recv_ring->buffer_ptr;
        bool timed_out = false;
        while (request_bytes_remaining > 0) {
            int request_bytes_recvd = static_cast<int>(recv(
                s_data, temp_message_ptr, static_cast<size_t>(request_bytes_remaining), 0));
            if (request_bytes_recvd < 0) {
                if (errno == EINTR) {
                    timed_out = true;
                    break;
                }
                server_failure(silence_error(errno));
            }
            // The client closed the data connection in the middle of the test.
            if (request_bytes_recvd == 0) server_failure(ECONNRESET);
            request_bytes_remaining -= request_bytes_recvd;
            temp_message_ptr += request_bytes_recvd;
        }
        recv_ring = recv_ring->next;
        if (timed_out) {
            SERVER_DEBUG("yo5\n");
            return TRANSACTION_RUN_OVER;
        }
        int bytes_sent = static_cast<int>(
            send(s_data, send_ring->buffer_ptr, static_cast<size_t>(response_size), 0));
        if (bytes_sent == -1) {
            if (errno == EINTR) {
                fprintf(where, "yo6\n");
                fflush(where);
                return TRANSACTION_RUN_OVER;
            }
            server_failure(TCP_RR_SEND_ERRNO);
        }
        send_ring = send_ring->next;
        return TRANSACTION_MADE;
    };
    run_rr_server_loop("recv_tcp_rr", RSP_TCP_RR, request, results, &send_ring, &recv_ring,
                       transaction);
    server_release_socket(s_data);
    server_release_socket(s_listen);
}

/* ---- UDP stream test ------------------------------------------------------- */

static const char udp_stream_cpu_fmt_0[] = "%6.2f %c\n";
static const char udp_stream_tput_title[] =
    "Socket\tMessage\t Elapsed      Messages\t\t      \n"
    "Size\tSize\t Time\t      Okay Errors   Throughput\n"
    "bytes\tbytes\t secs\t\t #\t#   %s/sec\n\n";
static const char udp_stream_tput_fmt_1[] =
    "%6d  %6d   %-7.2f   %7d %6d    %7.2f\n"
    "%6d           %-7.2f      %7d        %7.2f\n\n";
static const char udp_stream_cpu_title[] =
    "Socket\tMessage\t Elapsed      Messages\t\t\t CPU\t  Service\n"
    "Size\tSize\t Time\t      Okay Errors   Throughput\t Util\t  Demand\n"
    "bytes\tbytes\t secs\t\t #\t#   %s/sec %% %c%c     us/KB\n\n";
static const char udp_stream_cpu_fmt_1[] =
    "%6d  %6d   %-7.2f   %7d %6d    %7.1f\t %-6.2f\t  %-6.3f\n"
    "%6d           %-7.2f   %7d           %7.1f     %-6.2f   %-6.3f\n\n";

// The throughput of bytes over the run's time: none when nothing was moved,
// however short the run (a run of length 0 may take no measurable time).
static double udp_stream_thruput(double bytes) { return bytes > 0.0 ? calc_thruput(bytes) : 0.0; }

// The report of verbosity 0, of the send side: its throughput, or with CPU
// figures one service demand, the local one when measured, and the local
// method letter.
static void print_udp_stream_terse(bool cpu_form, const struct run_figures *send_side) {
    if (!cpu_form)
        fprintf(where, tput_fmt_0, send_side->thruput);
    else
        fprintf(where, udp_stream_cpu_fmt_0,
                local_cpu_usage ? send_side->local_service_demand
                                : send_side->remote_service_demand,
                local_cpu_method);
}

// The server's error, in its set-up answer or in place of its results, is
// said with this half's own text.
static const client_half_texts udp_stream_texts = {
    "UDP UNIDIRECTIONAL SEND TEST", false,
    "send_udp_stream", nullptr, nullptr,
    "send_udp_stream: remote data connection done.\n",
    "send_udp_stream: data socket connect failed", false, "send_udp_stream: error on remote",
    "send_udp_stream: remote results obtained\n"};

// What a UDP stream client counts: the datagrams of its current run sent
// and refused for want of buffers, and over its runs their sums, those of
// the datagrams the server received, and of the send side's throughput.
struct udp_stream_counts {
    uint32_t messages_sent;
    uint32_t failed_sends;
    uint32_t sum_messages_sent;
    uint32_t sum_failed_sends;
    uint32_t sum_messages_recvd;
    double sum_local_thruput;
};

// The measured loop of a UDP stream client run: datagrams sent by send_one
// until the test's time. A byte count runs as a test of length 0. The
// server's time cannot be up before server_may_end.
static void measure_udp_stream(int data_socket, struct ring_elt **send_ring,
                               stream_send_fn send_one, TIME_STAMP server_may_end,
                               struct udp_stream_counts *counts, float *elapsed_time) {
    counts->messages_sent = 0;
    counts->failed_sends = 0;
    TIME_STAMP EndTime = 0;
    if (test_time) {
        times_up = 0;
        TIME_STAMP StartTime = TimeStampGet();
        EndTime = StartTime + TimeStampFromSec(test_time);
    } else {
        fprintf(where, "Sorry, UDP_STREAM tests must be timed.\n");
        fflush(where);
        // A byte count runs as a test of length 0: nothing is sent.
        times_up = 1;
    }

    cpu_start(local_cpu_usage);
    progress_watch(&counts->messages_sent, send_size);
    while (!times_up) {
        int len = send_one(data_socket, (*send_ring)->buffer_ptr, send_size);
        if (len == send_size) {
            counts->messages_sent++;
            *send_ring = (*send_ring)->next;
        } else if (len >= 0 || errno == EINTR) {
            break;
        } else if (errno == ENOBUFS) {
            // Refused for want of buffers: an error, and the same buffer
            // goes again.
            counts->failed_sends++;
        } else if (errno == ECONNREFUSED && TimeStampGet() >= server_may_end) {
            // The server's socket has closed once its time may be up (a
            // server that counts only for the test's time may end before
            // a client that started late): nothing more can arrive, and
            // the run ends with its results. Refused before, the server
            // has failed.
            break;
        } else {
            perror("udp_send: data send error");
            taskExit(1);
        }
        // A refused send reads the time too, so that refusals that last
        // still end the run at its end time.
        TIME_STAMP CurrentTime = TimeStampGet();
        if (CurrentTime > EndTime) times_up = 1;
    }
    progress_unwatch();
    cpu_stop(local_cpu_usage, elapsed_time);
}

// The report of both sides: the send side's counts and throughput, plain
// averages over the runs, and the receive side's, the confidence loop's.
static void print_udp_stream_report(bool cpu_form, const struct run_figures *run,
                                    const struct run_figures *send_side, uint32_t messages_sent,
                                    uint32_t failed_sends, uint32_t messages_recvd) {
    int form = client_report_form(cpu_form, send_side, print_udp_stream_terse);
    if (form == REPORT_THROUGHPUT) {
        if (print_headers) fprintf(where, udp_stream_tput_title, format_units());
        fprintf(where, udp_stream_tput_fmt_1, lss_size, send_size, run->elapsed_time,
                static_cast<int>(messages_sent), static_cast<int>(failed_sends), send_side->thruput,
                rsr_size, run->elapsed_time, static_cast<int>(messages_recvd), run->thruput);
    } else if (form == REPORT_CPU) {
        if (print_headers)
            fprintf(where, udp_stream_cpu_title, format_units(), local_cpu_method,
                    remote_cpu_method);
        fprintf(where, udp_stream_cpu_fmt_1, lss_size, send_size, run->elapsed_time,
                static_cast<int>(messages_sent), static_cast<int>(failed_sends), send_side->thruput,
                run->local_cpu_utilization, run->local_service_demand, rsr_size, run->elapsed_time,
                static_cast<int>(messages_recvd), run->thruput, run->remote_cpu_utilization,
                run->remote_service_demand);
    }
}

int run_udp_stream_client(char *remote_host, stream_send_fn send_one) {
    const udp_stream_results_struct *results = response_record<udp_stream_results_struct>();

    struct ring_elt *send_ring = nullptr;
    struct udp_stream_counts counts = {};
    TIME_STAMP server_may_end = 0;
    auto prepare = [&] {
        if (send_size == 0) {
            send_size = lss_size > 0 ? lss_size : 4096;
            if (send_size > UDP_MAX_DATAGRAM) send_size = UDP_MAX_DATAGRAM;
        }
        if (send_width == 0) send_width = 32;
        if (send_ring == nullptr)
            send_ring = client_ring(udp_stream_texts.test, send_width, send_size,
                                    local_send_align, local_send_offset);
    };
    auto fill = [&] {
        udp_stream_request_struct *request = request_record<udp_stream_request_struct>();
        fill_common_request(request);
        request->message_size = send_size;
        request->test_length = test_time;
        // The server's time cannot begin before it has this request: the
        // earliest its time may be up is the test's length from now.
        server_may_end = TimeStampGet() + TimeStampFromSec(test_time);
    };
    auto measure = [&](int data_socket, struct run_figures *run) {
        measure_udp_stream(data_socket, &send_ring, send_one, server_may_end, &counts,
                           &run->elapsed_time);
        return true;
    };
    // The confidence is judged on the throughput that arrived, and both
    // service demands rest on the bytes that arrived; the send side's
    // figures are plain averages over the runs.
    auto figures = [&](struct run_figures *run) {
        double bytes_sent = static_cast<double>(send_size) * counts.messages_sent;
        uint32_t messages_recvd = results->messages_recvd;
        double bytes_recvd = static_cast<double>(send_size) * messages_recvd;
        run->thruput = udp_stream_thruput(bytes_recvd);
        counts.sum_messages_sent += counts.messages_sent;
        counts.sum_messages_recvd += messages_recvd;
        counts.sum_failed_sends += counts.failed_sends;
        counts.sum_local_thruput += udp_stream_thruput(bytes_sent);
        return bytes_recvd;
    };
    struct client_runs runs = {};
    if (!run_client_half<udp_stream_response_struct, udp_stream_results_struct>(
            udp_stream_texts, remote_host, SOCK_DGRAM, REQ_UDP_STREAM, &runs, prepare, fill,
            measure, figures))
        taskExit(1);

    uint32_t repetitions = static_cast<uint32_t>(confidence_iteration - 1);
    uint32_t messages_sent = counts.sum_messages_sent / repetitions;
    uint32_t messages_recvd = counts.sum_messages_recvd / repetitions;
    uint32_t failed_sends = counts.sum_failed_sends / repetitions;
    struct run_figures send_side = runs.run;
    send_side.thruput = counts.sum_local_thruput / repetitions;
    print_udp_stream_report(runs.cpu_form, &runs.run, &send_side, messages_sent, failed_sends,
                            messages_recvd);
    record_report(&runs.run, runs.results_cpu_method);
    last_report.local_thruput = send_side.thruput;
    last_report.messages_sent = messages_sent;
    last_report.failed_sends = failed_sends;
    last_report.messages_recvd = messages_recvd;
    // The exports are the send side's.
    export_client_results(&send_side);
    fflush(where);
    dealloc_buffer_ring(send_ring);
    return RUN_REPORTED;
}

static int plain_datagram_send(int socket, char *buffer, int size) {
    // The board's flag, by its name: the host numbers its flags otherwise.
    return static_cast<int>(send(socket, buffer, static_cast<size_t>(size), MSG_WAITALL));
}

int send_udp_stream(char *remote_host) {
    return run_udp_stream_client(remote_host, plain_datagram_send);
}

// Takes back the descriptor given to the timer's handler: the timer stopped
// if it has not fired, the registration withdrawn, then the descriptor
// closed, unless the handler closed it when the timer fired. Once the timer
// is stopped the handler cannot run, so times_up then tells which it was.
static void release_timer_socket(int s_recv) {
    if (!times_up) stop_timer();
    vx_kludge_socket = NO_KLUDGE_SOCKET;
    if (!times_up) close(s_recv);
}

void serve_udp_stream(udp_stream_receive_fn receive_phase) {
    udp_stream_request_struct *request = request_record<udp_stream_request_struct>();
    udp_stream_response_struct *response = response_record<udp_stream_response_struct>();
    udp_stream_results_struct *results = response_record<udp_stream_results_struct>();

    begin_server_half("recv_udp_stream", RSP_UDP_STREAM, 2);
    if (debug > 2) SERVER_DEBUG("recv_udp_stream: the response type is set...\n");
    if (debug > 1)
        SERVER_DEBUG("recv_udp_stream: requested alignment of %d\n", request->recv_alignment);

    if (recv_width == 0) recv_width = 1;
    int message_size = request->message_size;
    // A record that would size or place memory badly is refused before use.
    if (!buffer_ring_is_sane(recv_width, message_size, request->recv_alignment,
                             request->recv_offset))
        server_failure(EINVAL);
    struct ring_elt *recv_ring = allocate_buffer_ring(recv_width, message_size,
                                                      request->recv_alignment, request->recv_offset);
    if (recv_ring == nullptr) server_failure(ENOMEM);
    server_hold_ring(recv_ring);
    if (debug > 1) {
        fprintf(where, "recv_udp_stream: receive alignment and offset set...\n");
        fflush(where);
        fprintf(where, "recv_udp_stream: grabbing a socket...\n");
        fflush(where);
    }

    // The request asks no send buffer size: the system's own applies (the
    // server's lss_size holds what its last data socket was given, and
    // setting that would fix a size nobody asked for).
    int data_port;
    int data_socket = open_data_listener(SOCK_DGRAM, 0, request->recv_buf_size, loc_nodelay,
                                         request->so_rcvavoid, request->so_sndavoid, &data_port);
    answer_test_set_up(request, response, data_port);
    response->test_length = request->test_length;
    test_time = request->test_length;
    int measure_cpu = request->measure_cpu;
    send_response();

    struct udp_stream_receipt receipt = {};
    receive_phase(data_socket, &recv_ring, message_size, measure_cpu, &receipt);
    uint32_t messages_recvd = receipt.messages_recvd;
    float elapsed_time = receipt.elapsed_time;
    SERVER_DEBUG("recv_udp_stream: test ended in %f seconds.\n", elapsed_time);

    uint32_t bytes_received =
        messages_recvd * static_cast<uint32_t>(message_size) + receipt.extra_bytes;
    // The count is the results record's 32 bits: past 2 GiB a signed print
    // would show a negative count.
    SERVER_DEBUG("recv_udp_stream: got %u bytes\n", bytes_received);

    ratebench_response.content.response_type = RSP_UDP_STREAM_RESULTS;
    results->messages_recvd = messages_recvd;
    results->bytes_received = bytes_received;
    fill_server_results(results, measure_cpu, elapsed_time, receipt.cpu_util);
    if (!measure_cpu) results->cpu_util = CPU_NOT_MEASURED;
    if (debug > 1) SERVER_DEBUG("recv_udp_stream: test complete, sending results.\n");
    send_response();

    server_release_socket(data_socket);
    server_release_ring(recv_ring);
}

// The plain receive phase: one receive per datagram until the timer, set
// for the test's time and the padding, or a datagram of another size. Only
// the client's datagrams count: the receive that takes a datagram reports
// its source, and one from elsewhere is dropped.
static void plain_udp_stream_receive(int data_socket, struct ring_elt **recv_ring, int message_size,
                                     int measure_cpu, struct udp_stream_receipt *receipt) {
    in_addr_t client = client_address();
    bound_receive_wait(data_socket, UDP_SILENCE_SEC);
    // The timer's handler closes the descriptor registered with it when the
    // time is over, so that a receive that had not begun yet fails at once
    // (EBADF) instead of waiting. It gets a descriptor of its own: the one
    // the request task holds is released once, at the end, whatever the
    // handler did.
    int s_recv = dup(data_socket);
    if (s_recv < 0) server_failure(errno);

    cpu_start(measure_cpu);
    times_up = 0;
    start_padded_timer(test_time);
    vx_kludge_socket = s_recv;
    SERVER_DEBUG("recv_udp_stream: about to enter inner sanctum.\n");

    uint32_t messages_recvd = 0;
    int len = 0;
    while (!times_up) {
        struct sockaddr_in source;
        socklen_t source_len = sizeof source;
        // The board's flag, by its name: the host numbers its flags otherwise.
        int got = static_cast<int>(recvfrom(s_recv, (*recv_ring)->buffer_ptr,
                                            static_cast<size_t>(message_size), MSG_WAITALL,
                                            reinterpret_cast<struct sockaddr *>(&source),
                                            &source_len));
        if (got >= 0 && !from_client(client, &source)) {
            // As if it had never come: not even the last receive's result.
            SERVER_DEBUG("ratebenchd: datagram from %s dropped: not the client\n",
                         inet_ntoa(source.sin_addr));
            continue;
        }
        len = got;
        if (len == message_size) {
            messages_recvd++;
            *recv_ring = (*recv_ring)->next;
            continue;
        }
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Silence: the client stopped sending, or it has gone.
            if (client_has_gone()) {
                SERVER_DEBUG("recv_udp_stream: the client has gone\n");
                release_timer_socket(s_recv);
                taskExit(1);
            }
            continue;
        }
        // The timer ends the loop: its signal interrupts the receive (EINTR),
        // or came just before it began, when the handler had closed its
        // descriptor already (EBADF). A datagram of another size ends it too.
        if (len < 0 && errno != EINTR && !(times_up && errno == EBADF)) {
            int error = errno;
            release_timer_socket(s_recv);
            server_failure(error);
        }
        break;
    }
    SERVER_DEBUG("recv_udp_stream: got %d messages.\n", static_cast<int>(messages_recvd));

    float elapsed_time;
    cpu_stop(measure_cpu, &elapsed_time);
    bool timed_out = times_up;
    if (timed_out) elapsed_time -= static_cast<float>(SERVER_TIMER_PADDING_SEC);
    release_timer_socket(s_recv);

    receipt->messages_recvd = messages_recvd;
    // The result of the last receive, as the results record counts it.
    receipt->extra_bytes = static_cast<uint32_t>(len);
    receipt->elapsed_time = elapsed_time;
    receipt->cpu_util = !measure_cpu ? 0.0f
                        : timed_out  ? calc_padded_cpu_util(elapsed_time)
                                     : calc_cpu_util(elapsed_time);
}

void recv_udp_stream() { serve_udp_stream(plain_udp_stream_receive); }

/* ---- UDP request/response test --------------------------------------------- */

static const char udp_rr_cpu_fmt_1_line_1[] =
    "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f   %-6.2f %-6.2f %-6.3f  %-6.3f\n";

// The data socket is connected: the server's data port is the only
// destination of the sends, and the only source the receives take.
static const client_half_texts udp_rr_texts = {
    "UDP REQUEST/RESPONSE TEST", false,
    "send_udp_rr", "send_udp_rr: send_socket obtained...\n",
    "ratebench: send_udp_rr: requesting UDP r/r test\n",
    "remote listen done.\n",
    "ratebench: data socket connect failed", false, nullptr,
    "remote results obtained\n"};

// Before a UDP request/response client run's loop: the connected socket's
// own address, which must be there; and in a count run, a bound on each
// wait for a response, which nothing else ends when a datagram was lost.
static void begin_udp_rr_run(int data_socket) {
    struct sockaddr_in myaddr_in;
    socklen_t addrlen = sizeof myaddr_in;
    if (getsockname(data_socket, reinterpret_cast<struct sockaddr *>(&myaddr_in), &addrlen) < 0) {
        perror("send_udp_rr: getsockname");
        taskExit(1);
    }
    if (!test_time) bound_receive_wait(data_socket, UDP_SILENCE_SEC);
}

// One transaction of the UDP request/response client: a request datagram,
// then its response. A response that does not come within the bound ends
// the run with its results.
static int udp_rr_transaction(int data_socket, struct rr_client *rr) {
    int len = static_cast<int>(
        send(data_socket, rr->send_ring->buffer_ptr, static_cast<size_t>(req_size), 0));
    if (len != req_size) {
        if (len < 0 && errno == EINTR) return TRANSACTION_RUN_OVER;
        perror("send_udp_rr: data send error");
        taskExit(1);
    }
    rr->send_ring = rr->send_ring->next;

    int rsp_bytes_recvd = static_cast<int>(
        recv(data_socket, rr->recv_ring->buffer_ptr, static_cast<size_t>(rsp_size), 0));
    if (rsp_bytes_recvd != rsp_size) {
        if (rsp_bytes_recvd < 0 && errno == EINTR) return TRANSACTION_RUN_OVER;
        if (rsp_bytes_recvd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            fprintf(where,
                    "send_udp_rr: no response in %d seconds, a datagram was lost: the run ends "
                    "after %u transactions\n",
                    UDP_SILENCE_SEC, rr->nummessages);
            fflush(where);
            return TRANSACTION_RUN_OVER;
        }
        // A datagram of another size: no error of the system's.
        if (rsp_bytes_recvd >= 0) errno = EPROTO;
        perror("send_udp_rr: data recv error");
        taskExit(1);
    }
    rr->recv_ring = rr->recv_ring->next;
    return TRANSACTION_MADE;
}

int send_udp_rr(char *remote_host) {
    struct rr_client rr = {};
    struct client_runs runs = {};
    if (!run_rr_client_half<udp_rr_request_struct, udp_rr_response_struct, udp_rr_results_struct>(
            udp_rr_texts, remote_host, SOCK_DGRAM, REQ_UDP_RR, &runs, &rr, begin_udp_rr_run,
            udp_rr_transaction))
        taskExit(1);
    // The rate reported is the last run's transactions over the reported
    // time.
    runs.run.thruput = transaction_rate(rr.nummessages, runs.run.elapsed_time);
    print_rr_report(runs.cpu_form, &runs.run, udp_rr_cpu_fmt_1_line_1);
    record_report(&runs.run, runs.results_cpu_method);
    fflush(where);
    return RUN_REPORTED;
}

// Whether a request/response datagram from source is the client's: from
// the client's address until the run's first request has come (first's
// port is 0 until then), and after it from that request's address and port.
static bool from_rr_client(in_addr_t client, const struct sockaddr_in *first,
                           const struct sockaddr_in *source) {
    if (first->sin_port == 0) return from_client(client, source);
    return source->sin_addr.s_addr == first->sin_addr.s_addr && source->sin_port == first->sin_port;
}

// What a UDP request/response server knows of its client: the client's
// address, the run's first request (whose source port is 0 until it came),
// and when the first stranger's datagram since the client's last request
// came (0: none since), for strangers must not keep the silence bound off.
struct udp_rr_peer {
    in_addr_t client;
    struct sockaddr_in first;
    TIME_STAMP strangers_since;
};

// The next request of the client, of request_size bytes into buffer, its
// source in *source: TRANSACTION_MADE when it came; _UNCOUNTED when the
// loop goes on without one; _RUN_OVER when the timer ended the run, or a
// counted run heard nothing within the silence bound. Only the client is
// answered: a request from elsewhere, which might carry a forged source, is
// dropped unanswered and uncounted. The run's first request comes from the
// client's address; from then on only its address and port are the
// client's.
static int receive_udp_rr_request(struct udp_rr_peer *peer, char *buffer, int request_size,
                                  int test_length, uint32_t trans_received,
                                  struct sockaddr_in *source, socklen_t *source_len) {
    int request_bytes_recvd =
        static_cast<int>(recvfrom(s_data, buffer, static_cast<size_t>(request_size), 0,
                                  reinterpret_cast<struct sockaddr *>(source), source_len));
    if (request_bytes_recvd >= 0 && !from_rr_client(peer->client, &peer->first, source)) {
        SERVER_DEBUG("ratebenchd: datagram from %s port %d dropped: not the client\n",
                     inet_ntoa(source->sin_addr), ntohs(source->sin_port));
        TIME_STAMP now = TimeStampGet();
        if (peer->strangers_since == 0) peer->strangers_since = now;
        if (TimeStampDiff(peer->strangers_since, now) < UDP_SILENCE_SEC)
            return TRANSACTION_UNCOUNTED;
        // As long as the bound without a word from the client: silence.
        request_bytes_recvd = -1;
        errno = EAGAIN;
    } else {
        peer->strangers_since = 0;
    }
    if (request_bytes_recvd == request_size) {
        if (peer->first.sin_port == 0) peer->first = *source;
        return TRANSACTION_MADE;
    }
    if (request_bytes_recvd < 0 && errno == EINTR) return TRANSACTION_RUN_OVER;
    if (request_bytes_recvd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (test_length <= 0) {
            fprintf(where,
                    "recv_udp_rr: no request in %d seconds, a datagram was lost: the run ends "
                    "after %u transactions\n",
                    UDP_SILENCE_SEC, trans_received);
            fflush(where);
            return TRANSACTION_RUN_OVER;
        }
        // The timer's signal came before the receive began.
        if (times_up) return TRANSACTION_RUN_OVER;
        if (client_has_gone()) {
            SERVER_DEBUG("recv_udp_rr: the client has gone\n");
            taskExit(1);
        }
        return TRANSACTION_UNCOUNTED;
    }
    // A datagram of another size is no error of the system's.
    server_failure(request_bytes_recvd < 0 ? errno : EPROTO);
}

void recv_udp_rr() {
    udp_rr_request_struct *request = request_record<udp_rr_request_struct>();
    udp_rr_response_struct *response = response_record<udp_rr_response_struct>();
    udp_rr_results_struct *results = response_record<udp_rr_results_struct>();

    struct ring_elt *send_ring, *recv_ring;
    s_data = answer_rr_set_up("recv_udp_rr", RSP_UDP_RR, SOCK_DGRAM, true, request, response,
                              &send_ring, &recv_ring, [](int data_socket, int data_port) {
                                  bound_receive_wait(data_socket, UDP_SILENCE_SEC);
                                  fprintf(where, "recv port number %d\n", data_port);
                                  fflush(where);
                              });

    struct udp_rr_peer peer = {client_address(), {}, 0};
    int request_size = request->request_size;
    int response_size = request->response_size;
    int test_length = request->test_length;
    auto transaction = [&](uint32_t trans_received) {
        struct sockaddr_in peeraddr_in = {};
        socklen_t addrlen = sizeof peeraddr_in;
        int received = receive_udp_rr_request(&peer, recv_ring->buffer_ptr, request_size,
                                              test_length, trans_received, &peeraddr_in, &addrlen);
        if (received != TRANSACTION_MADE) return received;
        recv_ring = recv_ring->next;

        int response_bytes_sent = static_cast<int>(
            sendto(s_data, send_ring->buffer_ptr, static_cast<size_t>(response_size), 0,
                   reinterpret_cast<struct sockaddr *>(&peeraddr_in), addrlen));
        if (response_bytes_sent != response_size) {
            if (response_bytes_sent < 0 && errno == EINTR) return TRANSACTION_RUN_OVER;
            server_failure(errno);
        }
        send_ring = send_ring->next;
        SERVER_DEBUG("recv_udp_rr: Transaction %d complete.\n", trans_received + 1);
        return TRANSACTION_MADE;
    };
    run_rr_server_loop("recv_udp_rr", RSP_UDP_RR, request, results, &send_ring, &recv_ring,
                       transaction);
    server_release_socket(s_data);
}

/* ---- TCP connection tests ------------------------------------------------------ */

// The client makes a connection per transaction, each from the next local
// port of [client_port_min, client_port_max), starting at a random one and
// skipping the server's data port; the server accepts them one by one.

static const char conn_tput_fmt_0[] = "%7.2f\n";
static const char conn_cpu_fmt_0[] = "%6.3f\n";
// The CPU form's title, as printed (no method letters).
static const char conn_cpu_title[] =
    "Local /Remote\n"
    "Socket Size   Request Resp.  Elapsed Trans.   CPU    CPU    S.dem   S.dem\n"
    "Send   Recv   Size    Size   Time    Rate     local  remote local   remote\n"
    "bytes  bytes  bytes   bytes  secs.   per sec  %      %      us/Tr   us/Tr\n\n";
static const char conn_cpu_fmt_1_line_1[] =
    "%-6d %-6d %-6d\t%-6d %-6.2f  %-6.2f   %-6.2f %-6.2f %-6.3f  %-6.3f\n";
static const char conn_ksink_fmt[] =
    "\nAlignment      Offset\nLocal  Remote  Local  Remote\nSend   Recv    Send   Recv\n"
    "%5d  %5d   %5d\t%5d\n";

// Local ports that bind or connect refused in a row, since when, and why
// the last was.
struct port_refusals {
    int count;
    int error;
    TIME_STAMP since;
};

// The port before the first to try: the first is client_port_max when the
// range is that one port, else a random one of the range.
static void first_local_port(struct sockaddr_in *myaddr) {
    memset(myaddr, 0, sizeof *myaddr);
    myaddr->sin_family = AF_INET;
    myaddr->sin_addr.s_addr = htonl(INADDR_ANY);
    int myport = client_port_max == client_port_min
                     ? client_port_max
                     : client_port_min + rand() % (client_port_max - client_port_min);
    myaddr->sin_port = htons(static_cast<uint16_t>(myport - 1));
}

// The next local port into *myaddr: one on, back to client_port_min at
// client_port_max, the server's data port skipped.
static int next_local_port(struct sockaddr_in *myaddr, int data_port, uint32_t nummessages) {
    int myport = ntohs(myaddr->sin_port) + 1;
    if (myport >= client_port_max) myport = client_port_min;
    if (myport == data_port) myport++;
    myaddr->sin_port = htons(static_cast<uint16_t>(myport));
    if (debug && nummessages % 100 == 0) {
        printf("port %d\n", myport);
        fflush(stdout);
    }
    return myport;
}

// One port refused: counted, and in a count run, once every port tried has
// been refused for LOCAL_PORT_GIVE_UP_SEC, the end of the run (true).
static bool port_refused(struct port_refusals *refusals, int error) {
    if (refusals->count++ == 0) refusals->since = TimeStampGet();
    refusals->error = error;
    return test_time == 0 &&
           TimeStampDiff(refusals->since, TimeStampGet()) >= LOCAL_PORT_GIVE_UP_SEC;
}

// Says why no connection was made at the end of a run that ended while
// every local port tried was refused.
static void say_ports_refused(const char *test, const struct port_refusals *refusals) {
    if (refusals->count == 0) return;
    fprintf(where, "%s: the last %d local ports tried were refused: %s\n", test, refusals->count,
            strerror(refusals->error));
    fflush(where);
}

// The outcomes of a connection attempt besides a connected socket.
#define CONNECTION_RUN_OVER -1  // the timer ended the run
#define CONNECTION_GAVE_UP -2   // a count run found no usable local port

// A connection to *server_addr for the next transaction, from the next local port
// that bind and connect take. A port that either refuses for its use (in
// use, or its connection to the server still held) is passed over for the
// next. Other failures end the task, after their messages.
static int connect_from_next_port(const char *test, const char *reuseaddr_message,
                                  struct sockaddr_in *myaddr, const struct sockaddr_in *server_addr,
                                  uint32_t nummessages, struct port_refusals *refusals) {
    int data_port = ntohs(server_addr->sin_port);
    for (;;) {
        ask_local_socket_sizes();
        int send_socket = create_data_socket(AF_INET, SOCK_STREAM);
        int one = 1;
        if (setsockopt(send_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            perror(reuseaddr_message);
            taskExit(1);
        }
        int myport;
        for (;;) {
            // A bind does not wait: a timed run's end shows in times_up.
            if (test_time && times_up) {
                close(send_socket);
                return CONNECTION_RUN_OVER;
            }
            myport = next_local_port(myaddr, data_port, nummessages);
            if (bind(send_socket, reinterpret_cast<const struct sockaddr *>(myaddr),
                     sizeof *myaddr) == 0)
                break;
            if (errno == EINTR) {
                close(send_socket);
                return CONNECTION_RUN_OVER;
            }
            if (debug > 1)
                CLIENT_DEBUG("%s: tried to bind to port %d errno %d\n", test, myport, errno);
            if (port_refused(refusals, errno)) {
                close(send_socket);
                return CONNECTION_GAVE_UP;
            }
        }
        if (connect(send_socket, reinterpret_cast<const struct sockaddr *>(server_addr),
                    sizeof *server_addr) == 0) {
            refusals->count = 0;
            return send_socket;
        }
        int error = errno;
        close(send_socket);
        if (error == EINTR) return CONNECTION_RUN_OVER;
        if (error != EADDRNOTAVAIL && error != EADDRINUSE) {
            errno = error;
            perror("ratebench: data socket connect failed");
            printf("\tattempted to connect on socket %d to port %d", send_socket, data_port);
            printf(" from port %d \n", myport);
            fflush(stdout);
            taskExit(1);
        }
        if (port_refused(refusals, error)) return CONNECTION_GAVE_UP;
    }
}

static void print_conn_terse(bool cpu_form, const struct run_figures *run) {
    if (!cpu_form)
        fprintf(where, conn_tput_fmt_0, run->thruput);
    else
        fprintf(where, conn_cpu_fmt_0,
                local_cpu_usage ? run->local_service_demand : run->remote_service_demand);
}

// The end of a connection test's client half after its run of nummessages
// transactions: the rate, the CPU figures after their warnings, the report.
template <typename Results>
static void conclude_conn_run(struct run_figures *run, uint32_t nummessages,
                              const Results *results) {
    run->thruput = transaction_rate(nummessages, run->elapsed_time);
    if (local_cpu_usage && local_cpu_rate == 0.0f) {
        fprintf(where, "WARNING WARNING WARNING\tWARNING WARNING WARNING\t WARNING!\n");
        fprintf(where, "Local CPU usage numbers based on process information only!\n");
        fflush(where);
    }
    if (remote_cpu_usage && remote_cpu_rate == 0.0f) {
        fprintf(where, "DANGER  DANGER  DANGER\t DANGER\t DANGER\t DANGER\t   DANGER!\n");
        fprintf(where, "Remote CPU usage numbers based on process information only!\n");
        fflush(where);
    }
    client_cpu_figures(run, nummessages * 1024.0, results->cpu_util, results->num_cpus);

    print_rr_report(local_cpu_usage || remote_cpu_usage, run, conn_cpu_fmt_1_line_1,
                    print_conn_terse, conn_cpu_title);
    record_report(run, results->cpu_method);
    if (verbosity > 1)
        fprintf(where, conn_ksink_fmt, local_send_align, remote_recv_align, local_send_offset,
                remote_recv_offset);
    fflush(where);
}

// The client's side of a connection test's run, up to the results: the
// request of type request_type, then one connection per transaction, each
// made by connect_from_next_port and given to transaction (which gives
// whether it completed, false when the timer ended it). Gives false when
// the run ended without its results, after saying why.
template <typename Transaction>
static bool run_conn_client(const char *test, const char *reuseaddr_message, int request_type,
                            struct sockaddr_in *server_addr, struct run_figures *run,
                            uint32_t *nummessages, Transaction transaction) {
    tcp_rr_request_struct *request = request_record<tcp_rr_request_struct>();
    tcp_rr_response_struct *response = response_record<tcp_rr_response_struct>();

    keep_asked_socket_sizes();
    fill_rr_request(request);
    if (debug > 1) CLIENT_DEBUG("ratebench: %s: requesting TCP crr test\n", test);
    exchange_request(request_type);
    if (!take_remote_answer(true, nullptr, "remote listen done.\n")) return false;
    adopt_set_up_answer(response, server_addr);
    CLIENT_DEBUG("remote port is %d\n", ntohs(server_addr->sin_port));

    struct sockaddr_in myaddr;
    first_local_port(&myaddr);
    struct port_refusals refusals = {};
    int trans_remaining = set_rr_test_end();
    cpu_start(local_cpu_usage);
    watch_rr_loop(nummessages);
    bool gave_up = false;
    while (!times_up || trans_remaining > 0) {
        int send_socket = connect_from_next_port(test, reuseaddr_message, &myaddr, server_addr,
                                                 *nummessages, &refusals);
        if (send_socket == CONNECTION_GAVE_UP) gave_up = true;
        if (send_socket < 0) break;
        // Only the timer ends a timed run's waits; a count run has a bound.
        if (!test_time) bound_data_waits(send_socket);
        bool completed = transaction(send_socket);
        close(send_socket);
        if (!completed) break;
        (*nummessages)++;
        if (rr_latency != nullptr) latency_transaction(rr_latency);
        if (trans_remaining) trans_remaining--;
        if (debug > 3)
            CLIENT_DEBUG("Transaction %d completed on local port %d\n", *nummessages,
                         ntohs(myaddr.sin_port));
    }
    progress_unwatch();
    cpu_stop(local_cpu_usage, &run->elapsed_time);
    say_ports_refused(test, &refusals);
    if (gave_up) {
        fprintf(where, "%s: no local port could be used for %d seconds: the run ends\n", test,
                LOCAL_PORT_GIVE_UP_SEC);
        fflush(where);
        return false;
    }
    recv_response();
    return take_remote_answer(false, nullptr, "remote results obtained\n");
}

int send_tcp_conn_rr(char *remote_host) {
    struct sockaddr_in server_addr;
    if (!begin_client_half(remote_host, "TCP Connect/Request/Response TEST", &server_addr))
        taskExit(1);
    tcp_conn_rr_results_struct *results = response_record<tcp_conn_rr_results_struct>();

    times_up = 0;
    struct ring_elt *send_ring = nullptr, *recv_ring = nullptr;
    rr_client_rings("send_tcp_conn_rr", &send_ring, &recv_ring);
    CLIENT_DEBUG("send_tcp_conn_rr: send_socket obtained...\n");
    if (local_cpu_usage) local_cpu_rate = calibrate_local_cpu(local_cpu_rate);

    auto transaction = [&](int send_socket) {
        int len = static_cast<int>(
            send(send_socket, send_ring->buffer_ptr, static_cast<size_t>(req_size), 0));
        if (len != req_size) {
            // The timer cut the send short, or interrupted it before any byte.
            if (len >= 0 || errno == EINTR) return false;
            errno = silence_error(errno);
            perror("send_tcp_conn_rr: data send error");
            taskExit(1);
        }
        send_ring = send_ring->next;

        // The response, then single bytes until the server closes: any that
        // come after the response go to a scratch byte.
        char scratch;
        int rsp_bytes_left = rsp_size;
        char *temp_message_ptr = recv_ring->buffer_ptr;
        // A receive of no bytes would wait for data or the server's close:
        // without a response the transaction is complete.
        int rsp_bytes_recvd = 0;
        while (rsp_bytes_left > 0 &&
               (rsp_bytes_recvd = static_cast<int>(recv(send_socket, temp_message_ptr,
                                                        static_cast<size_t>(rsp_bytes_left), 0))) > 0) {
            rsp_bytes_left -= rsp_bytes_recvd;
            temp_message_ptr += rsp_bytes_recvd;
            if (rsp_bytes_left == 0) {
                rsp_bytes_left = 1;
                temp_message_ptr = &scratch;
            }
        }
        if (rsp_bytes_recvd < 0) {
            if (errno == EINTR) return false;
            errno = silence_error(errno);
            perror("send_tcp_conn_rr: data recv error");
            taskExit(1);
        }
        recv_ring = recv_ring->next;
        return true;
    };
    struct run_figures run = {};
    uint32_t nummessages = 0;
    bool reported = run_conn_client("send_tcp_conn_rr", "ratebench: send_tcp_conn_rr: so_reuseaddr",
                                    REQ_TCP_CRR, &server_addr, &run, &nummessages, transaction);
    if (reported) conclude_conn_run(&run, nummessages, results);
    dealloc_buffer_ring(send_ring);
    dealloc_buffer_ring(recv_ring);
    return reported ? RUN_REPORTED : RUN_WITHOUT_REPORT;
}

int send_tcp_cc(char *remote_host) {
    struct sockaddr_in server_addr;
    if (!begin_client_half(remote_host, "TCP Connect/Close TEST", &server_addr)) taskExit(1);
    tcp_cc_results_struct *results = response_record<tcp_cc_results_struct>();

    times_up = 0;
    CLIENT_DEBUG("send_tcp_cc: send_socket obtained...\n");
    if (local_cpu_usage) local_cpu_rate = calibrate_local_cpu(local_cpu_rate);

    auto transaction = [](int send_socket) {
        // Nothing is sent; the server's close ends the connection.
        char temp_message;
        int len = static_cast<int>(recv(send_socket, &temp_message, 1, 0));
        if (len == 0) return true;
        if (len < 0 && errno == EINTR) return false;
        // A byte from a server that must send none: no error of the system's.
        errno = len > 0 ? EPROTO : silence_error(errno);
        perror("send_tcp_cc: data recv error");
        taskExit(1);
    };
    struct run_figures run = {};
    uint32_t nummessages = 0;
    if (!run_conn_client("send_tcp_cc", "ratebench: send_tcp_cc: so_reuseaddr", REQ_TCP_CC,
                         &server_addr, &run, &nummessages, transaction))
        return RUN_WITHOUT_REPORT;
    conclude_conn_run(&run, nummessages, results);
    return RUN_REPORTED;
}

// Where a piece of size bytes lies in the server's message area: its start
// rounded up to a multiple of alignment (a power of two), then offset on;
// null when the piece would not lie wholly inside.
static char *place_in_message(char *message, int alignment, int offset, int size) {
    if (alignment < 1 || (alignment & (alignment - 1)) != 0 || offset < 0 || size < 0)
        return nullptr;
    uint64_t start = reinterpret_cast<uintptr_t>(message);
    uint64_t aligned = (start + static_cast<uint64_t>(alignment) - 1) &
                       ~(static_cast<uint64_t>(alignment) - 1);
    uint64_t skip = aligned - start + static_cast<uint64_t>(offset);
    if (skip + static_cast<uint64_t>(size) > CRR_MESSAGE_SIZE) return nullptr;
    return message + skip;
}

// The server's side of a connection test up to its loop: the set-up
// answer with the data port, whose listener it gives. The listener's waits,
// which its connections take over, are bounded by ACCEPT_LOOK_SEC.
template <typename Request, typename Response>
static int answer_conn_set_up(const char *test, const Request *request, Response *response) {
    SERVER_DEBUG("%s: grabbing a socket...\n", test);
    int data_port;
    int s_listen = open_data_listener(SOCK_STREAM, request->send_buf_size, request->recv_buf_size,
                                      request->no_delay, request->so_rcvavoid,
                                      request->so_sndavoid, &data_port);
    struct timeval look = {ACCEPT_LOOK_SEC, 0};
    setsockopt(s_listen, SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look);
    setsockopt(s_listen, SOL_SOCKET, SO_SNDTIMEO, &look, sizeof look);
    SERVER_DEBUG("telling the remote to call me at %d\n", data_port);
    answer_test_set_up(request, response, data_port);
    send_response();
    return s_listen;
}

// The next connection of the run from the client; a connection from
// elsewhere is closed unserved. Gives -1 when the timer ended the run
// (also when its signal came just before the accept began). A failed
// accept ends the request task after its message, and so does a client
// that has gone or has made no connection within the silence limit.
static int accept_conn(const char *test, int s_listen, in_addr_t client, bool timed) {
    int silent_looks = 0;
    for (;;) {
        struct sockaddr_in peeraddr_in;
        socklen_t addrlen = sizeof peeraddr_in;
        int data_socket =
            accept(s_listen, reinterpret_cast<struct sockaddr *>(&peeraddr_in), &addrlen);
        if (data_socket >= 0) {
            if (from_client(client, &peeraddr_in)) return data_socket;
            SERVER_DEBUG("ratebenchd: data connection from %s refused: not the client\n",
                         inet_ntoa(peeraddr_in.sin_addr));
            close(data_socket);
            continue;
        }
        if (errno == EINTR) return -1;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (timed && times_up) return -1;
            if (client_has_gone()) {
                SERVER_DEBUG("%s: the client has gone\n", test);
                taskExit(1);
            }
            if (++silent_looks * ACCEPT_LOOK_SEC < data_silence_limit_sec) continue;
            errno = ETIMEDOUT;
        }
        fprintf(where, "%s: accept: errno = %d\n", test, errno);
        fflush(where);
        server_release_socket(s_listen);
        taskExit(1);
    }
}

// The server's side of a connection test's loop and its results: each
// connection accepted is given to transaction, which gives whether it was
// made, ended uncounted or ended the run (TRANSACTION_MADE, _UNCOUNTED,
// _RUN_OVER).
template <typename Request, typename Results, typename Transaction>
static void run_conn_server(const char *test, int response_type, const Request *request,
                            Results *results, int s_listen, Transaction transaction) {
    in_addr_t client = client_address();
    bool timed = request->test_length > 0;
    cpu_start(request->measure_cpu);
    int trans_remaining = set_rr_server_test_end(request->test_length);

    uint32_t trans_received = 0;
    s_data = -1;
    while (!times_up || trans_remaining > 0) {
        s_data = accept_conn(test, s_listen, client, timed);
        if (s_data < 0) break;
        server_hold_socket(s_data);
        SERVER_DEBUG("%s: accepted data connection.\n", test);
        int outcome = transaction(s_data);
        if (outcome == TRANSACTION_RUN_OVER) break;
        server_release_socket(s_data);
        s_data = -1;
        if (outcome == TRANSACTION_UNCOUNTED) continue;
        trans_received++;
        if (trans_remaining) trans_remaining--;
        SERVER_DEBUG("%s: Transaction %d complete\n", test, trans_received);
    }
    finish_rr_server_run(test, response_type, request, results, trans_received);
    server_release_socket(s_listen);
    if (s_data >= 0) server_release_socket(s_data);
    s_data = -1;
}

void recv_tcp_conn_rr() {
    tcp_conn_rr_request_struct *request = request_record<tcp_conn_rr_request_struct>();
    tcp_conn_rr_response_struct *response = response_record<tcp_conn_rr_response_struct>();
    tcp_conn_rr_results_struct *results = response_record<tcp_conn_rr_results_struct>();

    begin_rr_server_half("recv_tcp_conn_rr", RSP_TCP_CRR, request);
    // The message area is the request task's, off its stack.
    struct ring_elt *message_area = allocate_buffer_ring(1, CRR_MESSAGE_SIZE, 1, 0);
    if (message_area == nullptr) server_failure(ENOMEM);
    server_hold_ring(message_area);
    char *message = message_area->buffer_ptr;
    char *recv_message_ptr = place_in_message(message, request->recv_alignment,
                                              request->recv_offset, request->request_size);
    char *send_message_ptr = place_in_message(message, request->send_alignment,
                                              request->send_offset, request->response_size);
    if (recv_message_ptr == nullptr || send_message_ptr == nullptr) server_failure(EINVAL);
    SERVER_DEBUG("recv_tcp_conn_rr: receive alignment and offset set...\n");

    int s_listen = answer_conn_set_up("recv_tcp_conn_rr", request, response);
    int request_size = request->request_size;
    int response_size = request->response_size;
    bool timed = request->test_length > 0;
    auto transaction = [&](int connection) {
        int request_bytes_remaining = request_size;
        char *temp_message_ptr = recv_message_ptr;
        while (request_bytes_remaining > 0) {
            int request_bytes_recvd = static_cast<int>(recv(
                connection, temp_message_ptr, static_cast<size_t>(request_bytes_remaining), 0));
            if (request_bytes_recvd < 0 && errno == EINTR) {
                fprintf(where, "yo5\n");
                fflush(where);
                return TRANSACTION_RUN_OVER;
            }
            // The client closed or reset the connection before its request
            // was whole, or sent nothing of it for ACCEPT_LOOK_SEC: that
            // transaction ends uncounted.
            if (request_bytes_recvd == 0 ||
                (request_bytes_recvd < 0 &&
                 (errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK)))
                return TRANSACTION_UNCOUNTED;
            if (request_bytes_recvd < 0) server_failure(errno);
            request_bytes_remaining -= request_bytes_recvd;
            temp_message_ptr += request_bytes_recvd;
        }
        int bytes_sent = static_cast<int>(
            send(connection, send_message_ptr, static_cast<size_t>(response_size), 0));
        if (bytes_sent != response_size) {
            // The timer interrupted the send, before any byte or part way.
            if ((bytes_sent < 0 && errno == EINTR) || (timed && times_up)) {
                fprintf(where, "yo6\n");
                fflush(where);
                return TRANSACTION_RUN_OVER;
            }
            // The client took no whole response for ACCEPT_LOOK_SEC: that
            // transaction ends uncounted.
            if (bytes_sent >= 0) return TRANSACTION_UNCOUNTED;
            server_failure(TCP_CRR_SEND_ERRNO);
        }
        return TRANSACTION_MADE;
    };
    run_conn_server("recv_tcp_conn_rr", RSP_TCP_CRR, request, results, s_listen, transaction);
    server_release_ring(message_area);
}

void recv_tcp_cc() {
    tcp_cc_request_struct *request = request_record<tcp_cc_request_struct>();
    tcp_cc_response_struct *response = response_record<tcp_cc_response_struct>();
    tcp_cc_results_struct *results = response_record<tcp_cc_results_struct>();

    begin_rr_server_half("recv_tcp_cc", RSP_TCP_CC, request);
    SERVER_DEBUG("recv_tcp_cc: receive alignment and offset set...\n");
    int s_listen = answer_conn_set_up("recv_tcp_cc", request, response);
    auto transaction = [](int connection) {
        shutdown(connection, SHUT_RDWR);
        return TRANSACTION_MADE;
    };
    run_conn_server("recv_tcp_cc", RSP_TCP_CC, request, results, s_listen, transaction);
}
