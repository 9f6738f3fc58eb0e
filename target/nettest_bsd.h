// nettest_bsd.h - the socket tests: the test options and data sockets, the
// steps that every test half shares, each test's records and halves, and the
// confidence intervals.
#ifndef RATEBENCH_NETTEST_BSD_H
#define RATEBENCH_NETTEST_BSD_H

#include <errno.h>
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
// The four sizes as they were asked (-s, -S; 0: the system's own), kept by a
// client half before its first data socket. Every run and every connection
// of a test asks these anew: the effective sizes of one socket set on the
// next would fix sizes nobody asked for (and on Linux turn the host's
// buffer autotuning off, which makes every later run a different test).
extern int lss_size_req;
extern int lsr_size_req;
extern int rss_size_req;
extern int rsr_size_req;
// At a client half's start: keeps the four sizes as asked.
void keep_asked_socket_sizes();
// Before each run of a client half: the sizes to ask are those kept.
void ask_socket_sizes();
// Before each connection of a connection test: the local sizes likewise
// (the remote ones are asked once a run, and the report shows the server's).
void ask_local_socket_sizes();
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
// A debugging line of a client half: the same, every debugging line is
// flushed at once.
#define CLIENT_DEBUG(...) SERVER_DEBUG(__VA_ARGS__)

/* client halves */

// Whether the confidence loop runs another repetition: while the interval is
// not met and the maximum allows, or while the minimum asks for more. The
// first repetition always runs, whatever the two bounds say.
bool another_repetition();
// A CPU figure that was not measured, in a report and in the UDP stream
// server's results: no utilisation or service demand is negative.
constexpr float CPU_NOT_MEASURED = -1.0f;
// After a run whose elapsed time and throughput are in *run: its CPU
// figures (CPU_NOT_MEASURED for a side not measured) and service demands
// per units (bytes, or transactions times 1024), the remote ones from the
// server's utilisation and processor count.
void client_cpu_figures(struct run_figures *run, double units, float remote_util,
                        int remote_cpus);
// The same, then the run joins the confidence figures.
void finish_client_run(struct run_figures *run, double units, float remote_util,
                       int remote_cpus);
// After the last run: the means into *run, the warning when the interval was
// not met, and the method letters; whether the report takes its CPU form.
bool conclude_client_runs(struct run_figures *run, int results_cpu_method);
// The report of verbosity 0: the throughput alone, or with CPU figures one
// service demand and its method letter, the local one when measured.
void print_terse_result(bool cpu_form, const struct run_figures *run);
// Which form of the report a test prints itself: none (verbosity 0, whose
// terse line terse prints, or any other but 1 and 2), or at verbosity 1 and
// 2 the one with throughput only or the one with CPU figures.
#define REPORT_DONE 0
#define REPORT_THROUGHPUT 1
#define REPORT_CPU 2
int client_report_form(bool cpu_form, const struct run_figures *run,
                       void (*terse)(bool cpu_form, const struct run_figures *run) =
                           print_terse_result);
// The last client result for the shell.
void export_client_results(const struct run_figures *run);
// The six figures of the report into last_report, with the method letters
// of this side and of the server's last results.
void record_report(const struct run_figures *run, int results_cpu_method);
// The test's title line, with what the options add to it; the no-delay
// piece only in the tests that have that option (the TCP tests).
void print_test_banner(const char *title, const char *remote_host, bool no_delay_piece = true);
// The start of a client half: the server's address in *server_addr (false when
// the host cannot be resolved, after saying so), then the banner.
bool begin_client_half(char *remote_host, const char *title, struct sockaddr_in *server_addr,
                       bool no_delay_piece = true);
// What a test's records carry of the fields that the shared steps fill and
// read: a request the send buffer size asked of the server, both records the
// TCP no-delay option, and the set-up answer the server's word on measuring
// its CPU, which the client takes. The TCP tests' records carry them all;
// a test whose records do not says so after their definitions.
template <typename Record>
inline constexpr bool asks_send_buf_size = true;
template <typename Record>
inline constexpr bool carries_no_delay = true;
template <typename Record>
inline constexpr bool gives_measure_cpu = true;
// Whether the client takes the server's copy avoidance from its set-up
// answer: only the TCP stream test does.
template <typename Record>
inline constexpr bool gives_copy_avoidance = false;

