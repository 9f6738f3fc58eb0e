// netlib.cpp - the measurement library under both entries: the start of an
// entry's run, the control messages and connection, what the server's
// request task holds, identification, buffer rings, CPU figures and service
// demand, throughput units and number formatting, the test timer.
#include "netlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "getopt.h"
#include "netlib_vxworks.h"

/* ---- module data ------------------------------------------------------------ */

RUN_ZERO ratebench_request_struct ratebench_request;
RUN_ZERO ratebench_response_struct ratebench_response;
RUN_ZERO int32_t *request_array;
RUN_ZERO int32_t *response_array;

RUN_ZERO int netlib_control;
RUN_ZERO int server_sock;
RUN_ZERO struct sockaddr_in server;
RUN_ZERO int tcp_proto_num;

RUN_ZERO FILE *where;
RUN_ZERO int debug;
RUN_INIT char libfmt = 'm';
RUN_INIT int shell_num_cpus = 1;
RUN_ZERO char fill_file[FILL_FILE_SIZE];

RUN_ZERO float lib_local_per_cpu_util[MAXCPUS];

RUN_ZERO volatile int times_up;
RUN_ZERO volatile int test_len_ticks;
RUN_ZERO volatile int vx_kludge_socket;
RUN_ZERO float vx_cpu_rate;
RUN_ZERO float lib_elapsed;
RUN_ZERO struct timeval time1;
RUN_ZERO struct timeval time2;
RUN_ZERO struct timezone tz;
RUN_ZERO float lib_local_cpu_util;
RUN_ZERO struct cpu_profile_check lib_cpu_check;
// The test task's run time at an unmeasured run's start (own_run_known 0:
// no account).
RUN_ZERO static uint64_t own_run_start_ns;
RUN_ZERO static int own_run_known;
RUN_ZERO int lib_calibrated_anew;
RUN_ZERO int lib_num_loc_cpus;
RUN_ZERO float lib_local_maxrate;
RUN_ZERO int cpu_method;
RUN_ZERO double Global_Ratebench_thruput;
RUN_ZERO float Global_Ratebench_cpu_util;
RUN_ZERO struct report_figures last_report;

RUN_ZERO static char units_label[64];
RUN_ZERO static char number_text[64];

// An interval timer of the module's; nothing creates one.
RUN_ZERO static timer_t alarm_timer;
RUN_ZERO static int alarm_timer_created;

/* ---- the start of an entry's run --------------------------------------------- */

RUN_ZERO int use_zbuf_sock_lib;
RUN_ZERO int use_fastudp_sock_lib;
RUN_ZERO int fast_udp_port;

int begin_entry_run(const char *program_name, char *line, char **argv, int use_zbuf,
                    int use_fastudp) {
    int argc = 1;
    argv[0] = const_cast<char *>(program_name);
    ParseArgs(line, &argc, argv);
    if (argc > ENTRY_ARGV_SIZE) {
        fprintf(stderr, "%s: too many arguments: %d words, at most %d\n", program_name, argc - 1,
                ENTRY_ARGV_SIZE - 1);
        taskExit(1);
    }
    init_getopt();
    RatebenchReset();
    reset_alarm();
    use_zbuf_sock_lib = use_zbuf;
    if (use_fastudp != 0) {
        use_fastudp_sock_lib = 1;
        fast_udp_port = use_fastudp;
    }
    netlib_init();
    return argc;
}

/* ---- control messages -------------------------------------------------------- */

void netlib_init() {
    where = stdout;
    request_array = reinterpret_cast<int32_t *>(&ratebench_request);
    response_array = reinterpret_cast<int32_t *>(&ratebench_response);
    for (float &util : lib_local_per_cpu_util) util = 0.0f;
}

