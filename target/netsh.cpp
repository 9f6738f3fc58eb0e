// netsh.cpp - the client's global options: variables, defaults, scanner,
// two-value arguments, size suffixes, usage text and option dump.
#include "netsh.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "getopt.h"
#include "netlib.h"
#include "vxkernel.h"

// Holds the client's global options and fills them from the command line. set_defaults must run
// before scan_cmd_line, since it overwrites what a scan has stored; the socket tests then read the
// variables directly. Two-value arguments go through set_pair, which splits the text with
// break_option_args and reads each part with option_number. An argument that is refused ends the
// task after a message, so nothing here returns an error to its caller.
#define GLOBAL_CMD_LINE_ARGS "A:a:b:CcdDf:F:H:hi:I:l:n:O:o:P:p:t:v:W:w:"

// The most repetitions a confidence run may ask for.
#define MAX_ITERATIONS 30

RUN_ZERO char host_name[HOST_NAME_SIZE];
RUN_ZERO char test_name[TEST_NAME_SIZE];
// Signed 16 bits, so ports above 32767 are held as negative numbers: 40000 is stored as -25536.
// Cast to uint16_t before printing or comparing, as dump_globals does.
RUN_ZERO int16_t test_port;
RUN_ZERO int test_time;
RUN_ZERO int test_bytes;
RUN_ZERO int test_trans;
RUN_ZERO int local_send_align;
RUN_ZERO int local_recv_align;
RUN_ZERO int remote_send_align;
RUN_ZERO int remote_recv_align;
RUN_ZERO int local_send_offset;
RUN_ZERO int local_recv_offset;
RUN_ZERO int remote_send_offset;
RUN_ZERO int remote_recv_offset;
// set_defaults leaves the two widths alone. While one is 0 the test picks its own: 1 buffer for
// request/response, 32 for a UDP stream sender, and for a TCP stream sender a number worked out
// from the socket buffer size.
RUN_ZERO int send_width;
RUN_ZERO int recv_width;
RUN_ZERO int local_cpu_usage;
RUN_ZERO int remote_cpu_usage;
RUN_ZERO float local_cpu_rate;
RUN_ZERO float remote_cpu_rate;
RUN_ZERO int confidence_level;
RUN_ZERO int iteration_max;
RUN_ZERO int iteration_min;
// The whole width of the confidence interval as a fraction of the mean, not the half on either
// side: 0.05 is shown in the test banner as +/-2.5%.
RUN_ZERO double interval;
RUN_ZERO int print_headers;
RUN_ZERO int verbosity;
RUN_ZERO char *program;
// Where program points: a copy that each run makes again, in place.
RUN_ZERO static char program_copy[64];

RUN_INIT char ratebench_usage[] =
    "\n"
    "Usage: ratebench [global options] -- [test options] \n"
    "\n"
    "Global options:\n"
    "    -a send,recv      Set the local send,recv buffer alignment\n"
    "    -A send,recv      Set the remote send,recv buffer alignment\n"
    "    -c [cpu_rate]     Report local CPU usage\n"
    "    -C [cpu_rate]     Report remote CPU usage\n"
    "    -d                Increase debugging output\n"
    "    -f G|M|K|g|m|k    Set the output units\n"
    "    -F fill_file      Pre-fill buffers with data from fill_file\n"
    "    -h                Display this text\n"
    "    -H name|ip        Specify the target machine\n"
    "    -i max,min        Specify the max and min number of iterations (1,1)\n"
    "    -I lvl[,intvl]    Specify confidence level (95 or 99) (99) \n"
    "                      and confidence interval in percentage (5)\n"
    "    -l testlen        Specify test duration (>0 secs) (<0 bytes|trans)\n"
    "    -o send,recv      Set the local send,recv buffer offsets\n"
    "    -O send,recv      Set the remote send,recv buffer offset\n"
    "    -n numcpu         Set the number of processors for CPU util\n"
    "    -p port           Specify ratebenchd port number\n"
    "    -P 0|1            Don't/Do display test headers\n"
    "    -t testname       Specify test to perform\n"
    "    -v verbosity      Specify the verbosity level\n"
    "    -W send,recv      Set the number of send,recv buffers\n"
    "\n"
    TWO_VALUE_OPTIONS_HELP;

// Both test_bytes and test_trans start at 0 because a nonzero test_time selects a timed run;
// take_test_length keeps to the same scheme.
void set_defaults() {
    strcpy(host_name, "localhost");
    strcpy(test_name, "TCP_STREAM");
    test_port = 12865;
    test_time = 10;
    test_bytes = 0;
    test_trans = 0;
    local_send_align = 8;
    local_recv_align = 8;
    remote_send_align = 8;
    remote_recv_align = 8;
    local_send_offset = 0;
    local_recv_offset = 0;
    remote_send_offset = 0;
    remote_recv_offset = 0;
    local_cpu_usage = 0;
    remote_cpu_usage = 0;
    local_cpu_rate = 0.0f;
    remote_cpu_rate = 0.0f;
    libfmt = 'm';
    confidence_level = 99;
    iteration_max = 1;
    iteration_min = 1;
    interval = 0.05;
    print_headers = 1;
    verbosity = 1;
    debug = 0;
    shell_num_cpus = 1;
    fill_file[0] = '\0';
}