// The fields that every test's request carries, from the options.
template <typename Request>
void fill_common_request(Request *request) {
    request->recv_buf_size = rsr_size;
    if constexpr (asks_send_buf_size<Request>) request->send_buf_size = rss_size;
    request->recv_alignment = remote_recv_align;
    request->recv_offset = remote_recv_offset;
    if constexpr (carries_no_delay<Request>) request->no_delay = rem_nodelay;
    request->measure_cpu = remote_cpu_usage;
    request->cpu_rate = remote_cpu_rate;
    request->so_rcvavoid = rem_rcvavoid;
    request->so_sndavoid = rem_sndavoid;
}
// Sends the filled request as request_type and receives the answer.
void exchange_request(int request_type);
// Set when a server's answer held a figure that no server can have given:
// the run's report is printed as it stands, and the client entry then ends
// with status 1.
extern int remote_figures_impossible;
// Checks the server's answer to the test request last sent: its set-up
// answer (set_up) or its results. Each field that the client takes and that
// holds what no server can have given is said on standard error, one line
// each ("remote results: elapsed_time is -1.0"), and sets
// remote_figures_impossible; false when the set-up answer cannot be used (a
// data port outside 1 to 65535).
bool check_remote_answer(bool set_up);
// What every set-up answer gives the client: the server's effective sizes
// and options, its CPU measurement and rate, the data port in *server_addr.
template <typename Response>
void adopt_set_up_answer(const Response *response, struct sockaddr_in *server_addr) {
    rsr_size = response->recv_buf_size;
    rss_size = response->send_buf_size;
    if constexpr (carries_no_delay<Response>) rem_nodelay = response->no_delay;
    if constexpr (gives_measure_cpu<Response>) remote_cpu_usage = response->measure_cpu;
    remote_cpu_rate = response->cpu_rate;
    if constexpr (gives_copy_avoidance<Response>) {
        rem_rcvavoid = response->so_rcvavoid;
        rem_sndavoid = response->so_sndavoid;
    }
    server_addr->sin_port = htons(static_cast<uint16_t>(response->data_port_number));
}
// The rings of a request/response client half (test, its function's name),
// built on its first run into *send_ring and *recv_ring: requests of
// req_size bytes from send_width buffers, responses of rsp_size into
// recv_width; a width of 0 becomes 1.
void rr_client_rings(const char *test, struct ring_elt **send_ring, struct ring_elt **recv_ring);
// The fields of a request/response test's request, from the options.
template <typename Request>
void fill_rr_request(Request *request) {
    fill_common_request(request);
    request->send_alignment = remote_send_align;
    request->send_offset = remote_send_offset;
    request->request_size = req_size;
    request->response_size = rsp_size;
    request->test_length = test_time != 0 ? test_time : -test_trans;
}
// One more transaction of a request/response client run: counted, one
// fewer to make, and at the highest debugging level every hundredth said.
void count_rr_transaction(uint32_t *nummessages, int *trans_remaining);
// The transaction rate of a request/response run: its count over its time,
// in single precision.
inline double transaction_rate(uint32_t nummessages, float elapsed_time) {
    return static_cast<double>(static_cast<float>(nummessages) / elapsed_time);
}
// How a request/response client run ends: the timer armed for test_time
// seconds, or without a time a count of test_bytes transactions (times_up
// set). Gives the transactions to make, 0 in a timed run.
int set_rr_test_end();
// Ends the task (test, its function's name), with a message on the error
// stream naming the ring's bytes and the bound, when the client's own
// options ask for a ring that takes more than MAX_RING_BYTES, the bound a
// server keeps; or, naming its bytes, for one that cannot be built.
void check_client_ring(const char *test, int width, int size, int alignment, int offset);
// The client's own ring, as its options ask: checked as check_client_ring
// does, and refused likewise when its allocation fails.
struct ring_elt *client_ring(const char *test, int width, int size, int alignment, int offset);
// "ratebench: remote error %d" and the system's text for the server's error
// code, when a response carries one.
void print_remote_error();
// Bounds every later receive and send on a data socket.
void bound_data_waits(int sock);

/* server halves */

