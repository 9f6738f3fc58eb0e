// nettest_bsd.h - the socket tests: the test options and data sockets, the
// steps that every test half shares, each test's records and halves, and the
// confidence intervals.
#ifndef RATEBENCH_NETTEST_BSD_H
#define RATEBENCH_NETTEST_BSD_H

#include <stddef.h>
#include <stdint.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>

#include "netlib.h"
#include "netsh.h"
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

/* ---- shared steps of the test halves ------------------------------------------ */
// A test is its two halves: the client half send_<test> runs the confidence
// loop, each run a request, a measured loop and the results, then prints the
// report; the server half recv_<test> answers the request, runs its side of
// the loop and sends the results. What they have in common is here.

// What a client half gives its entry: the run ended with its report, or it
// ended early after saying why, without one (the entry then fails).
#define RUN_REPORTED 0
#define RUN_WITHOUT_REPORT 1

// The number of the current run of a confidence loop, from 1.
extern int confidence_iteration;
// The CPU method letters of the last report.
extern char local_cpu_method;
extern char remote_cpu_method;

// A wait on a data connection gives up after data_silence_limit_sec
// seconds without progress (DATA_SILENCE_LIMIT_SEC unless changed before the
// module's initialisation): a peer that has vanished then ends the test
// instead of holding the server.
#define DATA_SILENCE_LIMIT_SEC 60
extern int data_silence_limit_sec;

// A test's record laid over the test data of the request or the response.
template <typename Record>
inline Record *request_record() {
    return reinterpret_cast<Record *>(ratebench_request.content.test_specific_data);
}
template <typename Record>
inline Record *response_record() {
    return reinterpret_cast<Record *>(ratebench_response.content.test_specific_data);
}

// A debugging line of a server half, flushed at once.
#define SERVER_DEBUG(...)                \
    do {                                 \
        if (debug) {                     \
            fprintf(where, __VA_ARGS__); \
            fflush(where);               \
        }                                \
    } while (0)

/* client halves */

// Whether the confidence loop runs another repetition: while the interval is
// not met and the maximum allows, or while the minimum asks for more. The
// first repetition always runs, whatever the two bounds say.
bool another_repetition();
// The six figures of a run, and after the loop their means.
struct run_figures {
    float elapsed_time;
    double thruput;
    float local_cpu_utilization;
    float remote_cpu_utilization;
    float local_service_demand;
    float remote_service_demand;
};
// After a run whose elapsed time and throughput are in *run: its CPU
// figures (-1.0 for a side not measured) and service demands per units
// (bytes, or transactions times 1024), the remote ones from the server's
// utilisation and processor count; then the run joins the confidence figures.
void finish_client_run(struct run_figures *run, double units, float remote_util,
                       int remote_cpus);
// After the last run: the means into *run, the warning when the interval was
// not met, and the method letters; whether the report takes its CPU form.
bool conclude_client_runs(struct run_figures *run, int results_cpu_method);
// The report of verbosity 0: the throughput alone, or with CPU figures one
// service demand and its method letter, the local one when measured.
void print_terse_result(bool cpu_form, const struct run_figures *run);
// Which form of the report a test prints itself: none (verbosity 0, whose
// terse line this prints, or above 2), or at verbosity 1 and 2 the one with
// throughput only or the one with CPU figures.
#define REPORT_DONE 0
#define REPORT_THROUGHPUT 1
#define REPORT_CPU 2
int client_report_form(bool cpu_form, const struct run_figures *run);
// The last client result for the shell.
void export_client_results(const struct run_figures *run);
// The test's title line, with what the options add to it.
void print_test_banner(const char *title, const char *remote_host);
// The start of a client half: the server's address in *server (false when
// the host cannot be resolved, after saying so), then the banner.
bool begin_client_half(char *remote_host, const char *title, struct sockaddr_in *server);
// The fields that every test's request carries, from the options.
template <typename Request>
void fill_common_request(Request *request) {
    request->recv_buf_size = rsr_size;
    request->send_buf_size = rss_size;
    request->recv_alignment = remote_recv_align;
    request->recv_offset = remote_recv_offset;
    request->no_delay = rem_nodelay;
    request->measure_cpu = remote_cpu_usage;
    request->cpu_rate = remote_cpu_rate;
    request->so_rcvavoid = rem_rcvavoid;
    request->so_sndavoid = rem_sndavoid;
}
// Sends the filled request as request_type and receives the set-up answer;
// false when the server refused it (after print_remote_error).
bool request_test_set_up(int request_type);
// What every set-up answer gives the client: the server's effective sizes
// and options, its CPU measurement and rate, the data port in *server.
template <typename Response>
void adopt_set_up_answer(const Response *response, struct sockaddr_in *server) {
    rsr_size = response->recv_buf_size;
    rss_size = response->send_buf_size;
    rem_nodelay = response->no_delay;
    remote_cpu_usage = response->measure_cpu;
    remote_cpu_rate = response->cpu_rate;
    server->sin_port = htons(static_cast<uint16_t>(response->data_port_number));
}
// Receives the results record; false when it carries the server's error
// (after print_remote_error).
bool receive_test_results();
// The client's own ring, as large as its options ask: only a failed
// allocation refuses it, with a message naming the size, and ends the task.
struct ring_elt *client_ring(const char *test, int width, int size, int alignment, int offset);
// "ratebench: remote error %d" and the system's text for the server's error
// code, when a response carries one.
void print_remote_error();
// Bounds every later receive and send on a data socket.
void bound_data_waits(int sock);

