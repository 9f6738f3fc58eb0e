// run_record.cpp - the JSON record of a client run, from what the module
// holds after it: the options in force, the figures of the last report
// (last_report), the confidence reached, the CPU methods and rates, the
// exported results; with the start time, the host, the board's processor
// and the program's version.
#include "run_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "netlib.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "ratebench.h"
#include "ratebench_version.h"
#include "run_watch.h"

namespace {

// Kept in the order written: the record reads as the report does.
using json = nlohmann::ordered_json;

// A character option or method letter as a one-letter string.
std::string letter(char c) { return std::string(1, c); }

json global_options() {
    return {
        {"host_name", host_name},
        {"test_name", test_name},
        // The port as the control connection uses it: the low 16 bits.
        {"test_port", static_cast<uint16_t>(test_port)},
        {"test_time", test_time},
        {"test_bytes", test_bytes},
        {"test_trans", test_trans},
        {"local_send_align", local_send_align},
        {"local_recv_align", local_recv_align},
        {"remote_send_align", remote_send_align},
        {"remote_recv_align", remote_recv_align},
        {"local_send_offset", local_send_offset},
        {"local_recv_offset", local_recv_offset},
        {"remote_send_offset", remote_send_offset},
        {"remote_recv_offset", remote_recv_offset},
        {"send_width", send_width},
        {"recv_width", recv_width},
        {"local_cpu_usage", local_cpu_usage},
        {"remote_cpu_usage", remote_cpu_usage},
        {"local_cpu_rate", local_cpu_rate},
        {"remote_cpu_rate", remote_cpu_rate},
        {"libfmt", letter(libfmt)},
        {"confidence_level", confidence_level},
        {"iteration_max", iteration_max},
        {"iteration_min", iteration_min},
        {"interval", interval},
        {"print_headers", print_headers},
        {"verbosity", verbosity},
        {"debug", debug},
        {"shell_num_cpus", shell_num_cpus},
        {"fill_file", fill_file},
        {"use_zbuf_sock_lib", use_zbuf_sock_lib},
        {"use_fastudp_sock_lib", use_fastudp_sock_lib},
        {"fast_udp_port", fast_udp_port},
    };
}

json test_options() {
    return {
        {"lss_size", lss_size},
        {"lsr_size", lsr_size},
        {"rss_size", rss_size},
        {"rsr_size", rsr_size},
        {"req_size", req_size},
        {"rsp_size", rsp_size},
        {"send_size", send_size},
        {"recv_size", recv_size},
        {"loc_nodelay", loc_nodelay},
        {"rem_nodelay", rem_nodelay},
        {"loc_sndavoid", loc_sndavoid},
        {"loc_rcvavoid", loc_rcvavoid},
        {"rem_sndavoid", rem_sndavoid},
        {"rem_rcvavoid", rem_rcvavoid},
        {"client_port_min", client_port_min},
        {"client_port_max", client_port_max},
    };
}

// The figures of each kind of report, by the names of its columns'
// variables.
json tcp_stream_figures() {
    return {
        {"rsr_size", rsr_size},
        {"lss_size", lss_size},
        {"send_size", send_size},
        {"elapsed_time", last_report.run.elapsed_time},
        {"thruput", last_report.run.thruput},
        {"units", std::string(format_units()) + "/sec"},
        // The throughput form's last column shows it in whole percent.
        {"vx_cpu_rate", vx_cpu_rate},
        {"bytes_sent", last_report.bytes_sent},
        {"nummessages", last_report.nummessages},
        {"recv_calls", last_report.recv_calls},
        {"tcp_mss", last_report.tcp_mss},
    };
}

json udp_stream_figures() {
    return {
        {"lss_size", lss_size},
        {"send_size", send_size},
        {"elapsed_time", last_report.run.elapsed_time},
        {"messages_sent", last_report.messages_sent},
        {"failed_sends", last_report.failed_sends},
        {"local_thruput", last_report.local_thruput},
        {"rsr_size", rsr_size},
        {"messages_recvd", last_report.messages_recvd},
        {"thruput", last_report.run.thruput},
        {"units", std::string(format_units()) + "/sec"},
    };
}

json rr_figures() {
    return {
        {"lss_size", lss_size},
        {"lsr_size", lsr_size},
        {"req_size", req_size},
        {"rsp_size", rsp_size},
        {"elapsed_time", last_report.run.elapsed_time},
        {"thruput", last_report.run.thruput},
        {"units", "Trans/sec"},
        {"rss_size", rss_size},
        {"rsr_size", rsr_size},
    };
}

json cpu_rate_figures() { return {{"cpu_rate", last_report.cpu_rate}}; }

// What a side's figure was checked by (null when no check was made, as by a
// server that sends none): whether the idle loop counted more than its
// calibration allows, or the calibration was taken anew for the runs; the idle loop's speed
// against its calibration's and the host's own figure of the same span,
// where the host keeps an account of the idle task (null where not).
json cpu_check(const struct cpu_check_report &report) {
    if (!report.known) return nullptr;
    const struct cpu_profile_check &check = report.check;
    return {{"count_above_calibration", check.over_calibration != 0},
            {"calibrated_anew", report.calibrated_anew != 0},
            {"loop_speed", check.loop_speed > 0.0f ? json(check.loop_speed) : json()},
            {"host_utilization", check.host_percent >= 0.0f ? json(check.host_percent) : json()},
            {"checked_utilization", report.figure}};
}

// Both sides' CPU figures of a test's report: whether measured, the
// method, the rate in force, utilisation and service demand (-1.0 when not
// measured).
json cpu_figures(const char *service_demand_units) {
    return {
        {"local",
         {{"measured", local_cpu_usage != 0},
          {"method", letter(last_report.local_cpu_method)},
          {"rate", local_cpu_rate},
          {"utilization", last_report.run.local_cpu_utilization},
          {"service_demand", last_report.run.local_service_demand},
          {"check", cpu_check(last_report.local_cpu_check)}}},
        {"remote",
         {{"measured", remote_cpu_usage != 0},
          {"method", letter(last_report.remote_cpu_method)},
          {"rate", remote_cpu_rate},
          {"utilization", last_report.run.remote_cpu_utilization},
          {"service_demand", last_report.run.remote_service_demand},
          {"check", cpu_check(last_report.remote_cpu_check)}}},
        {"service_demand_units", service_demand_units},
    };
}

// The confidence reached by a test that repeats for it: the widths, in
// percent of the mean as the warning shows them, exist from the second run
// on (a width that is not a number is null).
json confidence_figures() {
    int iterations = confidence_iteration - 1;
    json widths = nullptr;
    if (iterations > 1)
        widths = {{"throughput", (interval - result_confid) * 100.0},
                  {"local_cpu", (interval - loc_cpu_confid) * 100.0},
                  {"remote_cpu", (interval - rem_cpu_confid) * 100.0}};
    return {
        {"confidence_level", confidence_level},
        {"interval", interval},
        {"iterations", iterations},
        {"widths", widths},
        {"warning", confidence < 0 && iteration_max > 1},
    };
}

// The figures of a report of that form.
json figures_of(report_form form) {
    switch (form) {
        case REPORT_TCP_STREAM:
            return tcp_stream_figures();
        case REPORT_UDP_STREAM:
            return udp_stream_figures();
        case REPORT_RR:
            return rr_figures();
        case REPORT_CPU_RATE:
            return cpu_rate_figures();
    }
    return json();
}

// The round trips that --latency kept, in microseconds; null without the
// option or without a transaction.
json latency_figures() {
    if (rr_latency == nullptr || rr_latency->transactions == 0) return json();
    const latency_histogram *h = rr_latency;
    return {
        {"transactions", h->transactions},
        {"mean_usec", latency_usec(h->sum_ticks) / static_cast<double>(h->transactions)},
        {"median_usec", latency_usec(latency_percentile(h, 50.0))},
        {"p90_usec", latency_usec(latency_percentile(h, 90.0))},
        {"p99_usec", latency_usec(latency_percentile(h, 99.0))},
        {"p99_9_usec", latency_usec(latency_percentile(h, 99.9))},
        {"max_usec", latency_usec(h->max_ticks)},
    };
}

std::string utc_text(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string this_host() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// How the messages name the file of records.
std::string record_file_name(const std::string &path) {
    return path == "-" ? "standard output" : path;
}

}  // namespace

int open_run_record(const char *program, const std::string &path) {
    // Standard output is taken as it is, through a descriptor of its own
    // that the append closes.
    int fd = path == "-" ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                         : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", program, record_file_name(path).c_str(),
                strerror(errno));
        return -1;
    }
    // A write of nothing changes nothing, and is refused by a file that
    // opens for writing but takes no writes (/proc/version, /dev/full).
    if (write(fd, "", 0) < 0) {
        fprintf(stderr, "%s: cannot write to %s: %s\n", program, record_file_name(path).c_str(),
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

std::string run_record(const launch &how, time_t start_time) {
    // A name that is not in the table has run no test: none of its parts
    // is known.
    const client_test *test = find_client_test(test_name);

    json record = {
        {"test", test_name},
        {"zero_copy", test != nullptr && test->has_zero_copy_form && use_zbuf_sock_lib != 0},
        {"start_time", utc_text(start_time)},
        {"hostname", this_host()},
        {"board_cpu", how.cpu},
        {"version", RATEBENCH_VERSION},
        {"launcher",
         {{"zbuf", how.use_zbuf != 0},
          {"fastudp", how.use_fastudp},
          {"latency", how.latency},
          {"interval", how.interval_sec}}},
        {"options", {{"global", global_options()}, {"test", test_options()}}},
        {"figures", test != nullptr ? figures_of(test->report) : json()},
        {"cpu", test != nullptr && test->service_demand_units != nullptr
                    ? cpu_figures(test->service_demand_units)
                    : json()},
        {"confidence",
         test != nullptr && test->repeats_for_confidence ? confidence_figures() : json()},
        {"exports", test != nullptr && test->exports_results
                        ? json{{"Global_Ratebench_thruput", Global_Ratebench_thruput},
                               {"Global_Ratebench_cpu_util", Global_Ratebench_cpu_util}}
                        : json()},
        {"latency", latency_figures()},
    };
    // The texts come from the command line, which need not be UTF-8: a
    // byte that is not is replaced rather than refused.
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool append_run_record(const char *program, const std::string &path, int fd,
                       const std::string &record) {
    std::string line = record + "\n";
    ssize_t written = write(fd, line.data(), line.size());
    // A write that took only part of the line has left no error code.
    const char *reason = written < 0 ? strerror(errno) : "the write was cut short";
    bool whole = written == static_cast<ssize_t>(line.size());
    if (close(fd) != 0 && whole) {
        whole = false;
        reason = strerror(errno);
    }
    if (!whole)
        fprintf(stderr, "%s: cannot write the record to %s: %s\n", program,
                record_file_name(path).c_str(), reason);
    return whole;
}
