// run.h - runs macset as a user would: a process of its own, its output
// captured, its end waited for within a bound; on time-out it is killed by
// its PID.
#ifndef MACSET_TESTS_RUN_H
#define MACSET_TESTS_RUN_H

#include <string>
#include <vector>

#include "../e2e/process.h"

struct RunResult {
    int status = -1;  // exit status; -1 when it had to be killed, 128 + signal when a signal ended it
    std::string out, err;
    long long ms = 0;  // from start to end
};

// Runs the program file (a path, or a name looked up in PATH) with argv
// (argv[0] as the program sees it) and standard input from /dev/null, for at
// most limit_ms.
inline RunResult RunProgram(const std::string &file, const std::vector<std::string> &argv, int limit_ms) {
    RunResult r;
    long long start = now_ms();
    Process p(argv, file);
    r.status = p.wait(limit_ms);
    r.ms = now_ms() - start;
    r.out = p.out();
    r.err = p.err();
    return r;
}

#endif
