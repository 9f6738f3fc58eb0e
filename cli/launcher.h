// launcher.h - what the host launchers share: a board in this process, and
// one entry of the module run in a task of it.
#ifndef RATEBENCH_LAUNCHER_H
#define RATEBENCH_LAUNCHER_H

#include <stdint.h>

#include <string>

// An entry of the module: a line of options and the two start flags.
typedef int (*module_entry)(char *line, int use_zbuf, int use_fastudp);

struct launch {
    int use_zbuf = 0;
    int use_fastudp = 0;
    int cpu = -1;         // the board's processor; -1: the first free one
    // The server's own: the address it listens and opens its data sockets
    // on, in network byte order (0: every local address).
    uint32_t bind_address = 0;
    // The client's own: its file of run records (empty for none, "-" for
    // standard output), the round trips kept, and the seconds between two
    // lines of progress (0: none).
    std::string json_file;
    bool latency = false;
    double interval_sec = 0;
    std::string line;     // the entry's own arguments, joined with single blanks
};

// With --help or --version as the first word, prints on standard output the
// launcher's options followed by entry_usage (the entry's own usage text), or
// the line "<program> <version>", and returns true: the program then ends
// with status 0; so does the client's --list-tests, which prints its table
// of tests, one a line. Returns false for any other command line. client:
// the launcher takes the client's own options too (--json FILE, --latency,
// --interval S); else the server's (--bind ADDR).
bool launcher_info(const char *program, int argc, char **argv, const char *entry_usage,
                   bool client);

// Reads the launcher's options (--zbuf, --fastudp N, --cpu N, and the
// client's or the server's own), which come before the entry's own, and joins the
// rest into the entry's line. Prints a message and returns false for a bad
// option or a word that holds a blank; for a word of the launcher options'
// place that starts with "--" and is no launcher option, the message
// "<program>: unknown option <word>" and the entry's usage text.
bool parse_launch(const char *program, int argc, char **argv, launch *out, bool client);

// Starts the board on the chosen processor, runs RatebenchInit, then the
// entry in a task named task_name; returns the task's exit status. With
// stop_on_signal, SIGINT and SIGTERM call stop() and end the run with 0.
// With how.latency the request/response tests keep their round trips
// (rr_latency); with how.interval_sec a task prints the entry's count so far
// on standard error every that many seconds, rounded to whole clock ticks
// (at least one).
int run_entry(const char *task_name, module_entry entry, const launch &how,
              bool stop_on_signal, void (*stop)());

#endif