int hostname_to_saddr(char *remote_host, struct sockaddr_in *saddr) {
    struct in_addr addr;
    if (inet_aton(remote_host, &addr) == 0) {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        struct addrinfo *found = nullptr;
        if (getaddrinfo(remote_host, nullptr, &hints, &found) != 0 || found == nullptr) {
            fprintf(where, "establish_control: could not resolve the destination  %s\n",
                    remote_host);
            fflush(where);
            return 0;
        }
        addr = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    saddr->sin_family = AF_INET;
    saddr->sin_addr = addr;
    return 1;
}

void establish_control(char *hostname, short port) {
    // A port travels as a 16-bit value; it is shown as the port number it is.
    const int port_number = static_cast<unsigned short>(port);
    if (debug > 1)
        fprintf(where, "establish_control: entered with %s and %d\n", hostname, port_number);
    memset(&server, 0, sizeof server);
    server.sin_port = htons(static_cast<unsigned short>(port));
    if (!hostname_to_saddr(hostname, &server)) taskExit(1);
    if (debug > 1) {
        fprintf(where, "resolved the destination... \n");
        fflush(where);
        fprintf(where, "creating a socket\n");
        fflush(stdout);
    }
    netlib_control = socket(server.sin_family, SOCK_STREAM, tcp_proto_num);
    if (netlib_control < 0) {
        perror("establish_control: control socket");
        printf("SYSPOOL\n");
        netStackSysPoolShow();
        printf("DATAPOOL\n");
        netStackDataPoolShow();
        taskExit(1);
    }
    if (debug > 1) {
        fprintf(where, "about to connect\n");
        fflush(stdout);
    }
    if (connect(netlib_control, reinterpret_cast<struct sockaddr *>(&server), sizeof server) < 0) {
        perror("establish_control: control socket connect failed");
        fprintf(stderr, "Are you sure there is a ratebenchd running on %s at port %d?\n", hostname,
                port_number);
        fflush(stderr);
        taskExit(1);
    }
    if (debug) fprintf(where, "establish_control: connect completes\n");

    ratebench_request.content.request_type = debug ? REQ_DEBUG_ON : REQ_DEBUG_OFF;
    send_request();
    recv_response();
    if (ratebench_response.content.response_type == RSP_DEBUG_OK) {
        if (debug) fprintf(where, "establish_control: check for connectivity ok\n");
        return;
    }
    fprintf(stderr, "establish_control: Unknown response to debug check\n");
    taskExit(1);
}

static void words_to_network(int32_t *words) {
    for (int i = 0; i < CONTROL_MESSAGE_WORDS; i++)
        words[i] = static_cast<int32_t>(htonl(static_cast<uint32_t>(words[i])));
}

static void words_to_host(int32_t *words) {
    for (int i = 0; i < CONTROL_MESSAGE_WORDS; i++)
        words[i] = static_cast<int32_t>(ntohl(static_cast<uint32_t>(words[i])));
}

void send_request() {
    if (debug > 1) {
        fprintf(where, "entered send_request...contents before htonl:\n");
        dump_request();
    }
    words_to_network(request_array);
    if (debug > 1) {
        fprintf(where, "send_request...contents after htonl:\n");
        dump_request();
        fprintf(where, "\nsend_request: about to send %ld bytes from %p\n",
                static_cast<long>(CONTROL_MESSAGE_BYTES), static_cast<void *>(&ratebench_request));
        fflush(where);
    }
    if (send(netlib_control, &ratebench_request, CONTROL_MESSAGE_BYTES, 0) !=
        CONTROL_MESSAGE_BYTES) {
        perror("send_request: send call failure");
        taskExit(1);
    }
}

void send_response() {
    if (debug > 1) {
        fprintf(where, "send_response: contents of %u ints before htonl\n",
                static_cast<unsigned>(CONTROL_MESSAGE_WORDS));
        dump_response();
    }
    words_to_network(response_array);
    if (debug > 1) {
        fprintf(where, "send_response: contents after htonl\n");
        dump_response();
        fprintf(where, "about to send %u bytes from %p\n",
                static_cast<unsigned>(CONTROL_MESSAGE_BYTES),
                static_cast<void *>(&ratebench_response));
        fflush(where);
    }
    if (send(server_sock, &ratebench_response, CONTROL_MESSAGE_BYTES, 0) !=
        CONTROL_MESSAGE_BYTES) {
        perror("send_response: send call failure");
        taskExit(1);
    }
}

int silence_error(int error) { return error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error; }

// The rest of a message that has begun comes within this many seconds, or
// the message stays short: a peer that stalls in the middle of one would
// hold the server, which serves one control connection at a time.
#define CONTROL_MESSAGE_REST_SEC 30

// Receives until the whole message is in, a call returns 0 or less, or the
// rest of a begun message is late; gives the bytes gathered and the last
// call's result.
static int recv_message(int sock, void *buffer, ssize_t *last) {
    char *bytes = static_cast<char *>(buffer);
    int gathered = 0;
    *last = 1;
    while (gathered < CONTROL_MESSAGE_BYTES) {
        if (gathered > 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(sock, &readable);
            struct timeval rest = {CONTROL_MESSAGE_REST_SEC, 0};
            if (select(sock + 1, &readable, nullptr, nullptr, &rest) != 1) break;
        }
        *last = recv(sock, bytes + gathered, CONTROL_MESSAGE_BYTES - gathered, 0);
        if (*last <= 0) break;
        gathered += static_cast<int>(*last);
    }
    return gathered;
}

int recv_request() {
    ssize_t last;
    int gathered = recv_message(server_sock, &ratebench_request, &last);
    words_to_host(request_array);
    if (debug) {
        fprintf(where, "recv_request: received %d bytes of request.\n", gathered);
        fflush(where);
    }
    if (last < 0) {
        fprintf(where, "recv_request: error on recv, errno %d\n", silence_error(errno));
        fflush(where);
        taskExit(1);
    }
    if (last == 0) {
        if (debug) {
            fprintf(where, "recv_request: remote reqeusted shutdown of control\n");
            fflush(where);
        }
        close(server_sock);
        server_sock = -1;
        return 0;
    }
    if (gathered < CONTROL_MESSAGE_BYTES) {
        if (debug > 1) dump_request();
        fprintf(where, "recv_request: partial request received of %d bytes\n", gathered);
        fflush(where);
        taskExit(1);
    }
    if (debug > 1) dump_request();
    return 1;
}

void recv_response() {
    memset(&ratebench_response, 0, sizeof ratebench_response);
    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(netlib_control, &readfds);
    struct timeval timeout = {60, 0};
    int ready = select(netlib_control + 1, &readfds, nullptr, nullptr, &timeout);
    if (ready != 1) {
        fprintf(where, "ratebench: receive_response: no response received. errno %d counter %d\n",
                errno, ready);
        fflush(where);
        taskExit(1);
    }
    ssize_t last;
    int gathered = recv_message(netlib_control, &ratebench_response, &last);
    if (debug) {
        fprintf(where, "recv_response: received a %d byte response\n", gathered);
        fflush(where);
    }
    words_to_host(response_array);
    if (last < 0) {
        perror("recv_response");
        taskExit(1);
    }
    if (gathered < CONTROL_MESSAGE_BYTES) {
        fprintf(stderr, "recv_response: partial response received: %d bytes\n", gathered);
        fflush(stderr);
        if (debug > 1) dump_response();
        taskExit(1);
    }
    if (debug > 1) dump_response();
}

void shutdown_control() {
    if (debug) {
        fprintf(where, "shutdown_control: shutdown of control connection requested.\n");
        fflush(where);
    }
    if (shutdown(netlib_control, SHUT_WR) < 0) {
        fprintf(where, "shutdown_control: error in shutdown. errno %d\n", errno);
        fflush(where);
        taskExit(1);
    }
    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(netlib_control, &readfds);
    struct timeval timeout = {60, 0};
    if (select(netlib_control + 1, &readfds, nullptr, nullptr, &timeout) != 1) {
        fprintf(where, "shutdown_control: no response received. errno %d\n", errno);
        fflush(where);
        taskExit(1);
    }
    recv(netlib_control, &ratebench_response, CONTROL_MESSAGE_BYTES, 0);
    close_control();
}

void close_control() {
    close(netlib_control);
    netlib_control = -1;
}

// Four words a line, in hexadecimal and as text, in the buffer's byte order
// of the moment.
static void dump_words(const int32_t *words, const char *line_format) {
    for (int i = 0; i < CONTROL_MESSAGE_WORDS; i += 4) {
        const char *text = reinterpret_cast<const char *>(&words[i]);
        fprintf(where, line_format, i, static_cast<unsigned>(words[i]),
                static_cast<unsigned>(words[i + 1]), static_cast<unsigned>(words[i + 2]),
                static_cast<unsigned>(words[i + 3]), text, text + 4, text + 8, text + 12);
    }
    fflush(where);
}

void dump_request() {
    fprintf(where, "request contents:\n");
    dump_words(reinterpret_cast<const int32_t *>(&ratebench_request),
               "%d:\t%8x %8x %8x %8x \t|%4.4s| |%4.4s| |%4.4s| |%4.4s|\n");
}

void dump_response() {
    fprintf(where, "response contents\n");
    dump_words(reinterpret_cast<const int32_t *>(&ratebench_response),
               "%d:\t%8x %8x %8x %8x \t>%4.4s< >%4.4s< >%4.4s< >%4.4s<\n");
}

/* ---- what the server's request task holds ------------------------------------ */

#define MAX_HELD 8

RUN_ZERO static int held_sockets[MAX_HELD];
RUN_ZERO static int held_socket_count;
RUN_ZERO static struct ring_elt *held_rings[MAX_HELD];
RUN_ZERO static int held_ring_count;

void server_hold_socket(int fd) {
    if (held_socket_count < MAX_HELD) held_sockets[held_socket_count++] = fd;
}

void server_release_socket(int fd) {
    for (int i = 0; i < held_socket_count; i++) {
        if (held_sockets[i] == fd) {
            held_sockets[i] = held_sockets[--held_socket_count];
            break;
        }
    }
    close(fd);
}

void server_hold_ring(struct ring_elt *ring) {
    if (held_ring_count < MAX_HELD) held_rings[held_ring_count++] = ring;
}

void server_release_ring(struct ring_elt *ring) {
    // The test half has moved on through its ring: find the ring that holds
    // the element it gives.
    for (int i = 0; i < held_ring_count; i++) {
        struct ring_elt *elt = ring;
        do {
            if (elt == held_rings[i]) {
                held_rings[i] = held_rings[--held_ring_count];
                dealloc_buffer_ring(ring);
                return;
            }
            elt = elt->next;
        } while (elt != ring);
    }
    dealloc_buffer_ring(ring);
}

void server_release_held() {
    while (held_socket_count > 0) close(held_sockets[--held_socket_count]);
    while (held_ring_count > 0) dealloc_buffer_ring(held_rings[--held_ring_count]);
}

/* ---- identification and small utilities ------------------------------------ */

static double swap_double_halves(double value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    bits = (bits << 32) | (bits >> 32);
    memcpy(&value, &bits, sizeof bits);
#endif
    return value;
}

double ntohd(double net_double) { return swap_double_halves(net_double); }

double htond(double host_double) { return swap_double_halves(host_double); }

// The identification string fills the caller's 80 characters at most.
#define ID_STRING_SIZE 80

void get_id(char *id_string) {
    snprintf(id_string, ID_STRING_SIZE, "%-15s%-15s%-15s%-15s", "VxWorks", "unknown nodename",
             vxWorksVersion, "unknown CPU type");
}

// The shell's commands may come before any run has chosen where reports go:
// then they go to standard output, as a client's do.
static void choose_where_before_any_run() {
    if (where == nullptr) where = stdout;
}

void identify_local() {
    choose_where_before_any_run();
    char id_string[ID_STRING_SIZE];
    get_id(id_string);
    fprintf(where,
            "Local Information \nSysname       Nodename       Release        Version        "
            "Machine\n");
    fprintf(where, "%s\n", id_string);
}

void identify_remote() {
    choose_where_before_any_run();
    // Open only from a client's connect to its close; before any run the
    // messages are not even set up.
    if (request_array == nullptr || netlib_control <= 0) {
        fprintf(stderr, "identify_remote: no control connection is open\n");
        taskExit(1);
    }
    ratebench_request.content.request_type = REQ_IDENTIFY;
    send_request();
    recv_response();
    if (ratebench_response.content.serv_errno != 0) {
        errno = ratebench_response.content.serv_errno;
        perror("identify_remote: on remote");
        taskExit(1);
    }
    fprintf(where,
            "Remote Information \nSysname       Nodename       Release        Version        "
            "Machine\n");
    fprintf(where, "%s", "");
}

void libmain() {
    choose_where_before_any_run();
    fprintf(where, "hello world\n");
    fprintf(where, "debug: %d\n", debug);
}

/* ---- buffer rings ---------------------------------------------------------------- */

int buffer_ring_is_well_formed(int width, int buffer_size, int alignment, int offset) {
    return width >= 1 && alignment >= 1 && (alignment & (alignment - 1)) == 0 &&
           buffer_size >= 0 && offset >= 0;
}

long long buffer_ring_element_bytes(int buffer_size, int alignment, int offset) {
    return static_cast<long long>(sizeof(struct ring_elt)) + buffer_size + alignment + offset;
}

int buffer_ring_is_sane(int width, int buffer_size, int alignment, int offset) {
    if (!buffer_ring_is_well_formed(width, buffer_size, alignment, offset)) return 0;
    // Divided, not multiplied: the widest ring of the largest elements
    // would pass 64 bits.
    return buffer_ring_element_bytes(buffer_size, alignment, offset) <= MAX_RING_BYTES / width;
}

// Fills size bytes of buffer from the fill file, repeating the file from its
// start when it is shorter; false when it gives nothing at all.
static bool fill_from_file(FILE *fill, char *buffer, int size) {
    int bytes_left = size;
    bool rewound = false;
    while (bytes_left > 0) {
        size_t got = fread(buffer + (size - bytes_left), 1, static_cast<size_t>(bytes_left), fill);
        if (got == 0) {
            // An empty file, or one that cannot be read, would never fill it.
            if (!feof(fill) || rewound) return false;
            rewind(fill);
            rewound = true;
            continue;
        }
        rewound = false;
        bytes_left -= static_cast<int>(got);
    }
    return true;
}

// The counting pattern: 16-bit values 1, 2, 3 ... in the host's byte order.
static void fill_counting(char *buffer, int size) {
    int16_t value = 1;
    for (int i = 0; i + 1 < size; i += 2) {
        memcpy(buffer + i, &value, sizeof value);
        value = static_cast<int16_t>(static_cast<uint16_t>(value) + 1);
    }
}

struct ring_elt *allocate_buffer_ring(int width, int buffer_size, int alignment, int offset) {
    if (!buffer_ring_is_well_formed(width, buffer_size, alignment, offset)) return nullptr;
    // On the 32-bit board a block of three large parts may not be addressable.
    long long block_bytes = static_cast<long long>(buffer_size) + alignment + offset;
    if (static_cast<unsigned long long>(block_bytes) > SIZE_MAX) return nullptr;
    size_t block_size = static_cast<size_t>(block_bytes);
    FILE *fill = nullptr;
    if (fill_file[0] != '\0') {
        fill = fopen(fill_file, "r");
        if (fill == nullptr) {
            perror("Could not open requested fill file");
            taskExit(1);
        }
    }
    struct ring_elt *first = nullptr, *previous = nullptr;
    for (int i = 1; i <= width; i++) {
        struct ring_elt *elt = static_cast<struct ring_elt *>(malloc(sizeof *elt));
        char *block = static_cast<char *>(calloc(1, block_size));
        if (elt == nullptr || block == nullptr) {
            free(elt);
            free(block);
            if (first != nullptr) {
                first->next = previous;
                dealloc_buffer_ring(first);
            }
            if (fill != nullptr) fclose(fill);
            return nullptr;
        }
        elt->buffer_base = block;
        elt->next = previous;
        if (first == nullptr) first = elt;
        previous = elt;
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + alignment - 1) &
                            ~static_cast<uintptr_t>(alignment - 1);
        elt->buffer_ptr = reinterpret_cast<char *>(aligned) + offset;
        if (fill != nullptr) {
            if (!fill_from_file(fill, elt->buffer_ptr, buffer_size)) {
                fprintf(stderr, "Could not read requested fill file %s\n", fill_file);
                fclose(fill);
                first->next = previous;
                dealloc_buffer_ring(first);
                taskExit(1);
            }
        } else {
            fill_counting(elt->buffer_ptr, buffer_size);
        }
    }
    first->next = previous;
    if (fill != nullptr) fclose(fill);
    return first;
}

