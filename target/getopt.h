// getopt.h - the module's own option scanner.
//
// The C library's getopt may permute the argument vector and keeps state of
// its own between calls; the module's scans must stop at the first word that
// is not an option (or just after "--") and start afresh at every run, on
// every build. So the module carries this small scanner, with names of its
// own that cannot clash with the C library's.
#ifndef RATEBENCH_GETOPT_H
#define RATEBENCH_GETOPT_H

#include "run_state.h"

// Index of the next word of argv to scan; 1 at the start of a run.
extern int rb_optind;
// Non-zero: print a diagnostic on stderr for a bad option.
extern int rb_opterr;
// The argument of the option just returned, or null.
extern char *rb_optarg;
// The option letter just looked at (also for a bad one).
extern int rb_optopt;
// The scanner's position inside the current word of grouped options; the
// empty string when the next call starts on a new word.
extern const char *place;

// Returns the next option letter of argv, as listed in optstring (a letter
// followed by ':' takes an argument, either the rest of its word or the next
// word). Returns '?' for a letter not in optstring or a missing argument,
// with a diagnostic naming argv[0] when rb_opterr is set, and -1 at the end
// of the options: at the end of argv, at a word that does not start with '-'
// (an empty word included), at a lone "-", or just after "--", which is
// consumed. Grouped letters ("-dd") are returned one by one. The vector is
// never reordered.
int rb_getopt(int argc, char *const argv[], const char *optstring);

// Starts a new scan: rb_opterr 1, rb_optind 1, place at an empty string.
void init_getopt();

#endif