// The start of the server half of test (its function's name): the
// debugging lines, the second from debug level type_debug_level on, and the
// response type.
void begin_server_half(const char *test, int response_type, int type_debug_level = 1);
// A server half's end after a failed step: the client learns the error code
// in serv_errno; the request task ends.
[[noreturn]] void server_failure(int error);
// The server's own address (network byte order) for its control listener
// and every data socket; INADDR_ANY, every local address, unless the host
// sets another before the entry runs. The per-run reset leaves it alone.
extern in_addr_t server_bind_address;
// The data socket of a test, of type SOCK_STREAM (listening) or SOCK_DGRAM:
// the local sizes and options as the request asks (lss_size and lsr_size then
// hold what the system granted), bound to server_bind_address and a port
// that the system chooses, given in *port, and held by the request task. A
// failure goes to the client.
int open_data_listener(int type, int send_buf_size, int recv_buf_size, int no_delay,
                       int so_rcvavoid, int so_sndavoid, int *port);
// Accepts the test's data connection: only one that comes from the address
// of the control connection's peer; any other is closed and the wait goes
// on. It waits ACCEPT_LOOK_SEC at a time, and looks between two waits
// whether the client has gone. Gives -1 with errno set when the client has
// gone, none comes within the silence limit (ETIMEDOUT) or accept fails.
int accept_data_connection(int s_listen, struct sockaddr_in *peeraddr_in);
// The address of the client: that of the control connection's peer, or
// INADDR_ANY when that is not known (a control connection that is not IPv4).
in_addr_t client_address();
// Whether source is the client, whose address client_address() gave.
inline bool from_client(in_addr_t client, const struct sockaddr_in *source) {
    return client == htonl(INADDR_ANY) || source->sin_addr.s_addr == client;
}
// A UDP server half that hears nothing on its data socket for
// UDP_SILENCE_SEC seconds looks whether its client is still there; a
// counted request/response run, whose lost datagram nothing else would end,
// ends then, and so does the client's wait for a lost response.
#define UDP_SILENCE_SEC 5
// Makes every receive on sock give up after seconds without a datagram
// (EAGAIN).
void bound_receive_wait(int sock, int seconds);
// Whether the client has gone: its control connection has been closed or
// reset.
bool client_has_gone();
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
    if constexpr (carries_no_delay<Response>) response->no_delay = loc_nodelay;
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
    put_cpu_check(measure_cpu);
}
// The start of a request/response server half (test, its function's name):
// the debugging lines of begin_server_half and of the buffers asked.
template <typename Request>
void begin_rr_server_half(const char *test, int response_type, const Request *request) {
    begin_server_half(test, response_type);
    if (debug) {
        fprintf(where, "%s: the response type is set...\n", test);
        fflush(where);
        fprintf(where, "%s: requested recv alignment of %d offset %d\n", test,
                request->recv_alignment, request->recv_offset);
        fprintf(where, "%s: requested send alignment of %d offset %d\n", test,
                request->send_alignment, request->send_offset);
        fflush(where);
    }
}
// The two rings of a request/response server half, as the request asks,
// held by the request task: responses from send_width buffers, requests
// into recv_width (a width of 0 becomes 1). A record that would size or
// place memory badly is refused (EINVAL), and so is memory that is not there
// (ENOMEM).
template <typename Request>
void rr_server_rings(const Request *request, struct ring_elt **send_ring,
                     struct ring_elt **recv_ring) {
    if (send_width == 0) send_width = 1;
    if (recv_width == 0) recv_width = 1;
    if (!buffer_ring_is_sane(send_width, request->response_size, request->send_alignment,
                             request->send_offset) ||
        !buffer_ring_is_sane(recv_width, request->request_size, request->recv_alignment,
                             request->recv_offset))
        server_failure(EINVAL);
    *send_ring = allocate_buffer_ring(send_width, request->response_size, request->send_alignment,
                                      request->send_offset);
    if (*send_ring == nullptr) server_failure(ENOMEM);
    server_hold_ring(*send_ring);
    *recv_ring = allocate_buffer_ring(recv_width, request->request_size, request->recv_alignment,
                                      request->recv_offset);
    if (*recv_ring == nullptr) server_failure(ENOMEM);
    server_hold_ring(*recv_ring);
}
// How a request/response server run ends: a positive test_length arms the
// timer for it and the padding; otherwise its negation counts the
// transactions (times_up set). Gives the transactions to make, 0 in a timed
// run.
int set_rr_server_test_end(int test_length);
// The results of a request/response server run of trans_received
// transactions of transaction_size bytes; a run that its padded timer ended
// has its CPU figure brought back to the test's own seconds.
template <typename Results>
void fill_rr_results(Results *results, uint32_t trans_received, int transaction_size,
                     int measure_cpu, float elapsed_time, bool timed_out) {
    results->bytes_received = trans_received * static_cast<uint32_t>(transaction_size);
    results->trans_received = trans_received;
    fill_server_results(results, measure_cpu, elapsed_time,
                        !measure_cpu ? 0.0f
                        : timed_out  ? calc_padded_cpu_util(elapsed_time)
                                     : calc_cpu_util(elapsed_time));
}