void dealloc_buffer_ring(struct ring_elt *ring) {
    if (ring == nullptr) return;
    struct ring_elt *elt = ring->next;
    for (;;) {
        struct ring_elt *next = elt->next;
        bool last = elt == ring;
        free(elt->buffer_base);
        free(elt);
        if (last) break;
        elt = next;
    }
}

/* ---- CPU utilisation and service demand -------------------------------------------- */

int get_num_cpus() {
    if (shell_num_cpus > MAXCPUS) {
        fprintf(where, "Sorry, this system has more CPUs (%d) than I can handle (%d).\n",
                shell_num_cpus, MAXCPUS);
        fprintf(where, "Please alter MAXCPUS in netlib.h and recompile.\n");
        fflush(where);
        taskExit(1);
    }
    return shell_num_cpus;
}

// The calling task's own run time, where the kernel keeps an account of it.
static int own_run_ns(uint64_t *ns) { return taskRunTimeGet(taskIdSelf(), ns) == OK; }

void cpu_start(int measure_cpu) {
    gettimeofday(&time1, &tz);
    // Without a CPU figure to give, the idle task is left waiting: nothing
    // spins beside the test.
    if (measure_cpu)
        CpuProfileStart();
    else
        own_run_known = own_run_ns(&own_run_start_ns);
}

