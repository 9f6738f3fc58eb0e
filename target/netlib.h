// netlib.h - the measurement library under both entries: the start of an
// entry's run, the control messages and connection, what the server's
// request task holds, identification, buffer rings, CPU figures and service
// demand, throughput units and number formatting, the test timer.
#ifndef RATEBENCH_NETLIB_H
#define RATEBENCH_NETLIB_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include <cstddef>

#include "netlib_vxworks.h"
#include "run_state.h"
#include "vxkernel.h"

// The most processors the CPU figures handle.
#define MAXCPUS 32

/* ---- the start of an entry's run ---------------------------------------- */

// Entry flags of the last run of either entry.
extern int use_zbuf_sock_lib;
extern int use_fastudp_sock_lib;
extern int fast_udp_port;

// The start of a run of either entry: splits line into argv (ENTRY_ARGV_SIZE
// entries, argv[0] the program name), resets the run state and the option
// scanner, records the start flags and starts the library. Returns the
// argument count; a line of more words than argv holds ends the task.
int begin_entry_run(const char *program_name, char *line, char **argv, int use_zbuf,
                    int use_fastudp);

/* ---- control messages -------------------------------------------------- */

#define REQ_DEBUG_ON 1
#define REQ_DEBUG_OFF 2
#define RSP_DEBUG_OK 3
#define REQ_IDENTIFY 4
#define REQ_CPU_CALIBRATE 5
#define REQ_TCP_STREAM 10
#define RSP_TCP_STREAM 11
#define REQ_TCP_RR 13
#define RSP_TCP_RR 14
#define REQ_UDP_STREAM 16
#define RSP_UDP_STREAM 17
#define RSP_UDP_STREAM_RESULTS 18
#define REQ_UDP_RR 19
#define RSP_UDP_RR 20
#define REQ_TCP_CRR 34
#define RSP_TCP_CRR 35
#define REQ_TCP_CC 300
#define RSP_TCP_CC 301

// The server's own error numbers, sent in serv_errno in place of a system's
// error code: the board's clients know these failures by them.
// A request type that the server has no handler for.
#define UNKNOWN_REQUEST_ERRNO 998
// A TCP_RR response send that failed other than on the timer.
#define TCP_RR_SEND_ERRNO 992
// A TCP_CRR response send that failed or fell short other than on the timer.
#define TCP_CRR_SEND_ERRNO 99

// Every control message is 256 bytes: 64 words, converted one by one.
#define CONTROL_MESSAGE_BYTES 256
#define CONTROL_MESSAGE_WORDS 64
#define TEST_DATA_WORDS 62

union ratebench_request_struct {
    struct {
        int32_t request_type;
        int32_t dummy;
        int32_t test_specific_data[TEST_DATA_WORDS];
    } content;
    double dummy;
};

union ratebench_response_struct {
    struct {
        int32_t response_type;
        int32_t serv_errno;
        int32_t test_specific_data[TEST_DATA_WORDS];
    } content;
    double dummy;
};

static_assert(sizeof(ratebench_request_struct) == CONTROL_MESSAGE_BYTES, "request size");
static_assert(sizeof(ratebench_response_struct) == CONTROL_MESSAGE_BYTES, "response size");
static_assert(alignof(ratebench_request_struct) == 8, "request alignment");
static_assert(offsetof(ratebench_request_struct, content.request_type) == 0, "request_type");
static_assert(offsetof(ratebench_request_struct, content.dummy) == 4, "dummy");
static_assert(offsetof(ratebench_request_struct, content.test_specific_data) == 8, "request data");
static_assert(offsetof(ratebench_response_struct, content.response_type) == 0, "response_type");
static_assert(offsetof(ratebench_response_struct, content.serv_errno) == 4, "serv_errno");
static_assert(offsetof(ratebench_response_struct, content.test_specific_data) == 8,
              "response data");

extern ratebench_request_struct ratebench_request;
extern ratebench_response_struct ratebench_response;
extern int32_t *request_array;
extern int32_t *response_array;

extern int netlib_control;
extern int server_sock;
extern struct sockaddr_in server;
extern int tcp_proto_num;

// The stream of every report and diagnostic: standard output on the client,
// standard error on the server.
extern FILE *where;
// The debug level.
extern int debug;
// The options that the library reads, set by the client's option scanner
// (netsh; -n by the server's too): the units of the reports (-f), the
// processors counted (-n) and the file that fills the buffers (-F, at most
// FILL_FILE_SIZE characters with the terminating NUL; empty for none).
#define FILL_FILE_SIZE 1024
extern char libfmt;
extern int shell_num_cpus;
extern char fill_file[FILL_FILE_SIZE];