/* ---- the tests' records ----------------------------------------------------- */
// A test's request, its set-up answer and its results lie over the test
// data of the control messages, which travel as 32-bit words, each in
// network byte order (a double is two words, as htond makes them). Each
// record is written once, as the list of its members in their order:
//     WORD(word, type, name, check)
// the number of the member's first word in the test data, its type and its
// name, and what the client's checks of an answer take it for
// (check_remote_answer): REMOTE_UNCHECKED for a member that the client takes
// as it comes, and for every member of a request. WIRE_RECORD(record, list)
// makes the plain struct of those members, and checks that each lies on its
// word, that nothing lies between or after them, and that the record fits
// in the test data.

// What a member of a set-up answer or of a results record may hold, as the
// client takes it.
enum remote_field_kind {
    REMOTE_UNCHECKED,  // whatever it holds: not checked
    REMOTE_SIZE,       // a socket buffer size (int): 0 or more
    REMOTE_PORT,       // the data port (int): 1 to 65535, or the answer cannot be used
    REMOTE_RATE,       // the CPU rate (float): finite, 0 or more
    REMOTE_COUNT,      // a count (32 bits): 0 to INT_MAX, as the reports print it
    // A byte count (a double, its halves in the records' order): 0 to 2^53,
    // beyond which a double no longer counts by ones.
    REMOTE_BYTES,
    REMOTE_TIME,  // the elapsed time (float): finite, 0 or more; above 0 if a count is
    REMOTE_UTIL,  // the CPU utilisation in % (float), read when measured: 0 to 100
    REMOTE_CPUS,  // its processors (int), read with it: 0 or more
};