void cpu_mark_after(int seconds) {
    // A test of no time has no span of its own to mark.
    if (seconds <= 0) return;
    int rate = sysClkRateGet();
    CpuProfileMarkAfter(seconds > INT_MAX / rate ? INT_MAX : seconds * rate);
}

void cpu_stop(int measure_cpu, float *elapsed) {
    uint64_t own_ns = 0;
    int own_known = !measure_cpu && own_run_known && own_run_ns(&own_ns);
    if (measure_cpu) {
        vx_cpu_rate = static_cast<float>(CpuProfileStop());
        lib_cpu_check = CpuProfileLastCheck;
    }
    gettimeofday(&time2, &tz);
    if (time2.tv_usec < time1.tv_usec) {
        time2.tv_usec += 1000000;
        time2.tv_sec -= 1;
    }
    lib_elapsed = static_cast<float>(time2.tv_sec - time1.tv_sec) +
                  static_cast<float>(time2.tv_usec - time1.tv_usec) / 1000000.0f;
    *elapsed = lib_elapsed;
    if (!measure_cpu) {
        // The test task's own share of the span, in whole percent (0 where
        // the kernel keeps no account of it).
        double share = own_known && lib_elapsed > 0.0f
                           ? static_cast<double>(own_ns - own_run_start_ns) / 1e9 / lib_elapsed
                           : 0.0;
        vx_cpu_rate = static_cast<float>(static_cast<int>(100.0 * (share > 1.0 ? 1.0 : share) + 0.5));
    }
}

