// ratebench.cpp - the client entry: one test against a server, chosen from
// the table of tests.
#include "ratebench.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "getopt.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "nettest_zbuf.h"


namespace {

int run_loc_cpu_rate(char *) {
    loc_cpu_rate();
    return RUN_REPORTED;
}
int run_rem_cpu_rate(char *) {
    rem_cpu_rate();
    return RUN_REPORTED;
}

}  // namespace

// The word of a set-up answer's record that holds a field.
#define RECORD_WORD(record, field) static_cast<int>(offsetof(record, field) / sizeof(int32_t))

// Matched in this order, by the whole name, case-sensitive. A test whose
// halves are not built into this module has null halves: its name is then
// unknown, though its test options are scanned. Each row: name, request,
// test options, plain half, zero-copy form and half, data socket and the
// answer's port word, report form, service demand units, confidence loop,
// exported results.
const client_test client_tests[] = {
    {"TCP_STREAM", REQ_TCP_STREAM, true, send_tcp_stream, true, send_tcp_stream_zbuf,
     SOCK_STREAM, RECORD_WORD(tcp_stream_response_struct, data_port_number), REPORT_TCP_STREAM,
     "us/KB", true, true},
    {"TCP_RR", REQ_TCP_RR, true, send_tcp_rr, false, nullptr,
     SOCK_STREAM, RECORD_WORD(tcp_rr_response_struct, data_port_number), REPORT_RR,
     "us/Tr", true, true},
    {"TCP_CRR", REQ_TCP_CRR, true, send_tcp_conn_rr, false, nullptr,
     SOCK_STREAM, RECORD_WORD(tcp_conn_rr_response_struct, data_port_number), REPORT_RR,
     "us/Tr", false, false},
    {"TCP_CC", REQ_TCP_CC, false, send_tcp_cc, false, nullptr,
     SOCK_STREAM, RECORD_WORD(tcp_cc_response_struct, data_port_number), REPORT_RR,
     "us/Tr", false, false},
    {"UDP_STREAM", REQ_UDP_STREAM, true, send_udp_stream, true, send_udp_stream_zbuf,
     SOCK_DGRAM, RECORD_WORD(udp_stream_response_struct, data_port_number), REPORT_UDP_STREAM,
     "us/KB", true, true},
    {"UDP_RR", REQ_UDP_RR, true, send_udp_rr, false, nullptr,
     SOCK_DGRAM, RECORD_WORD(udp_rr_response_struct, data_port_number), REPORT_RR,
     "us/Tr", true, false},
    {"LOC_CPU", 0, false, run_loc_cpu_rate, false, nullptr,
     0, 0, REPORT_CPU_RATE, nullptr, false, false},
    {"REM_CPU", REQ_CPU_CALIBRATE, false, run_rem_cpu_rate, false, nullptr,
     0, 0, REPORT_CPU_RATE, nullptr, false, false},
};
int client_test_count() { return static_cast<int>(sizeof client_tests / sizeof client_tests[0]); }

const client_test *find_client_test(const char *name) {
    for (const client_test &t : client_tests)
        if (strcmp(name, t.name) == 0) return &t;
    return nullptr;
}

void scan_client_args(int argc, char **argv) {
    scan_cmd_line(argc, argv);
    const client_test *test = find_client_test(test_name);
    if (test != nullptr && test->takes_test_options && rb_optind < argc)
        scan_sockets_args(argc, argv);
}

int ratebench(char *line, int use_zbuf, int use_fastudp) {
    char *argv[ENTRY_ARGV_SIZE];
    int argc = begin_entry_run("ratebench", line, argv, use_zbuf, use_fastudp);
    set_defaults();
    scan_client_args(argc, argv);
    if (debug) {
        dump_globals();
        install_signal_catchers();
        printf("remotehost is %s and port %d\n", host_name, static_cast<unsigned short>(test_port));
        fflush(stdout);
    }
    establish_control(host_name, test_port);

    const client_test *test = find_client_test(test_name);
    client_half half = nullptr;
    if (test != nullptr)
        half = use_zbuf_sock_lib && test->has_zero_copy_form ? test->zero_copy : test->plain;
    if (half == nullptr) {
        printf("The test you requested is unknown to this ratebench.\n");
        printf("Please verify that you have the correct test name, \n");
        printf("and that test family has been compiled into this ratebench.\n");
        fflush(stdout);
        taskExit(1);
    }
    if (half(host_name) == RUN_WITHOUT_REPORT) {
        // The server may be gone or stuck: no orderly shutdown to wait for.
        close_control();
        return 1;
    }
    shutdown_control();
    return remote_figures_impossible ? 1 : 0;
}