// Only prints; ending the task is left to the caller.
void print_ratebench_usage() {
    fprintf(stderr, "%s", ratebench_usage);
    fflush(stderr);
}

void break_args(char *s, char *arg1, char *arg2) {
    // The comma is overwritten in the caller's own text, so the argument word stays cut after the
    // call. Only the first comma counts: "1,2,3" gives "1" and "2,3", and option_number then
    // refuses the second part.
    char *comma = strchr(s, ',');
    if (comma != nullptr) {
        *comma = '\0';
        strcpy(arg1, s);
        strcpy(arg2, comma + 1);
    } else {
        strcpy(arg1, s);
        strcpy(arg2, s);
    }
}

// The factor of a size suffix, by which convert and option_number scale a
// number; 0 for any other letter.
static long long suffix_factor(char letter) {
    // Capitals are powers of 1024 and small letters powers of 1000: 1K is 1024, 1k is 1000. A
    // result of 0 doubles as "not a suffix", which option_number tests for.
    switch (letter) {
    case 'K': return 1LL << 10;
    case 'M': return 1LL << 20;
    case 'G': return 1LL << 30;
    case 'k': return 1000LL;
    case 'm': return 1000000LL;
    case 'g': return 1000000000LL;
    default: return 0;
    }
}

unsigned int convert(char *string) {
    // The leading integer as atoi reads it; the scaling wraps in 32 bits.
    unsigned int base = static_cast<unsigned int>(atoi(string));
    // Each letter is looked for anywhere in the text and applied once if found, so "64K" gives
    // 65536. No text is refused here, unlike in option_number.
    for (char letter : {'K', 'M', 'G', 'k', 'm', 'g'})
        if (strchr(string, letter)) base *= static_cast<unsigned int>(suffix_factor(letter));
    return base;
}

void check_text_arg(int letter, const char *arg, size_t most) {
    // most leaves out the terminating NUL: callers pass the buffer size less 1, so a host name may
    // have 254 characters. The strcpy that follows each call relies on this check.
    if (strlen(arg) > most) {
        fprintf(stderr, "ratebench: argument of -%c is longer than %zu characters\n", letter,
                most);
        fflush(stderr);
        taskExit(1);
    }
}

void break_option_args(int letter, char *s, char *arg1, char *arg2) {
    const char *comma = strchr(s, ',');
    // Both lengths are measured before break_args runs, because it copies without a limit. Without
    // a comma the whole text goes to both parts, so the second length equals the first.
    size_t first = comma != nullptr ? static_cast<size_t>(comma - s) : strlen(s);
    size_t second = comma != nullptr ? strlen(comma + 1) : first;
    if (first > ARG_PART_SIZE - 1 || second > ARG_PART_SIZE - 1) {
        fprintf(stderr, "ratebench: a value of -%c is longer than %d characters\n", letter,
                ARG_PART_SIZE - 1);
        fflush(stderr);
        taskExit(1);
    }
    break_args(s, arg1, arg2);
}

// The optional rate after -c or -C: the next word, when it starts with a
// digit, is the rate and is consumed.
static void take_cpu_rate(int letter, int argc, char **argv, float *rate) {
    // The scanner's option string gives c and C no argument, so the rate has to be picked up here
    // from the word at rb_optind. In "-c 23.5 -d" the rate becomes 23.5 and rb_optind moves on to
    // "-d"; in "-c -d" the rate stays as it was.
    if (rb_optind < argc && isdigit(static_cast<unsigned char>(argv[rb_optind][0]))) {
        *rate = option_rate(GLOBAL_OPTION, letter, argv[rb_optind]);
        rb_optind++;
    }
}

// Ends the task: option -letter was given text where it needs what.
[[noreturn]] static void refuse_number(const char *who, int letter, const char *text,
                                       const char *what) {
    fprintf(stderr, "%s -%c needs %s, not \"%s\"\n", who, letter, what, text);
    fflush(stderr);
    taskExit(1);
}