float calc_cpu_util(float) {
    lib_local_cpu_util = vx_cpu_rate;
    return lib_local_cpu_util;
}

float calc_padded_cpu_util(float test_seconds) {
    unsigned int marked;
    if (CpuProfileMarked(&marked)) {
        lib_cpu_check = CpuProfileLastCheck;
        lib_local_cpu_util = static_cast<float>(marked);
        return lib_local_cpu_util;
    }
    float util = calc_cpu_util(test_seconds);
    if (test_seconds > 0.0f && test_seconds < lib_elapsed) {
        util = util * lib_elapsed / test_seconds;
        if (util > 100.0f) util = 100.0f;
    }
    lib_local_cpu_util = util;
    return util;
}

float calc_service_demand(double units_sent, float elapsed_time, float cpu_utilization,
                          int num_cpus) {
    if (debug) {
        fprintf(where, "calc_service_demand called:  units_sent = %f\n", units_sent);
        fprintf(where, "                             elapsed_time = %f\n", elapsed_time);
        fprintf(where, "                             cpu_util = %f\n", cpu_utilization);
        fprintf(where, "                             num cpu = %d\n", num_cpus);
        fflush(where);
    }
    if (num_cpus == 0) num_cpus = lib_num_loc_cpus;
    if (elapsed_time == 0.0f) elapsed_time = lib_elapsed;
    if (cpu_utilization == 0.0f) cpu_utilization = lib_local_cpu_util;
    double thruput = units_sent / 1024.0 / static_cast<double>(elapsed_time);
    double service_demand =
        static_cast<double>(cpu_utilization) * 10000.0 / thruput * static_cast<double>(num_cpus);
    if (debug) {
        fprintf(where, "calc_service_demand using:   units_sent = %f\n", units_sent);
        fprintf(where, "                             elapsed_time = %f\n", elapsed_time);
        fprintf(where, "                             cpu_util = %f\n", cpu_utilization);
        fprintf(where, "                             num cpu = %d\n", num_cpus);
        fprintf(where, "calc_service_demand got:     thruput = %f\n", thruput);
        fprintf(where, "                             servdem = %f\n", service_demand);
        fflush(where);
    }
    return static_cast<float>(service_demand);
}