// Per-processor local utilisation of the last measurement.
extern float lib_local_per_cpu_util[MAXCPUS];

void netlib_init();
int hostname_to_saddr(char *remote_host, struct sockaddr_in *saddr);
void establish_control(char *hostname, short port);
void send_request();
void recv_response();
int recv_request();
// The error of a socket call, as it is reported: a receive or send that a
// time limit on its socket ended (SO_RCVTIMEO, SO_SNDTIMEO: EAGAIN) timed
// out.
int silence_error(int error);
void send_response();
void shutdown_control();
// Closes the client's control connection; it reads -1 until the next connect.
void close_control();
void dump_request();
void dump_response();

/* ---- what the server's request task holds ------------------------------ */

struct ring_elt;

// Its data sockets and buffer rings, besides its control socket. A server
// half registers each when it makes it and withdraws it when it releases it;
// whatever is still registered when the request task ends, normally, by a
// fatal error or deleted, is released then (server_release_held).
void server_hold_socket(int fd);
void server_release_socket(int fd);  // withdraws and closes
void server_hold_ring(struct ring_elt *ring);
void server_release_ring(struct ring_elt *ring);  // withdraws and frees the ring of ring
void server_release_held();

/* ---- identification and small utilities ---------------------------------- */

// Doubles travel in IEEE-754 big-endian byte order: on a little-endian host
// these swap the two 32-bit halves, so that after the word-wise conversion of
// the message the bytes on the wire are the board's.
double ntohd(double net_double);
double htond(double host_double);
void get_id(char *id_string);
void identify_local();
void identify_remote();
void libmain();

/* ---- buffer rings ------------------------------------------------------------ */

struct ring_elt {
    struct ring_elt *next;  // the following element; the ring is closed
    char *buffer_base;      // the element's block, as allocated
    char *buffer_ptr;       // the data buffer: the base aligned, plus the offset
};

// The most that one ring may take, in bytes, counting every element's record
// and block: a server builds no more at a remote request, nor a client for
// its own options. A build may set a smaller bound: the fuzzers' build does,
// so that an input that asks for the most fills megabytes, not hundreds of
// them, under the sanitizers.
#ifndef MAX_RING_BYTES
#define MAX_RING_BYTES (256 * 1024 * 1024)
#endif
// The bytes one element of a ring takes: its record and its block.
long long buffer_ring_element_bytes(int buffer_size, int alignment, int offset);
// Whether width, size, alignment and offset describe a ring at all: width
// at least 1, size and offset at least 0, alignment a power of two.
int buffer_ring_is_well_formed(int width, int buffer_size, int alignment, int offset);
// Whether a ring of width buffers of buffer_size bytes at alignment plus
// offset may be built: well formed, and the whole ring within MAX_RING_BYTES.
int buffer_ring_is_sane(int width, int buffer_size, int alignment, int offset);
// Builds a closed ring of width pre-filled buffers; returns its first
// element, or null when width, size, alignment or offset cannot describe a
// ring or memory runs out.
struct ring_elt *allocate_buffer_ring(int width, int buffer_size, int alignment, int offset);
// Releases every element of the ring that holds ring, with its block; a
// null ring is no ring and releases nothing.
void dealloc_buffer_ring(struct ring_elt *ring);

/* ---- CPU utilisation and service demand ---------------------------------------- */

extern float vx_cpu_rate;
extern float lib_elapsed;
extern struct timeval time1;
extern struct timeval time2;
extern struct timezone tz;
extern float lib_local_cpu_util;
extern int lib_num_loc_cpus;
extern float lib_local_maxrate;
extern int cpu_method;
// The last client result, for the shell: throughput in the unit of its
// report, and local utilisation in percent (-1.0 when not measured).
extern double Global_Ratebench_thruput;
extern float Global_Ratebench_cpu_util;

// The six figures of a client run, and after the loop their means.
struct run_figures {
    float elapsed_time;
    double thruput;
    float local_cpu_utilization;
    float remote_cpu_utilization;
    float local_service_demand;
    float remote_service_demand;
};

// What one side's CPU figure of a client's runs can be told by: the checks
// of its run whose idle loop ran furthest from its calibrated speed, or that
// found the calibration wrong.
struct cpu_check_report {
    int known;                      // a check was made (remotely: by a server that sends one)
    int calibrated_anew;            // the calibration was taken anew before a run
    float figure;                   // that run's idle-loop figure, percent
    struct cpu_profile_check check;
};

