// ratebench.h - the client entry.
#ifndef RATEBENCH_RATEBENCH_H
#define RATEBENCH_RATEBENCH_H

// The client's command line: the global options, then, for a test that
// takes them, the test options after "--".
void scan_client_args(int argc, char **argv);

// Runs one test against a server and prints its report; returns 0 when the
// test has ended with its report, 1 when it ended early without one (a fatal
// error ends the task with status 1).
int ratebench(char *line, int use_zbuf, int use_fastudp);

#endif