float calibrate_local_cpu(float rate) {
    // The calibration is taken when a run first needs it; one known to have
    // met a busy processor is taken anew before the run measures with it.
    lib_calibrated_anew = CalibrationTaken && CalibrationSuspect;
    if (!CalibrationTaken || CalibrationSuspect) {
        if (debug) {
            fprintf(where, "calibrate_local_cpu: the idle loop is calibrated anew\n");
            fflush(where);
        }
        CpuProfileCalibrate();
    }
    lib_num_loc_cpus = get_num_cpus();
    lib_local_maxrate = rate > 0.0f ? rate : 0.0f;
    return lib_local_maxrate;
}

void put_cpu_check(int measure_cpu) {
    int32_t *words = &ratebench_response.content.test_specific_data[CPU_CHECK_WORD];
    words[0] = 0;
    words[1] = 0;
    words[2] = 0;
    if (!measure_cpu) return;
    words[0] = CPU_CHECK_SENT | (lib_cpu_check.over_calibration ? CPU_CHECK_OVER_CALIBRATION : 0) |
               (lib_calibrated_anew ? CPU_CHECK_CALIBRATED_ANEW : 0);
    memcpy(&words[1], &lib_cpu_check.loop_speed, sizeof(float));
    memcpy(&words[2], &lib_cpu_check.host_percent, sizeof(float));
}