/* server halves */

// The start of the server half of test (its function's name): the
// debugging lines and the response type.
void begin_server_half(const char *test, int response_type);
// A server half's end after a failed step: the client learns the error code
// in serv_errno; the request task ends.
[[noreturn]] void server_failure(int error);
// The data socket of a test, of type SOCK_STREAM (listening) or SOCK_DGRAM:
// the local sizes and options as the request asks (lss_size and lsr_size then
// hold what the system granted), bound to any local address and a port that
// the system chooses, given in *port, and held by the request task. A failure
// goes to the client.
int open_data_listener(int type, int send_buf_size, int recv_buf_size, int no_delay,
                       int so_rcvavoid, int so_sndavoid, int *port);
// Accepts the test's data connection: only one that comes from the address
// of the control connection's peer; any other is closed and the wait goes
// on. Gives -1 with errno set when none comes within the silence limit or
// accept fails.
int accept_data_connection(int s_listen, struct sockaddr_in *peeraddr_in);
// The width of a server's ring when the option left it 0: one buffer more
// than fit in the socket buffer, at least 2, and no more than fit in the
// bytes a remote request may make the server allocate.
int default_ring_width(int socket_size, int message_size, int alignment, int offset);
// The fields that every set-up answer carries: the data port, the CPU
// measurement and rate, the effective sizes and options; serv_errno 0.
template <typename Request, typename Response>
void answer_test_set_up(const Request *request, Response *response, int data_port) {
    response->data_port_number = data_port;
    ratebench_response.content.serv_errno = 0;
    response->measure_cpu = 0;
    response->cpu_rate = 0.0f;
    if (request->measure_cpu) {
        response->measure_cpu = 1;
        response->cpu_rate = calibrate_local_cpu(request->cpu_rate);
    }
    response->send_buf_size = lss_size;
    response->recv_buf_size = lsr_size;
    response->no_delay = loc_nodelay;
    response->so_rcvavoid = loc_rcvavoid;
    response->so_sndavoid = loc_sndavoid;
}
// The fields that every results record carries; the utilisation only when
// it was measured.
template <typename Results>
void fill_server_results(Results *results, int measure_cpu, float elapsed_time, float cpu_util) {
    results->elapsed_time = elapsed_time;
    if (measure_cpu) results->cpu_util = cpu_util;
    results->cpu_method = cpu_method;
    results->num_cpus = lib_num_loc_cpus;
}

/* ---- TCP stream test ------------------------------------------------------- */

struct tcp_stream_request_struct {
    int send_buf_size;
    int recv_buf_size;
    int receive_size;
    int recv_alignment;
    int recv_offset;
    int no_delay;
    int measure_cpu;
    float cpu_rate;
    int test_length;
    int so_rcvavoid;
    int so_sndavoid;
    int dirty_count;
    int clean_count;
};

struct tcp_stream_response_struct {
    int recv_buf_size;
    int receive_size;
    int no_delay;
    int measure_cpu;
    int test_length;
    int send_buf_size;
    int data_port_number;
    float cpu_rate;
    int so_rcvavoid;
    int so_sndavoid;
};

struct tcp_stream_results_struct {
    double bytes_received;
    uint32_t recv_calls;
    float elapsed_time;
    float cpu_util;
    float serv_dem;
    int cpu_method;
    int num_cpus;
};

