// netsh.h - the client's global options: their variables and defaults, the
// scanner of the global options, the two-value argument splitter, the number
// parser with size suffixes, the usage text and the option dump.
#ifndef RATEBENCH_NETSH_H
#define RATEBENCH_NETSH_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "run_state.h"

// Sizes of the text options, terminating NUL included (FILL_FILE_SIZE is
// netlib.h's).
#define HOST_NAME_SIZE 255
#define TEST_NAME_SIZE 64
// Size of each part of a two-value argument ("send,recv"), NUL included.
#define ARG_PART_SIZE 1024

extern char host_name[HOST_NAME_SIZE];
extern char test_name[TEST_NAME_SIZE];
extern int16_t test_port;
extern int test_time;
extern int test_bytes;
extern int test_trans;
extern int local_send_align;
extern int local_recv_align;
extern int remote_send_align;
extern int remote_recv_align;
extern int local_send_offset;
extern int local_recv_offset;
extern int remote_send_offset;
extern int remote_recv_offset;
extern int send_width;
extern int recv_width;
extern int local_cpu_usage;
extern int remote_cpu_usage;
extern float local_cpu_rate;
extern float remote_cpu_rate;
extern int confidence_level;
extern int iteration_max;
extern int iteration_min;
extern double interval;
extern int print_headers;
extern int verbosity;
extern char *program;
// The options that the library reads (libfmt, shell_num_cpus, fill_file and
// debug) are declared in netlib.h.

// The closing paragraph of both usage texts.
#define TWO_VALUE_OPTIONS_HELP                                                       \
    "For those options taking two parms, at least one must be specified;\n"          \
    "specifying one value without a comma will set both parms to that\n"             \
    "value, specifying a value with a leading comma will set just the second\n"      \
    "parm, a value with a trailing comma will set just the first. To set\n"          \
    "each parm to unique values, specify both and separate them with a\n"            \
    "comma.\n"

// The client usage text.
extern char ratebench_usage[];

void set_defaults();
void scan_cmd_line(int argc, char **argv);
// Cuts s at its first comma: the part before goes to arg1, the part after to
// arg2; without a comma all of s goes to both. Each of arg1 and arg2 must
// hold ARG_PART_SIZE characters and each part must fit (the scanners check
// with break_option_args).
void break_args(char *s, char *arg1, char *arg2);
unsigned int convert(char *string);
void print_ratebench_usage();
void dump_globals();

// Helpers of the option scanners (the global one here, the test-option one
// in nettest_bsd and the server's in ratebenchd). They refuse an argument
// that does not fit its buffer or is not the number its option takes: a
// message on stderr, then the task ends with status 1.
//
// Ends the task when the argument of option -letter is longer than most.
void check_text_arg(int letter, const char *arg, size_t most);
// break_args, after checking that each part fits in ARG_PART_SIZE.
void break_option_args(int letter, char *s, char *arg1, char *arg2);
// How the number of an option is written and the values it may take: a
// decimal integer with an optional sign and, with size_suffix, one of the
// letters K, M, G, k, m, g after it, which scales it as convert does.
struct number_rule {
    bool size_suffix;
    long long least;
    long long most;
};
// Any int, with or without a size suffix.
constexpr number_rule ANY_SIZE = {true, INT_MIN, INT_MAX};
constexpr number_rule ANY_PLAIN = {false, INT_MIN, INT_MAX};

// The first words of the refusals of the three scanners.
#define GLOBAL_OPTION "ratebench:"
#define TEST_OPTION "ratebench: test option"
#define SERVER_OPTION "ratebenchd:"

// The value of text, the argument of option -letter (or one part of it),
// read by rule. A text that is no such number, or whose value lies outside
// rule's bounds, ends the task with status 1 after a message on stderr that
// begins with who (one of the three above) and names the option.
int option_number(const char *who, int letter, const char *text, number_rule rule);
// The same for a rate (-c, -C): a decimal fraction such as 23.5, which a
// float holds.
float option_rate(const char *who, int letter, const char *text);
// Sets a pair of int options from a two-value argument of option -letter,
// each part read by option_number; an empty part leaves its variable as it
// is.
void set_pair(const char *who, int letter, char *arg, int *first, int *second, number_rule rule);

#endif