bool get_cpu_check(struct cpu_profile_check *check, int *calibrated_anew) {
    const int32_t *words = &ratebench_response.content.test_specific_data[CPU_CHECK_WORD];
    if ((words[0] & CPU_CHECK_SENT) == 0) return false;
    check->over_calibration = (words[0] & CPU_CHECK_OVER_CALIBRATION) != 0;
    *calibrated_anew = (words[0] & CPU_CHECK_CALIBRATED_ANEW) != 0;
    memcpy(&check->loop_speed, &words[1], sizeof(float));
    memcpy(&check->host_percent, &words[2], sizeof(float));
    return true;
}

// How far a check's loop speed is from the calibration's; 0 when unknown.
static float speed_error(const struct cpu_profile_check *check) {
    return check->loop_speed > 0.0f ? fabsf(check->loop_speed - 1.0f) : 0.0f;
}

void note_cpu_check(struct cpu_check_report *report, float figure,
                    const struct cpu_profile_check *check, int calibrated_anew) {
    int over = report->check.over_calibration || check->over_calibration;
    int anew = report->calibrated_anew || calibrated_anew;
    if (!report->known || speed_error(check) > speed_error(&report->check)) {
        report->figure = figure;
        report->check = *check;
    }
    report->known = 1;
    report->check.over_calibration = over;
    report->calibrated_anew = anew;
}

// One side's line, when it needs one.
static void say_cpu_check(const char *side, const struct cpu_check_report *report) {
    if (!report->known) return;
    const struct cpu_profile_check *check = &report->check;
    // With the host's account, a count above the calibration is told by the
    // loop's speed: the calibration may have met a busy processor, or the
    // processor runs the loop faster now than then.
    if (check->over_calibration && check->loop_speed <= 0.0f) {
        fprintf(stderr,
                "ratebench: %s CPU: the idle loop counted more than its calibration allows: the "
                "calibration met a busy processor and the figure reads too low; the board "
                "calibrates anew before its next measured run\n",
                side);
    } else if (check->over_calibration || speed_error(check) > LOOP_SPEED_TOLERANCE) {
        fprintf(stderr,
                "ratebench: %s CPU: the idle loop ran at %.2f times its calibrated speed: the "
                "figure may be off by %.1f points (the host's account: %.1f%%)%s\n",
                side, static_cast<double>(check->loop_speed),
                static_cast<double>(report->figure - check->host_percent),
                static_cast<double>(check->host_percent),
                check->over_calibration ? "; the board calibrates anew before its next measured run"
                                        : "");
    } else if (report->calibrated_anew) {
        fprintf(stderr,
                "ratebench: %s CPU: the idle loop was calibrated anew before the run: its "
                "calibration had met a busy processor or a slower loop\n",
                side);
    }
    fflush(stderr);
}

void say_cpu_checks() {
    say_cpu_check("local", &last_report.local_cpu_check);
    say_cpu_check("remote", &last_report.remote_cpu_check);
}

float calibrate_remote_cpu() {
    ratebench_request.content.request_type = REQ_CPU_CALIBRATE;
    send_request();
    // The server may compute for long; the answer's wait is only 60 s.
    taskDelay(40 * sysClkRateGet());
    recv_response();
    float rate = 0.0f;
    if (ratebench_response.content.serv_errno == 0)
        memcpy(&rate, &ratebench_response.content.test_specific_data[0], sizeof rate);
    return rate;
}

