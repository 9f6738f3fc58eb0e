// ratebench.h - the client entry.
#ifndef RATEBENCH_RATEBENCH_H
#define RATEBENCH_RATEBENCH_H

// Entry flags of the last run of either entry.
extern int use_zbuf_sock_lib;
extern int use_fastudp_sock_lib;
extern int fast_udp_port;

// The start of a run of either entry: splits line into argv (ENTRY_ARGV_SIZE
// entries, argv[0] the program name), resets the run state and the option
// scanner, records the start flags and starts the library. Returns the
// argument count; a line of more words than argv holds ends the task.
int begin_entry_run(const char *program_name, char *line, char **argv, int use_zbuf,
                    int use_fastudp);

// Runs one test against a server and prints its report; returns 0 when the
// test has ended normally (a fatal error ends the task with status 1).
int ratebench(char *line, int use_zbuf, int use_fastudp);

#endif
