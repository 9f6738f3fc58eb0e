// launcher.cpp - the host launchers' common part: the launcher's own options
// before the entry's, a board started in this process on its processor, the
// module's initialisation in a task, then the entry in a task of its own whose
// exit status becomes the program's; SIGINT and SIGTERM stop a server.
#include "launcher.h"

#include <arpa/inet.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlib_vxworks.h"
#include "ratebench.h"
#include "ratebench_version.h"
#include "run_watch.h"
#include "vxhost.h"

namespace {

struct entry_call {
    module_entry entry;
    char *line;
    int use_zbuf;
    int use_fastudp;
};

int entry_task(_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    const entry_call *call = reinterpret_cast<const entry_call *>(arg);
    return call->entry(call->line, call->use_zbuf, call->use_fastudp);
}

int init_task(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
              _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    RatebenchInit();
    return 0;
}

bool parse_number(const char *text, int *value) {
    char *end;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 1000000) return false;
    *value = static_cast<int>(v);
    return true;
}

// A number of seconds above 0, fractions too; at most a million, as the
// other numbers of the launcher.
bool parse_seconds(const char *text, double *value) {
    char *end;
    double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !isfinite(v) || v <= 0.0 || v > 1000000.0) return false;
    *value = v;
    return true;
}

// An IPv4 address in dotted form that this host has: one a socket can be
// bound to. *address in network byte order.
bool parse_local_address(const char *text, uint32_t *address) {
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &local.sin_addr) != 1) return false;
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return false;
    bool bound = bind(probe, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0;
    close(probe);
    *address = local.sin_addr.s_addr;
    return bound;
}

// Every interval_ticks, until done is given: the count that the entry's
// loop has reached, while one is under way.
struct progress_call {
    int interval_ticks;
    SEM_ID done;
};

int progress_task(_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    const progress_call *call = reinterpret_cast<const progress_call *>(arg);
    while (semTake(call->done, call->interval_ticks) == ERROR) {
        uint64_t count;
        int bytes_each;
        float seconds;
        if (!progress_read(&count, &bytes_each, &seconds)) continue;
        if (bytes_each > 0)
            fprintf(stderr, "ratebench: %.1f s: %llu bytes so far\n", static_cast<double>(seconds),
                    static_cast<unsigned long long>(count * static_cast<uint64_t>(bytes_each)));
        else
            fprintf(stderr, "ratebench: %.1f s: %llu transactions so far\n",
                    static_cast<double>(seconds), static_cast<unsigned long long>(count));
    }
    return 0;
}

void progress_hook(WIND_TCB *tcb) { progress_task_ended(taskIdFromTcb(tcb)); }

const char *yes_no(bool b) { return b ? "yes" : "no"; }

const char *report_form_name(report_form form) {
    switch (form) {
        case REPORT_TCP_STREAM:
            return "tcp_stream";
        case REPORT_UDP_STREAM:
            return "udp_stream";
        case REPORT_RR:
            return "rr";
        case REPORT_CPU_RATE:
            return "cpu_rate";
    }
    return "";
}

// The client's table of tests, one a line: the name, then its fields as
// words of the form field=value. A test whose halves are not built into the
// module is not listed, nor a zero-copy form that is not.
void list_tests() {
    for (int i = 0; i < client_test_count(); i++) {
        const client_test &t = client_tests[i];
        if (t.plain == nullptr) continue;
        char request[16] = "none";
        if (t.request_type != 0) snprintf(request, sizeof request, "%d", t.request_type);
        const char *data = t.data_socket_type == SOCK_STREAM  ? "tcp"
                           : t.data_socket_type == SOCK_DGRAM ? "udp"
                                                              : "none";
        printf("%s request=%s test-options=%s zero-copy=%s data=%s report=%s service-demand=%s "
               "confidence=%s exports=%s\n",
               t.name, request, yes_no(t.takes_test_options),
               yes_no(t.has_zero_copy_form && t.zero_copy != nullptr), data,
               report_form_name(t.report),
               t.service_demand_units != nullptr ? t.service_demand_units : "none",
               yes_no(t.repeats_for_confidence), yes_no(t.exports_results));
    }
}

// The shell task's priority, as the target shell's.
constexpr int kShellPriority = 1;
constexpr int kEntryStack = 1 << 20;

}  // namespace

bool launcher_info(const char *program, int argc, char **argv, const char *entry_usage,
                   bool client) {
    if (argc < 2) return false;
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", program, RATEBENCH_VERSION);
        return true;
    }
    if (client && strcmp(argv[1], "--list-tests") == 0) {
        list_tests();
        return true;
    }
    if (strcmp(argv[1], "--help") != 0) return false;
    printf("Launcher options, before the entry's own:\n"
           "    --zbuf            Run TCP_STREAM and UDP_STREAM over zero-copy sockets\n"
           "    --fastudp N       Give the entry N as its fast UDP port\n"
           "    --cpu N           Run the board on processor N (default: the first free one)\n");
    if (client)
        printf("    --json FILE       After the report, append the run's results to FILE as JSON"
               " (-: standard output)\n"
               "    --latency         Print the transactions' round trips after the report\n"
               "    --interval S      Print the count so far on standard error every S seconds"
               " (such as 0.5)\n"
               "    --list-tests      List the tests, one a line with their fields\n");
    else
        printf("    --bind ADDR       Listen and open the data sockets on ADDR (default: every address)\n");
    printf("    --help            Display this text\n"
           "    --version         Display the version\n");
    fputs(entry_usage, stdout);
    return true;
}

