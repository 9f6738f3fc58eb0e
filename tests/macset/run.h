// run.h - runs macset as a user would: a process of its own, its output
// captured, its end waited for within a bound; on time-out it is killed by
// its PID.
#ifndef MACSET_TESTS_RUN_H
#define MACSET_TESTS_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

inline long long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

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
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    long long start = MonotonicMs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execvp(file.c_str(), args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&r.out, &r.err};
    bool killed = false;
    int open_pipes = 2;
    long long until = start + limit_ms;
    // Both pipes reach their end when the program ends; the bound ends the
    // wait otherwise.
    while (open_pipes > 0) {
        long long left = until - MonotonicMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_pipes--;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);  // it has ended, or SIGKILL ends it
    r.ms = MonotonicMs() - start;
    for (struct pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    if (!killed) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

#endif