static_assert(sizeof(tcp_stream_request_struct) == 52, "tcp_stream_request_struct");
static_assert(offsetof(tcp_stream_request_struct, send_buf_size) == 0, "");
static_assert(offsetof(tcp_stream_request_struct, recv_buf_size) == 4, "");
static_assert(offsetof(tcp_stream_request_struct, receive_size) == 8, "");
static_assert(offsetof(tcp_stream_request_struct, recv_alignment) == 12, "");
static_assert(offsetof(tcp_stream_request_struct, recv_offset) == 16, "");
static_assert(offsetof(tcp_stream_request_struct, no_delay) == 20, "");
static_assert(offsetof(tcp_stream_request_struct, measure_cpu) == 24, "");
static_assert(offsetof(tcp_stream_request_struct, cpu_rate) == 28, "");
static_assert(offsetof(tcp_stream_request_struct, test_length) == 32, "");
static_assert(offsetof(tcp_stream_request_struct, so_rcvavoid) == 36, "");
static_assert(offsetof(tcp_stream_request_struct, so_sndavoid) == 40, "");
static_assert(offsetof(tcp_stream_request_struct, dirty_count) == 44, "");
static_assert(offsetof(tcp_stream_request_struct, clean_count) == 48, "");
static_assert(sizeof(tcp_stream_response_struct) == 40, "tcp_stream_response_struct");
static_assert(offsetof(tcp_stream_response_struct, recv_buf_size) == 0, "");
static_assert(offsetof(tcp_stream_response_struct, receive_size) == 4, "");
static_assert(offsetof(tcp_stream_response_struct, no_delay) == 8, "");
static_assert(offsetof(tcp_stream_response_struct, measure_cpu) == 12, "");
static_assert(offsetof(tcp_stream_response_struct, test_length) == 16, "");
static_assert(offsetof(tcp_stream_response_struct, send_buf_size) == 20, "");
static_assert(offsetof(tcp_stream_response_struct, data_port_number) == 24, "");
static_assert(offsetof(tcp_stream_response_struct, cpu_rate) == 28, "");
static_assert(offsetof(tcp_stream_response_struct, so_rcvavoid) == 32, "");
static_assert(offsetof(tcp_stream_response_struct, so_sndavoid) == 36, "");
static_assert(sizeof(tcp_stream_results_struct) == 32, "tcp_stream_results_struct");
static_assert(offsetof(tcp_stream_results_struct, bytes_received) == 0, "");
static_assert(offsetof(tcp_stream_results_struct, recv_calls) == 8, "");
static_assert(offsetof(tcp_stream_results_struct, elapsed_time) == 12, "");
static_assert(offsetof(tcp_stream_results_struct, cpu_util) == 16, "");
static_assert(offsetof(tcp_stream_results_struct, serv_dem) == 20, "");
static_assert(offsetof(tcp_stream_results_struct, cpu_method) == 24, "");
static_assert(offsetof(tcp_stream_results_struct, num_cpus) == 28, "");

int send_tcp_stream(char *remote_host);
void recv_tcp_stream();

/* ---- TCP request/response test ------------------------------------------- */

struct tcp_rr_request_struct {
    int recv_buf_size;
    int send_buf_size;
    int recv_alignment;
    int recv_offset;
    int send_alignment;
    int send_offset;
    int request_size;
    int response_size;
    int no_delay;
    int measure_cpu;
    float cpu_rate;
    int test_length;
    int so_rcvavoid;
    int so_sndavoid;
};

struct tcp_rr_response_struct {
    int recv_buf_size;
    int no_delay;
    int measure_cpu;
    int test_length;
    int send_buf_size;
    int data_port_number;
    float cpu_rate;
    int so_rcvavoid;
    int so_sndavoid;
};

struct tcp_rr_results_struct {
    uint32_t bytes_received;
    uint32_t recv_calls;
    uint32_t trans_received;
    float elapsed_time;
    float cpu_util;
    float serv_dem;
    int cpu_method;
    int num_cpus;
};

