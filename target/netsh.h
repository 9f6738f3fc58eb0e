// netsh.h - the client's global options: their variables and defaults, the
// scanner of the global options, the two-value argument splitter, the number
// parser with size suffixes, the usage text and the option dump.
#ifndef RATEBENCH_NETSH_H
#define RATEBENCH_NETSH_H

#include <stddef.h>
#include <stdint.h>

#include "run_state.h"

// Sizes of the text options, terminating NUL included.
#define HOST_NAME_SIZE 255
#define TEST_NAME_SIZE 64
#define FILL_FILE_SIZE 1024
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
extern char libfmt;
extern int confidence_level;
extern int iteration_max;
extern int iteration_min;
extern double interval;
extern int print_headers;
extern int verbosity;
extern int shell_num_cpus;
extern char fill_file[FILL_FILE_SIZE];
extern char *program;
// debug (the debug level) is declared in netlib.h.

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

// Helpers of the option scanners (the global one here and the test-option
// one in nettest_bsd). Both refuse an argument that does not fit its buffer:
// a message on stderr, then the task ends with status 1.
//
// Ends the task when the argument of option -letter is longer than most.
void check_text_arg(int letter, const char *arg, size_t most);
// break_args, after checking that each part fits in ARG_PART_SIZE.
void break_option_args(int letter, char *s, char *arg1, char *arg2);
// Sets a pair of int options from a two-value argument of option -letter,
// each part read by parse; an empty part leaves its variable as it is.
void set_pair(int letter, char *arg, int *first, int *second, int (*parse)(char *));
// The two readers of a part: a number with a size suffix (convert), and a
// plain decimal number.
int parse_size(char *text);
int parse_plain(char *text);

#endif