int option_number(const char *who, int letter, const char *text, number_rule rule) {
    // Steps over one sign at most and then insists on a digit. This refuses an empty text, "+-5"
    // and leading blanks, which strtoll alone would skip.
    const char *digits = text + (*text == '-' || *text == '+');
    if (!isdigit(static_cast<unsigned char>(*digits))) refuse_number(who, letter, text, "a number");
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    char *end;
    long long value = strtoll(text, &end, 10);
    long long factor = 1;
    // A suffix counts only as the very last character. For "64K" the factor becomes 1024 and end
    // moves to the NUL; for "64KB" end stays at the K, and the next test refuses the text.
    if (rule.size_suffix && *end != '\0' && end[1] == '\0' && suffix_factor(*end) != 0)
        factor = suffix_factor(*end++);
    if (*end != '\0') refuse_number(who, letter, text, "a number");
    // The bounds apply to the scaled value. With ANY_SIZE "2G" is 2147483648, one above INT_MAX,
    // and is refused, while "-2G" is exactly INT_MIN and passes.
    if (errno == ERANGE || __builtin_mul_overflow(value, factor, &value) || value < rule.least ||
        value > rule.most) {
        char what[64];
        snprintf(what, sizeof what, "a number from %lld to %lld", rule.least, rule.most);
        refuse_number(who, letter, text, what);
    }
    // The cast loses nothing as long as the rule's bounds lie within int, which a new rule must
    // keep to.
    return static_cast<int>(value);
}

float option_rate(const char *who, int letter, const char *text) {
    errno = 0;
    char *end;
    double value = strtod(text, &end);
    // The comparison is negated so that NaN, for which it is false, is refused along with
    // infinities and values too large for a float. An empty text leaves end at text.
    if (end == text || *end != '\0' || errno == ERANGE || !(fabs(value) <= FLT_MAX))
        refuse_number(who, letter, text, "a rate, such as 23.5");
    return static_cast<float>(value);
}

void set_pair(const char *who, int letter, char *arg, int *first, int *second, number_rule rule) {
    char arg1[ARG_PART_SIZE];
    char arg2[ARG_PART_SIZE];
    // For ",4096" arg1 comes back empty and only *second changes; "8192," changes only *first, and
    // "8192" sets both. arg itself is cut at its comma.
    break_option_args(letter, arg, arg1, arg2);
    if (arg1[0]) *first = option_number(who, letter, arg1, rule);
    if (arg2[0]) *second = option_number(who, letter, arg2, rule);
}

// The answer to -D: this build has no demonstration mode.
[[noreturn]] static void refuse_demo_mode() {
    fputs("ratebench: demonstration mode (-D) is not available in this build.\n"
          "Demonstration mode needs two things that this build lacks:\n"
          "  - a build option that compiles demonstration mode in, and\n"
          "  - a platform mechanism that it relies on while a test runs.\n"
          "This ratebench was built without them.\n"
          "Run the test again without -D.\n",
          stdout);
    fflush(stdout);
    taskExit(1);
}

// -I level[,width]: the confidence level, 95 or 99, and the width of the
// interval in percent.
static void take_confidence_option(int c, char *arg) {
    char arg1[ARG_PART_SIZE];
    char arg2[ARG_PART_SIZE];
    break_option_args(c, arg, arg1, arg2);
    if (arg1[0]) confidence_level = option_number(GLOBAL_OPTION, c, arg1, ANY_SIZE);
    // Tests the variable rather than the argument, so an empty level, as in ",10", passes with the
    // level already set. Only these two levels have a table in confid, which gives 0 for others.
    if (confidence_level != 95 && confidence_level != 99) {
        printf("Only 95%% and 99%% confidence level is supported\n");
        fflush(stdout);
        taskExit(1);
    }
    // Percent to fraction: "99,10" sets interval to 0.1.
    if (arg2[0]) interval = option_number(GLOBAL_OPTION, c, arg2, {true, 0, INT_MAX}) / 100.0;
}

// -l length: a test of that many seconds, or below 0 of minus that many
// transactions (bytes in a stream test).
static void take_test_length(int c, char *arg) {
    // -INT_MAX at least: minus the value is the count.
    int length = option_number(GLOBAL_OPTION, c, arg, {true, -INT_MAX, INT_MAX});
    // At most one of time and count is nonzero afterwards, and the tests choose their kind of run
    // by test_time. A length of 0 clears all three.
    if (length >= 0) {
        test_time = length;
        test_trans = 0;
        test_bytes = 0;
    } else {
        // Both counts are set because the test may not be known yet: -t can follow -l. "-64K"
        // gives 65536 in each, and the request/response loop takes its number of transactions from
        // test_bytes.
        test_trans = -length;
        test_bytes = -length;
        test_time = 0;
    }
}