static_assert(sizeof(tcp_rr_request_struct) == 56, "tcp_rr_request_struct");
static_assert(offsetof(tcp_rr_request_struct, recv_buf_size) == 0, "");
static_assert(offsetof(tcp_rr_request_struct, send_buf_size) == 4, "");
static_assert(offsetof(tcp_rr_request_struct, recv_alignment) == 8, "");
static_assert(offsetof(tcp_rr_request_struct, recv_offset) == 12, "");
static_assert(offsetof(tcp_rr_request_struct, send_alignment) == 16, "");
static_assert(offsetof(tcp_rr_request_struct, send_offset) == 20, "");
static_assert(offsetof(tcp_rr_request_struct, request_size) == 24, "");
static_assert(offsetof(tcp_rr_request_struct, response_size) == 28, "");
static_assert(offsetof(tcp_rr_request_struct, no_delay) == 32, "");
static_assert(offsetof(tcp_rr_request_struct, measure_cpu) == 36, "");
static_assert(offsetof(tcp_rr_request_struct, cpu_rate) == 40, "");
static_assert(offsetof(tcp_rr_request_struct, test_length) == 44, "");
static_assert(offsetof(tcp_rr_request_struct, so_rcvavoid) == 48, "");
static_assert(offsetof(tcp_rr_request_struct, so_sndavoid) == 52, "");
static_assert(sizeof(tcp_rr_response_struct) == 36, "tcp_rr_response_struct");
static_assert(offsetof(tcp_rr_response_struct, recv_buf_size) == 0, "");
static_assert(offsetof(tcp_rr_response_struct, no_delay) == 4, "");
static_assert(offsetof(tcp_rr_response_struct, measure_cpu) == 8, "");
static_assert(offsetof(tcp_rr_response_struct, test_length) == 12, "");
static_assert(offsetof(tcp_rr_response_struct, send_buf_size) == 16, "");
static_assert(offsetof(tcp_rr_response_struct, data_port_number) == 20, "");
static_assert(offsetof(tcp_rr_response_struct, cpu_rate) == 24, "");
static_assert(offsetof(tcp_rr_response_struct, so_rcvavoid) == 28, "");
static_assert(offsetof(tcp_rr_response_struct, so_sndavoid) == 32, "");
static_assert(sizeof(tcp_rr_results_struct) == 32, "tcp_rr_results_struct");
static_assert(offsetof(tcp_rr_results_struct, bytes_received) == 0, "");
static_assert(offsetof(tcp_rr_results_struct, recv_calls) == 4, "");
static_assert(offsetof(tcp_rr_results_struct, trans_received) == 8, "");
static_assert(offsetof(tcp_rr_results_struct, elapsed_time) == 12, "");
static_assert(offsetof(tcp_rr_results_struct, cpu_util) == 16, "");
static_assert(offsetof(tcp_rr_results_struct, serv_dem) == 20, "");
static_assert(offsetof(tcp_rr_results_struct, cpu_method) == 24, "");
static_assert(offsetof(tcp_rr_results_struct, num_cpus) == 28, "");

// The server's data socket of the request/response test being served.
extern int s_data;

int send_tcp_rr(char *remote_host);
void recv_tcp_rr();

/* ---- confidence intervals ------------------------------------------------ */

// Below 0 while the requested confidence is not met; each of the three is
// the requested width minus the measured one, for throughput, local and
// remote CPU.
extern double confidence;
extern double result_confid;
extern double loc_cpu_confid;
extern double rem_cpu_confid;

extern double measured_sum_local_time, measured_square_sum_local_time;
extern double measured_mean_local_time, measured_var_local_time;
extern double measured_sum_result, measured_square_sum_result;
extern double measured_mean_result, measured_var_result;
extern double measured_sum_local_cpu, measured_square_sum_local_cpu;
extern double measured_mean_local_cpu, measured_var_local_cpu;
extern double measured_sum_remote_cpu, measured_square_sum_remote_cpu;
extern double measured_mean_remote_cpu, measured_var_remote_cpu;
extern double measured_sum_local_service_demand, measured_square_sum_local_service_demand;
extern double measured_mean_local_service_demand, measured_var_local_service_demand;
extern double measured_sum_remote_service_demand, measured_square_sum_remote_service_demand;
extern double measured_mean_remote_service_demand, measured_var_remote_service_demand;

void init_stat();
// The two-sided Student's t critical value for level 95 or 99 and 1 to 30
// degrees of freedom; 0.0 for another level.
double confid(int level, int freedom);
void calculate_confidence(int confidence_iterations, float time, double result, float loc_cpu,
                          float rem_cpu, float loc_sd, float rem_sd);
void retrieve_confident_values(float *elapsed_time, double *thruput,
                               float *local_cpu_utilization, float *remote_cpu_utilization,
                               float *local_service_demand, float *remote_service_demand);
void display_confidence();

#endif
