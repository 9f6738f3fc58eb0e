// ratebench.h - the client entry, and its table of tests.
#ifndef RATEBENCH_RATEBENCH_H
#define RATEBENCH_RATEBENCH_H

// The client half of a test; it gets the server's host and gives
// RUN_REPORTED or RUN_WITHOUT_REPORT.
typedef int (*client_half)(char *remote_host);

// The form of a test's report, and so of its figures in a run record.
enum report_form { REPORT_TCP_STREAM, REPORT_UDP_STREAM, REPORT_RR, REPORT_CPU_RATE };

// One test as the client runs it: what the entry, the launcher, the run
// record and the fuzzers know of it.
struct client_test {
    const char *name;
    // The request that its client half sends first; 0 for none (a query
    // of this board alone).
    int request_type;
    // Whether the words after "--" are its test options; the other tests
    // ignore them.
    bool takes_test_options;
    client_half plain;
    // The stream tests also have a zero-copy form, chosen by use_zbuf; a
    // form not built into this module is null and the name then unknown.
    bool has_zero_copy_form;
    client_half zero_copy;
    // Its data connection: SOCK_STREAM, SOCK_DGRAM or 0 for none; and the
    // word of the server's set-up answer (its record's words) that gives
    // the data port.
    int data_socket_type;
    int data_port_word;
    report_form report;
    // The units of its service demands; null for a report without CPU
    // figures.
    const char *service_demand_units;
    bool repeats_for_confidence;
    // Whether it leaves Global_Ratebench_thruput and Global_Ratebench_cpu_util.
    bool exports_results;
};

// Every test, in the order that names are matched, and their number.
extern const client_test client_tests[];
int client_test_count();

// The test of that whole name (case-sensitive), or null.
const client_test *find_client_test(const char *name);

// The client's command line: the global options, then, for a test that
// takes them, the test options after "--".
void scan_client_args(int argc, char **argv);

// Runs one test against a server and prints its report; returns 0 when the
// test has ended with its report, 1 when it ended early without one (a fatal
// error ends the task with status 1).
int ratebench(char *line, int use_zbuf, int use_fastudp);

#endif