#define RECORD_MEMBER(word, type, name, check) type name;
#define RECORD_MEMBER_BYTES(word, type, name, check) +sizeof(type)
#define RECORD_MEMBER_ON_WORD(word, type, name, check) \
    static_assert(offsetof(wire_record, name) == 4 * (word), #name " is not on word " #word);
#define WIRE_RECORD(record, WORDS)                                                          \
    struct record {                                                                         \
        WORDS(RECORD_MEMBER)                                                                \
    };                                                                                      \
    namespace record##_layout {                                                             \
    using wire_record = record;                                                             \
    WORDS(RECORD_MEMBER_ON_WORD)                                                            \
    static_assert(sizeof(record) == 0 WORDS(RECORD_MEMBER_BYTES), #record " has gaps");     \
    static_assert(sizeof(record) <= 4 * TEST_DATA_WORDS, #record " exceeds the test data"); \
    }

/* ---- TCP stream test ------------------------------------------------------- */

#define TCP_STREAM_REQUEST_WORDS(WORD)                \
    WORD(0,  int,   send_buf_size,  REMOTE_UNCHECKED) \
    WORD(1,  int,   recv_buf_size,  REMOTE_UNCHECKED) \
    WORD(2,  int,   receive_size,   REMOTE_UNCHECKED) \
    WORD(3,  int,   recv_alignment, REMOTE_UNCHECKED) \
    WORD(4,  int,   recv_offset,    REMOTE_UNCHECKED) \
    WORD(5,  int,   no_delay,       REMOTE_UNCHECKED) \
    WORD(6,  int,   measure_cpu,    REMOTE_UNCHECKED) \
    WORD(7,  float, cpu_rate,       REMOTE_UNCHECKED) \
    WORD(8,  int,   test_length,    REMOTE_UNCHECKED) \
    WORD(9,  int,   so_rcvavoid,    REMOTE_UNCHECKED) \
    WORD(10, int,   so_sndavoid,    REMOTE_UNCHECKED) \
    WORD(11, int,   dirty_count,    REMOTE_UNCHECKED) \
    WORD(12, int,   clean_count,    REMOTE_UNCHECKED)
WIRE_RECORD(tcp_stream_request_struct, TCP_STREAM_REQUEST_WORDS)

#define TCP_STREAM_RESPONSE_WORDS(WORD)                \
    WORD(0, int,   recv_buf_size,    REMOTE_SIZE)      \
    WORD(1, int,   receive_size,     REMOTE_UNCHECKED) \
    WORD(2, int,   no_delay,         REMOTE_UNCHECKED) \
    WORD(3, int,   measure_cpu,      REMOTE_UNCHECKED) \
    WORD(4, int,   test_length,      REMOTE_UNCHECKED) \
    WORD(5, int,   send_buf_size,    REMOTE_SIZE)      \
    WORD(6, int,   data_port_number, REMOTE_PORT)      \
    WORD(7, float, cpu_rate,         REMOTE_RATE)      \
    WORD(8, int,   so_rcvavoid,      REMOTE_UNCHECKED) \
    WORD(9, int,   so_sndavoid,      REMOTE_UNCHECKED)
WIRE_RECORD(tcp_stream_response_struct, TCP_STREAM_RESPONSE_WORDS)

#define TCP_STREAM_RESULTS_WORDS(WORD)                  \
    WORD(0, double,   bytes_received, REMOTE_BYTES)     \
    WORD(2, uint32_t, recv_calls,     REMOTE_COUNT)     \
    WORD(3, float,    elapsed_time,   REMOTE_TIME)      \
    WORD(4, float,    cpu_util,       REMOTE_UTIL)      \
    WORD(5, float,    serv_dem,       REMOTE_UNCHECKED) \
    WORD(6, int,      cpu_method,     REMOTE_UNCHECKED) \
    WORD(7, int,      num_cpus,       REMOTE_CPUS)
WIRE_RECORD(tcp_stream_results_struct, TCP_STREAM_RESULTS_WORDS)

template <>
inline constexpr bool gives_copy_avoidance<tcp_stream_response_struct> = true;

// How a stream client hands one buffer of size bytes to its data socket:
// the bytes taken, or -1 with errno set.
typedef int (*stream_send_fn)(int socket, char *buffer, int size);
// The client half of the TCP stream test, each send made by send_one.
int run_tcp_stream_client(char *remote_host, stream_send_fn send_one);
// The receive loop of a TCP stream server: takes what comes on data_socket into
// *recv_ring (receive_size at a time, the ring advanced per receive) until the
// end of the stream, counting the bytes and the receive calls; a failed
// receive goes to the client. Gives the result of the last receive.
typedef int (*tcp_stream_receive_fn)(int data_socket, struct ring_elt **recv_ring, int receive_size,
                                     double *bytes_received, uint32_t *receive_calls);
// The server half of the TCP stream test, receiving with receive_all.
void serve_tcp_stream(tcp_stream_receive_fn receive_all);

int send_tcp_stream(char *remote_host);
void recv_tcp_stream();

/* ---- TCP request/response test ------------------------------------------- */

// The records of every request/response test: this one, UDP_RR and the
// connection tests.
#define RR_REQUEST_WORDS(WORD)                        \
    WORD(0,  int,   recv_buf_size,  REMOTE_UNCHECKED) \
    WORD(1,  int,   send_buf_size,  REMOTE_UNCHECKED) \
    WORD(2,  int,   recv_alignment, REMOTE_UNCHECKED) \
    WORD(3,  int,   recv_offset,    REMOTE_UNCHECKED) \
    WORD(4,  int,   send_alignment, REMOTE_UNCHECKED) \
    WORD(5,  int,   send_offset,    REMOTE_UNCHECKED) \
    WORD(6,  int,   request_size,   REMOTE_UNCHECKED) \
    WORD(7,  int,   response_size,  REMOTE_UNCHECKED) \
    WORD(8,  int,   no_delay,       REMOTE_UNCHECKED) \
    WORD(9,  int,   measure_cpu,    REMOTE_UNCHECKED) \
    WORD(10, float, cpu_rate,       REMOTE_UNCHECKED) \
    WORD(11, int,   test_length,    REMOTE_UNCHECKED) \
    WORD(12, int,   so_rcvavoid,    REMOTE_UNCHECKED) \
    WORD(13, int,   so_sndavoid,    REMOTE_UNCHECKED)
WIRE_RECORD(tcp_rr_request_struct, RR_REQUEST_WORDS)

#define RR_RESPONSE_WORDS(WORD)                        \
    WORD(0, int,   recv_buf_size,    REMOTE_SIZE)      \
    WORD(1, int,   no_delay,         REMOTE_UNCHECKED) \
    WORD(2, int,   measure_cpu,      REMOTE_UNCHECKED) \
    WORD(3, int,   test_length,      REMOTE_UNCHECKED) \
    WORD(4, int,   send_buf_size,    REMOTE_SIZE)      \
    WORD(5, int,   data_port_number, REMOTE_PORT)      \
    WORD(6, float, cpu_rate,         REMOTE_RATE)      \
    WORD(7, int,   so_rcvavoid,      REMOTE_UNCHECKED) \
    WORD(8, int,   so_sndavoid,      REMOTE_UNCHECKED)
WIRE_RECORD(tcp_rr_response_struct, RR_RESPONSE_WORDS)

#define RR_RESULTS_WORDS(WORD)                          \
    WORD(0, uint32_t, bytes_received, REMOTE_UNCHECKED) \
    WORD(1, uint32_t, recv_calls,     REMOTE_UNCHECKED) \
    WORD(2, uint32_t, trans_received, REMOTE_COUNT)     \
    WORD(3, float,    elapsed_time,   REMOTE_TIME)      \
    WORD(4, float,    cpu_util,       REMOTE_UTIL)      \
    WORD(5, float,    serv_dem,       REMOTE_UNCHECKED) \
    WORD(6, int,      cpu_method,     REMOTE_UNCHECKED) \
    WORD(7, int,      num_cpus,       REMOTE_CPUS)
WIRE_RECORD(tcp_rr_results_struct, RR_RESULTS_WORDS)

// The server's data socket of the request/response test being served.
extern int s_data;

int send_tcp_rr(char *remote_host);
void recv_tcp_rr();

/* ---- UDP stream test ------------------------------------------------------- */

#define UDP_STREAM_REQUEST_WORDS(WORD)               \
    WORD(0, int,   recv_buf_size,  REMOTE_UNCHECKED) \
    WORD(1, int,   message_size,   REMOTE_UNCHECKED) \
    WORD(2, int,   recv_alignment, REMOTE_UNCHECKED) \
    WORD(3, int,   recv_offset,    REMOTE_UNCHECKED) \
    WORD(4, int,   checksum_off,   REMOTE_UNCHECKED) \
    WORD(5, int,   measure_cpu,    REMOTE_UNCHECKED) \
    WORD(6, float, cpu_rate,       REMOTE_UNCHECKED) \
    WORD(7, int,   test_length,    REMOTE_UNCHECKED) \
    WORD(8, int,   so_rcvavoid,    REMOTE_UNCHECKED) \
    WORD(9, int,   so_sndavoid,    REMOTE_UNCHECKED)
WIRE_RECORD(udp_stream_request_struct, UDP_STREAM_REQUEST_WORDS)

#define UDP_STREAM_RESPONSE_WORDS(WORD)                \
    WORD(0, int,   recv_buf_size,    REMOTE_SIZE)      \
    WORD(1, int,   send_buf_size,    REMOTE_SIZE)      \
    WORD(2, int,   measure_cpu,      REMOTE_UNCHECKED) \
    WORD(3, int,   test_length,      REMOTE_UNCHECKED) \
    WORD(4, int,   data_port_number, REMOTE_PORT)      \
    WORD(5, float, cpu_rate,         REMOTE_RATE)      \
    WORD(6, int,   so_rcvavoid,      REMOTE_UNCHECKED) \
    WORD(7, int,   so_sndavoid,      REMOTE_UNCHECKED)
WIRE_RECORD(udp_stream_response_struct, UDP_STREAM_RESPONSE_WORDS)

#define UDP_STREAM_RESULTS_WORDS(WORD)                  \
    WORD(0, uint32_t, messages_recvd, REMOTE_COUNT)     \
    WORD(1, uint32_t, bytes_received, REMOTE_UNCHECKED) \
    WORD(2, float,    elapsed_time,   REMOTE_TIME)      \
    WORD(3, float,    cpu_util,       REMOTE_UTIL)      \
    WORD(4, int,      cpu_method,     REMOTE_UNCHECKED) \
    WORD(5, int,      num_cpus,       REMOTE_CPUS)
WIRE_RECORD(udp_stream_results_struct, UDP_STREAM_RESULTS_WORDS)

// The request asks no send buffer size of the server, the records carry no
// no-delay option, and the client keeps its own choice of measuring the
// server's CPU.
template <>
inline constexpr bool asks_send_buf_size<udp_stream_request_struct> = false;
template <>
inline constexpr bool carries_no_delay<udp_stream_request_struct> = false;
template <>
inline constexpr bool carries_no_delay<udp_stream_response_struct> = false;
template <>
inline constexpr bool gives_measure_cpu<udp_stream_response_struct> = false;

// The most a UDP datagram over IPv4 carries: 65535 bytes less the IP and
// UDP headers. Without -m a datagram is the send buffer's size, at most this.
#define UDP_MAX_DATAGRAM 65507
// The client half of the UDP stream test, each datagram sent by send_one;
// a result of send_size is a datagram sent.
int run_udp_stream_client(char *remote_host, stream_send_fn send_one);
// What a UDP stream server's receive phase gives its results: the datagrams
// of the agreed size, the bytes to add for the last receive, the elapsed
// time and the CPU utilisation to report (0.0 when not measured).
struct udp_stream_receipt {
    uint32_t messages_recvd;
    uint32_t extra_bytes;
    float elapsed_time;
    float cpu_util;
};
// The receive phase of a UDP stream server, after the set-up answer: the
// CPU measurement and the datagrams on data_socket into *recv_ring until the
// test's end; a failure goes to the client.
typedef void (*udp_stream_receive_fn)(int data_socket, struct ring_elt **recv_ring,
                                      int message_size, int measure_cpu,
                                      struct udp_stream_receipt *receipt);
// The server half of the UDP stream test, receiving with receive_phase.
void serve_udp_stream(udp_stream_receive_fn receive_phase);

int send_udp_stream(char *remote_host);
void recv_udp_stream();

/* ---- UDP request/response test --------------------------------------------- */

// The records are the TCP request/response test's, word for word; the
// no-delay words are neither filled nor read.
WIRE_RECORD(udp_rr_request_struct, RR_REQUEST_WORDS)
WIRE_RECORD(udp_rr_response_struct, RR_RESPONSE_WORDS)
WIRE_RECORD(udp_rr_results_struct, RR_RESULTS_WORDS)

template <>
inline constexpr bool carries_no_delay<udp_rr_request_struct> = false;
template <>
inline constexpr bool carries_no_delay<udp_rr_response_struct> = false;

int send_udp_rr(char *remote_host);
void recv_udp_rr();

/* ---- TCP connection tests ---------------------------------------------------- */

// The records of the connect/request/response and connect/close tests are
// the TCP request/response test's, word for word.
WIRE_RECORD(tcp_conn_rr_request_struct, RR_REQUEST_WORDS)
WIRE_RECORD(tcp_conn_rr_response_struct, RR_RESPONSE_WORDS)
WIRE_RECORD(tcp_conn_rr_results_struct, RR_RESULTS_WORDS)
WIRE_RECORD(tcp_cc_request_struct, RR_REQUEST_WORDS)
WIRE_RECORD(tcp_cc_response_struct, RR_RESPONSE_WORDS)
WIRE_RECORD(tcp_cc_results_struct, RR_RESULTS_WORDS)

// The connect/request/response server's one buffer for the request and the
// response, each placed in it as the request's alignments and offsets say.
#define CRR_MESSAGE_SIZE 86016
// A count run in which every local port tried has been refused (by bind or
// connect) for this long ends, saying so; a timed run keeps trying until its
// time is up.
#define LOCAL_PORT_GIVE_UP_SEC 5
// A server waits this long at a time for a data connection before it looks
// whether its client is still there.
#define ACCEPT_LOOK_SEC 5

int send_tcp_conn_rr(char *remote_host);
void recv_tcp_conn_rr();
int send_tcp_cc(char *remote_host);
void recv_tcp_cc();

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