void loc_cpu_rate() {
    last_report.cpu_rate = calibrate_local_cpu(0.0f);
    fprintf(where, "%g", static_cast<double>(last_report.cpu_rate));
}

void rem_cpu_rate() {
    last_report.cpu_rate = calibrate_remote_cpu();
    fprintf(where, "%g", static_cast<double>(last_report.cpu_rate));
}

/* ---- throughput units ---------------------------------------------------------------- */

double calc_thruput(double units_received) {
    double divisor;
    switch (libfmt) {
        case 'G': divisor = 1073741824.0; break;
        case 'M': divisor = 1048576.0; break;
        case 'g': divisor = 125000000.0; break;
        case 'm': divisor = 125000.0; break;
        case 'k': divisor = 125.0; break;
        default: divisor = 1024.0; break;
    }
    return units_received / divisor / static_cast<double>(lib_elapsed);
}

char *format_units() {
    const char *label;
    switch (libfmt) {
        case 'G': label = "GBytes"; break;
        case 'M': label = "MBytes"; break;
        case 'g': label = "10^9bits"; break;
        case 'm': label = "10^6bits"; break;
        case 'k': label = "10^3bits"; break;
        default: label = "KBytes"; break;
    }
    snprintf(units_label, sizeof units_label, "%s", label);
    return units_label;
}

char *format_number(double number) {
    switch (libfmt) {
        case 'G': number = number * 0.0009765625 * 0.0009765625 * 0.0009765625; break;
        case 'M': number = number * 0.0009765625 * 0.0009765625; break;
        case 'g': number = number * 8 / 1000 / 1000 / 1000; break;
        case 'm': number = number * 8 / 1000 / 1000; break;
        case 'k': number = number * 8 / 1000; break;
        default: number = number * 0.0009765625; break;
    }
    snprintf(number_text, sizeof number_text, "%-7.2f", number);
    return number_text;
}

char format_cpu_method(int method) {
    static const char letters[] = "UIPTLRN";
    return method >= 0 && method < 7 ? letters[method] : '?';
}

/* ---- test timer --------------------------------------------------------------- */

void start_timer(int time) {
    if (debug) {
        fprintf(where, "About to start a timer for %d seconds.\n", time);
        fflush(where);
    }
    struct sigaction action = {};
    action.sa_handler = catcher;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGALRM);
    // Without SA_RESTART: the test halves rely on a blocked call that the
    // alarm interrupts returning EINTR.
    action.sa_flags = 0;
    if (sigaction(SIGALRM, &action, nullptr) < 0) {
        fprintf(where, "start_timer: error installing alarm handler ");
        fprintf(where, "errno %d\n", errno);
        fflush(where);
        taskExit(1);
    }
    if (alarm(static_cast<unsigned>(time)) != 0) {
        fprintf(where, "error starting alarm timer, errno %d\n", errno);
        fflush(where);
    }
    test_len_ticks = 1;
}

void stop_timer() { alarm(0); }

// Writes a fixed message to where without stdio, which a handler must not
// enter.
static void handler_message(const char *message) {
    ssize_t ignored = write(fileno(where), message, strlen(message));
    (void)ignored;
}

void catcher(int sig) {
    int saved_errno = errno;
    if (debug > 1) logMsg("ratebench: caught signal %d\n", sig, 0, 0, 0, 0, 0);
    if (times_up == 0 && vx_kludge_socket != NO_KLUDGE_SOCKET) close(vx_kludge_socket);
    if (sig == SIGALRM) {
        if (--test_len_ticks == 0) {
            if (times_up != 0) handler_message("catcher: timer popped with times_up != 0\n");
        } else {
            handler_message("catcher: interval timer running unexpectedly!\n");
        }
        times_up = 1;
    }
    errno = saved_errno;
}

void install_signal_catchers() {}

void reset_alarm() {
    if (alarm_timer_created) timer_delete(alarm_timer);
    alarm_timer_created = 0;
    vx_kludge_socket = NO_KLUDGE_SOCKET;
}

void gettimeofday(struct timeval *tv, struct timezone *) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

int msec_sleep(int msecs) {
    struct timeval timeout;
    timeout.tv_sec = msecs / 1000;
    timeout.tv_usec = (msecs % 1000) * 1000;
    if (select(0, nullptr, nullptr, nullptr, &timeout) == 0) return 0;
    if (errno == EINTR) return 1;
    perror("msec_sleep: select");
    taskExit(1);
}
