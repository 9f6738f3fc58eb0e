// ratebench.cpp - the client entry: one test against a server.
#include "ratebench.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "getopt.h"
#include "netlib.h"
#include "netlib_vxworks.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "nettest_zbuf.h"


namespace {

// The client half of a test; it gets the server's host and gives
// RUN_REPORTED or RUN_WITHOUT_REPORT.
typedef int (*client_half)(char *remote_host);

struct client_test {
    const char *name;
    // Whether the words after "--" are its test options; the other tests
    // ignore them.
    bool takes_test_options;
    client_half plain;
    // The stream tests also have a zero-copy form, chosen by use_zbuf; a
    // form not built into this module is null and the name then unknown.
    bool has_zero_copy_form;
    client_half zero_copy;
};

int run_loc_cpu_rate(char *) {
    loc_cpu_rate();
    return RUN_REPORTED;
}
int run_rem_cpu_rate(char *) {
    rem_cpu_rate();
    return RUN_REPORTED;
}

// Matched in this order, by the whole name, case-sensitive. A test whose
// halves are not built into this module has null halves: its name is then
// unknown, though its test options are scanned.
const client_test client_tests[] = {
    {"TCP_STREAM", true, send_tcp_stream, true, send_tcp_stream_zbuf},
    {"TCP_RR", true, send_tcp_rr, false, nullptr},
    {"TCP_CRR", true, send_tcp_conn_rr, false, nullptr},
    {"TCP_CC", false, send_tcp_cc, false, nullptr},
    {"UDP_STREAM", true, send_udp_stream, true, send_udp_stream_zbuf},
    {"UDP_RR", true, send_udp_rr, false, nullptr},
    {"LOC_CPU", false, run_loc_cpu_rate, false, nullptr},
    {"REM_CPU", false, run_rem_cpu_rate, false, nullptr},
};

const client_test *find_client_test(const char *name) {
    for (const client_test &t : client_tests)
        if (strcmp(name, t.name) == 0) return &t;
    return nullptr;
}

}  // namespace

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
