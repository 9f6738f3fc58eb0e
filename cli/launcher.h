// launcher.h - what the host launchers share: a board in this process, and
// one entry of the module run in a task of it.
#ifndef RATEBENCH_LAUNCHER_H
#define RATEBENCH_LAUNCHER_H

#include <string>

// An entry of the module: a line of options and the two start flags.
typedef int (*module_entry)(char *line, int use_zbuf, int use_fastudp);

struct launch {
    int use_zbuf = 0;
    int use_fastudp = 0;
    int cpu = -1;         // the board's processor; -1: the first free one
    std::string line;     // the entry's own arguments, joined with single blanks
};

// With --help or --version as the first word, prints on standard output the
// launcher's options followed by entry_usage (the entry's own usage text), or
// the line "<program> <version>", and returns true: the program then ends
// with status 0. Returns false for any other command line.
bool launcher_info(const char *program, int argc, char **argv, const char *entry_usage);

// Reads the launcher's options (--zbuf, --fastudp N, --cpu N), which come
// before the entry's own, and joins the rest into the entry's line. Prints a
// message and returns false for a bad option or a word that holds a blank.
bool parse_launch(const char *program, int argc, char **argv, launch *out);

// Starts the board on the chosen processor, runs RatebenchInit, then the
// entry in a task named task_name; returns the task's exit status. With
// stop_on_signal, SIGINT and SIGTERM call stop() and end the run with 0.
int run_entry(const char *task_name, module_entry entry, const launch &how,
              bool stop_on_signal, void (*stop)());

#endif