bool parse_launch(const char *program, int argc, char **argv, launch *out, bool client) {
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--zbuf") == 0) {
            out->use_zbuf = 1;
        } else if (client && strcmp(argv[i], "--latency") == 0) {
            out->latency = true;
        } else if (client && strcmp(argv[i], "--interval") == 0) {
            if (i + 1 >= argc || !parse_seconds(argv[i + 1], &out->interval_sec)) {
                fprintf(stderr, "%s: --interval needs a number of seconds above 0, such as 0.5\n",
                        program);
                return false;
            }
            i++;
        } else if (client && strcmp(argv[i], "--json") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "%s: --json needs a file\n", program);
                return false;
            }
            out->json_file = argv[++i];
        } else if (!client && strcmp(argv[i], "--bind") == 0) {
            if (i + 1 >= argc || !parse_local_address(argv[i + 1], &out->bind_address)) {
                fprintf(stderr, "%s: --bind needs a local IPv4 address, such as 127.0.0.1\n",
                        program);
                return false;
            }
            i++;
        } else if (strcmp(argv[i], "--fastudp") == 0 || strcmp(argv[i], "--cpu") == 0) {
            int value;
            if (i + 1 >= argc || !parse_number(argv[i + 1], &value)) {
                fprintf(stderr, "%s: %s needs a number\n", program, argv[i]);
                return false;
            }
            (strcmp(argv[i], "--cpu") == 0 ? out->cpu : out->use_fastudp) = value;
            i++;
        } else {
            break;
        }
    }
    for (; i < argc; i++) {
        if (strchr(argv[i], ' ') != nullptr) {
            fprintf(stderr,
                    "%s: the argument \"%s\" holds a blank, which the board's command line "
                    "cannot carry\n",
                    program, argv[i]);
            return false;
        }
        if (!out->line.empty()) out->line += ' ';
        out->line += argv[i];
    }
    return true;
}

int run_entry(const char *task_name, module_entry entry, const launch &how, bool stop_on_signal,
              void (*stop)()) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before any task exists, so that they all inherit it and only
    // this thread takes the signals.
    if (stop_on_signal) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (kernelInit(how.cpu) != OK) {
        fprintf(stderr, "cannot start the board on processor %d\n", how.cpu);
        return 1;
    }
    int status = 1;
    int tid = taskSpawn("tInit", kShellPriority, VX_TASK_WAITABLE, kEntryStack, init_task, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0);
    if (tid == ERROR || taskWait(tid, &status) != OK) return 1;

    // Kept for the program's life: the record is written from it after the run.
    if (how.latency) rr_latency = new latency_histogram();
    int interval_ticks = static_cast<int>(lround(how.interval_sec * sysClkRateGet()));
    progress_call progress = {interval_ticks > 0 ? interval_ticks : 1, nullptr};
    int progress_tid = ERROR;
    if (how.interval_sec > 0) {
        progress.done = semBCreate(0, SEM_EMPTY);
        if (progress.done == nullptr || taskDeleteHookAdd(progress_hook) == ERROR) return 1;
        progress_tid = taskSpawn("tProgress", kShellPriority, VX_TASK_WAITABLE, kEntryStack,
                                 progress_task, reinterpret_cast<_Vx_usr_arg_t>(&progress), 0, 0, 0,
                                 0, 0, 0, 0, 0, 0);
        if (progress_tid == ERROR) return 1;
    }

    std::string line = how.line;
    entry_call call = {entry, &line[0], how.use_zbuf, how.use_fastudp};
    tid = taskSpawn(task_name, kShellPriority, VX_TASK_WAITABLE, kEntryStack, entry_task,
                    reinterpret_cast<_Vx_usr_arg_t>(&call), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (tid == ERROR) return 1;
    if (stop_on_signal) {
        struct timespec poll = {0, 100 * 1000 * 1000};
        bool stopping = false;
        while (taskIdVerify(tid) == OK) {
            if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) stopping = true;
            // A stop that came before the server had recorded its task found
            // nothing to stop: it is asked again until the entry has ended.
            if (stopping) stop();
        }
    }
    taskWait(tid, &status);
    if (progress_tid != ERROR) {
        semGive(progress.done);
        taskWait(progress_tid, nullptr);
        semDelete(progress.done);
    }
    // The round trips follow the report.
    if (rr_latency != nullptr && status == 0) latency_report(rr_latency, stdout);
    fflush(stdout);
    fflush(stderr);
    logFlush();
    return status;
}
