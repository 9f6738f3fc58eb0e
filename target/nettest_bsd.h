// nettest_bsd.h - the socket tests: their test options and the data sockets
// that every test half uses.
#ifndef RATEBENCH_NETTEST_BSD_H
#define RATEBENCH_NETTEST_BSD_H

#include <stddef.h>
#include <stdint.h>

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

/* ---- what every test half shares ------------------------------------------ */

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