// The figures of the last client report, as it printed them, for whoever
// reads the results after the run. A client half fills the fields of its
// own report where it prints it; the fields of the other reports stay 0.
struct report_figures {
    // Every test's report: the means over the runs (the UDP
    // request/response rate is the last run's). thruput is in the unit of
    // format_units() per second, or transactions per second; utilisation in
    // percent, service demand in microseconds per kilobyte or per
    // transaction, -1.0 for a side not measured.
    struct run_figures run;
    // The method letters of both sides (format_cpu_method).
    char local_cpu_method;
    char remote_cpu_method;
    // The TCP stream tests, of the last run: the bytes that reached the
    // server, the sends, the server's receives, the segment size (-1 unless
    // the verbose block asked for it).
    double bytes_sent;
    uint32_t nummessages;
    uint32_t recv_calls;
    int tcp_mss;
    // The UDP stream tests' send side, averaged over the runs (thruput
    // above is the receive side's), and the datagrams that arrived.
    double local_thruput;
    uint32_t messages_sent;
    uint32_t failed_sends;
    uint32_t messages_recvd;
    // The CPU rate queries: the rate printed.
    float cpu_rate;
    // The checks of both sides' CPU figures, when measured.
    struct cpu_check_report local_cpu_check;
    struct cpu_check_report remote_cpu_check;
};
extern struct report_figures last_report;

int get_num_cpus();
void cpu_start(int measure_cpu);
// Marks the end of the test's own span seconds after the start, in a padded
// server run (see calc_padded_cpu_util); nothing for seconds of 0 or less.
void cpu_mark_after(int seconds);
// The checks of the last measured span (cpu_stop, or the marked span that
// calc_padded_cpu_util used).
extern struct cpu_profile_check lib_cpu_check;
// 1 when the last calibrate_local_cpu took the calibration anew (the one
// before had met a busy processor).
extern int lib_calibrated_anew;

// A server's checks of its figure travel in the last words of every results
// record, which peers leave unread: the flags, then the loop's speed and the
// host's figure as float bit patterns.
#define CPU_CHECK_WORD 59
#define CPU_CHECK_SENT 0x1
#define CPU_CHECK_OVER_CALIBRATION 0x2
#define CPU_CHECK_CALIBRATED_ANEW 0x4
// Into the results record about to be sent: the checks of this side's last
// figure, or no check (measure_cpu 0).
void put_cpu_check(int measure_cpu);
// From the results record received: the server's checks, false when it
// sent none.
bool get_cpu_check(struct cpu_profile_check *check, int *calibrated_anew);
// The check of one run's figure into a side's report, when it is further
// off than what the report holds.
void note_cpu_check(struct cpu_check_report *report, float figure,
                    const struct cpu_profile_check *check, int calibrated_anew);
// How far the loop's speed may stray from its calibration before a report
// says so.
constexpr float LOOP_SPEED_TOLERANCE = 0.05f;
// After a client report: one line on standard error for each side whose
// figure cannot be believed as it stands.
void say_cpu_checks();
void cpu_stop(int measure_cpu, float *elapsed);
float calc_cpu_util(float elapsed_time);
// The seconds a server half's timer runs past the client's.
#define SERVER_TIMER_PADDING_SEC 5
// The utilisation of a test that ended on the server's padded timer: the
// busy share of the test's own span, from the start to the mark of
// cpu_mark_after. Without a mark, the busy share of the whole measured run,
// brought back to the test's own test_seconds (the run less the padding,
// which the server spent idle), at most 100. Recorded in lib_local_cpu_util
// as calc_cpu_util does.
float calc_padded_cpu_util(float test_seconds);
float calc_service_demand(double units_sent, float elapsed_time, float cpu_utilization,
                          int num_cpus);
float calibrate_local_cpu(float rate);
float calibrate_remote_cpu();
void loc_cpu_rate();
void rem_cpu_rate();

/* ---- throughput units ------------------------------------------------------------ */

double calc_thruput(double units_received);
char *format_units();
char *format_number(double number);
char format_cpu_method(int method);

/* ---- test timer ------------------------------------------------------------ */

// No socket registered with the alarm handler.
#define NO_KLUDGE_SOCKET (-1)

extern volatile int times_up;
extern volatile int test_len_ticks;
extern volatile int vx_kludge_socket;

void start_timer(int time);
void stop_timer();
void catcher(int sig);
void install_signal_catchers();
void reset_alarm();
// The module's own wall clock (an overload of the C library's: it takes a
// struct timezone, which it ignores).
void gettimeofday(struct timeval *tv, struct timezone *not_used);
int msec_sleep(int msecs);

#endif