void scan_cmd_line(int argc, char **argv) {
    int c;

    // A name longer than 63 characters is cut to fit.
    snprintf(program_copy, sizeof program_copy, "%s", argv[0]);
    program = program_copy;

    // Every run scans its own vector from its first word, whatever the
    // scanner's variables hold after the per-run reset (they are restored
    // from the snapshot, which a later RatebenchInit may have taken in the
    // middle of an earlier scan).
    init_getopt();
    while ((c = rb_getopt(argc, argv, GLOBAL_CMD_LINE_ARGS)) != -1) {
        switch (c) {
        // An unknown option is treated like -h: the usage text, then the end of the task with
        // status 1. No break is needed, as taskExit does not return.
        case '?':
        case 'h':
            print_ratebench_usage();
            taskExit(1);
        case 'a':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &local_send_align, &local_recv_align, ANY_SIZE);
            break;
        case 'A':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &remote_send_align, &remote_recv_align, ANY_SIZE);
            break;
        // The option string gives -b an argument, as it does -w further down, so its word is
        // consumed; the scan then goes on with nothing set.
        case 'b':
            fprintf(where, "Packet burst size is not compiled in. \n");
            fflush(where);
            break;
        case 'c':
            // Tests ask only whether this is nonzero, so repeating -c changes nothing but the
            // number that dump_globals shows.
            local_cpu_usage++;
            take_cpu_rate(c, argc, argv, &local_cpu_rate);
            break;
        case 'C':
            remote_cpu_usage++;
            take_cpu_rate(c, argc, argv, &remote_cpu_rate);
            break;
        case 'd':
            debug++;
            break;
        case 'D':
            refuse_demo_mode();
        case 'f':
            libfmt = *rb_optarg;
            break;
        case 'F':
            check_text_arg(c, rb_optarg, FILL_FILE_SIZE - 1);
            strcpy(fill_file, rb_optarg);
            break;
        case 'H':
            check_text_arg(c, rb_optarg, HOST_NAME_SIZE - 1);
            strcpy(host_name, rb_optarg);
            break;
        case 'i':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &iteration_max, &iteration_min, ANY_SIZE);
            // The maximum comes first in the argument: "50,3" becomes 30 and 3. One value sets
            // both, so "10" makes exactly 10 repetitions. Nothing is raised from below, because
            // another_repetition admits the first repetition whatever the limits are.
            if (iteration_max > MAX_ITERATIONS) iteration_max = MAX_ITERATIONS;
            if (iteration_min > MAX_ITERATIONS) iteration_min = MAX_ITERATIONS;
            break;
        case 'I':
            take_confidence_option(c, rb_optarg);
            break;
        case 'l':
            take_test_length(c, rb_optarg);
            break;
        case 'n':
            shell_num_cpus = option_number(GLOBAL_OPTION, c, rb_optarg, ANY_PLAIN);
            break;
        case 'o':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &local_send_offset, &local_recv_offset, ANY_SIZE);
            break;
        case 'O':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &remote_send_offset, &remote_recv_offset,
                     ANY_SIZE);
            break;
        case 'p':
            // The range is checked on the full number before it is narrowed to 16 bits; 65535 ends
            // up stored as -1.
            test_port = static_cast<int16_t>(
                option_number(GLOBAL_OPTION, c, rb_optarg, {true, 1, 65535}));
            break;
        case 'P':
            print_headers = option_number(GLOBAL_OPTION, c, rb_optarg, ANY_SIZE);
            break;
        case 't':
            check_text_arg(c, rb_optarg, TEST_NAME_SIZE - 1);
            strcpy(test_name, rb_optarg);
            break;
        case 'v':
            verbosity = option_number(GLOBAL_OPTION, c, rb_optarg, ANY_SIZE);
            break;
        case 'w':
            fprintf(where, "Packet rate control is not compiled in.\n");
            fflush(where);
            break;
        case 'W':
            set_pair(GLOBAL_OPTION, c, rb_optarg, &send_width, &recv_width, ANY_SIZE);
            break;
        }
    }

    // The words left, from rb_optind, are test options: the client entry
    // hands them to the test-option scanner for the tests that take them.
}

// Call it after scan_cmd_line, which is what points program at a name.
void dump_globals() {
    printf("Program name: %s\n", program);
    printf("Local send alignment: %d\n", local_send_align);
    printf("Local recv alignment: %d\n", local_recv_align);
    printf("Remote send alignment: %d\n", remote_send_align);
    printf("Remote recv alignment: %d\n", remote_recv_align);
    printf("Report local CPU %d\n", local_cpu_usage);
    printf("Report remote CPU %d\n", remote_cpu_usage);
    printf("Verbosity: %d\n", verbosity);
    printf("Debug: %d\n", debug);
    // The port as the number it stands for, 0 to 65535.
    printf("Port: %d\n", static_cast<uint16_t>(test_port));
    printf("Test name: %s\n", test_name);
    printf("Test bytes: %d Test time: %d Test trans: %d\n", test_bytes, test_time, test_trans);
    printf("Host name: %s\n", host_name);
    printf("\n");
    fflush(stdout);
}
