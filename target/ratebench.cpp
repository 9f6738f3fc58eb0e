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

RUN_ZERO int use_zbuf_sock_lib;
RUN_ZERO int use_fastudp_sock_lib;
RUN_ZERO int fast_udp_port;

namespace {

// The client half of a test; it gets the server's host and gives
// RUN_REPORTED or RUN_WITHOUT_REPORT.
typedef int (*client_half)(char *remote_host);

struct client_test {
    const char *name;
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

// Matched in this order, by the whole name, case-sensitive.
const client_test client_tests[] = {
    {"TCP_STREAM", send_tcp_stream, true, nullptr},
    {"TCP_RR", send_tcp_rr, false, nullptr},
    {"LOC_CPU", run_loc_cpu_rate, false, nullptr},
    {"REM_CPU", run_rem_cpu_rate, false, nullptr},
};

}  // namespace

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

int ratebench(char *line, int use_zbuf, int use_fastudp) {
    char *argv[ENTRY_ARGV_SIZE];
    int argc = begin_entry_run("ratebench", line, argv, use_zbuf, use_fastudp);
    set_defaults();
    scan_cmd_line(argc, argv);
    if (debug) {
        dump_globals();
        install_signal_catchers();
        printf("remotehost is %s and port %d\n", host_name, static_cast<unsigned short>(test_port));
        fflush(stdout);
    }
    establish_control(host_name, test_port);

    client_half half = nullptr;
    for (const client_test &t : client_tests) {
        if (strcmp(test_name, t.name) == 0) {
            half = use_zbuf_sock_lib && t.has_zero_copy_form ? t.zero_copy : t.plain;
            break;
        }
    }
    if (half == nullptr) {
        printf("The test you requested is unknown to this ratebench.\n");
        printf("Please verify that you have the correct test name, \n");
        printf("and that test family has been compiled into this ratebench.\n");
        fflush(stdout);
        taskExit(1);
    }
    if (half(host_name) == RUN_WITHOUT_REPORT) {
        // The server may be gone or stuck: no orderly shutdown to wait for.
        close(netlib_control);
        return 1;
    }
    shutdown_control();
    return 0;
}
