// process.h - real processes for the end-to-end tests: started with their
// output captured, waited for with a bound, ended by their PID.
#ifndef RATEBENCH_TESTS_PROCESS_H
#define RATEBENCH_TESTS_PROCESS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

inline long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class Process {
public:
    // Runs file (a path, or a name looked up in PATH; by default argv[0])
    // with argv, argv[0] as the program sees it. Its standard input is empty,
    // or with_input a pipe that input() writes and end_input() closes.
    explicit Process(const std::vector<std::string> &argv, const std::string &file = "",
                     bool with_input = false) {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe(out) != 0 || pipe(err) != 0 || (with_input && pipe(in) != 0)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            dup2(with_input ? in[0] : open("/dev/null", O_RDONLY), 0);
            for (int fd = 3; fd < 64; fd++) close(fd);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(file.empty() ? args[0] : file.c_str(), args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (with_input) {
            close(in[0]);
            in_fd_ = in[1];
        }
    }
    ~Process() {
        end_input();
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            wait(10000);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }

    // Reads what is there; waits at most ms for the text to appear on stdout.
    bool wait_for_output(const std::string &text, int ms) {
        long long until = now_ms() + ms;
        while (out_.find(text) == std::string::npos) {
            long long left = until - now_ms();
            if (left <= 0 || !pump(static_cast<int>(left))) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits at most ms for the end; the exit status, or -1 on time-out, or
    // 128 + the signal that ended it.
    int wait(int ms) {
        long long until = now_ms() + ms;
        while (!ended_) {
            int status;
            struct rusage usage;
            pid_t r = wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                ended_ = true;
                peak_kb_ = usage.ru_maxrss;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            long long left = until - now_ms();
            if (left <= 0) return -1;
            pump(left < 50 ? static_cast<int>(left) : 50);
        }
        while (pump(0)) {
        }
        return status_;
    }

    // Writes text to the standard input; true when all of it went.
    bool input(const std::string &text) {
        ::signal(SIGPIPE, SIG_IGN);  // a program that has ended reads no more
        return in_fd_ >= 0 && write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void end_input() {
        if (in_fd_ >= 0) close(in_fd_);
        in_fd_ = -1;
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0 && !ended_) kill(pid_, sig);
    }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // The most memory the process held at once, in kilobytes, once it has
    // ended (-1 before).
    long peak_kb() const { return peak_kb_; }

private:
    // Reads from both pipes for at most ms; false when nothing more can come.
    bool pump(int ms) {
        struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0) return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                any = true;
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
    bool ended_ = false;
    int status_ = -1;
    long peak_kb_ = -1;
    std::string out_, err_;
};

// A directory of its own for the boards' processor claims: the boards
// started while it exists claim their processors there (RATEBENCH_LOCK_DIR),
// so that boards of tests run side by side never see each other's claims.
// Afterwards the variable is as it was before.
class LockDir {
public:
    LockDir() {
        const char *before = getenv("RATEBENCH_LOCK_DIR");
        if (before != nullptr) before_ = before;
        had_before_ = before != nullptr;
        char path[] = "/tmp/ratebench-claims.XXXXXX";
        if (mkdtemp(path) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = path;
        setenv("RATEBENCH_LOCK_DIR", path, 1);
    }
    ~LockDir() {
        if (DIR *dir = opendir(path_.c_str())) {
            while (struct dirent *e = readdir(dir))
                if (e->d_name[0] != '.') unlink((path_ + "/" + e->d_name).c_str());
            closedir(dir);
        }
        rmdir(path_.c_str());
        if (had_before_) setenv("RATEBENCH_LOCK_DIR", before_.c_str(), 1);
        else unsetenv("RATEBENCH_LOCK_DIR");
    }
    LockDir(const LockDir &) = delete;
    LockDir &operator=(const LockDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_, before_;
    bool had_before_ = false;
};

// The claims of this test process's boards (each test case runs in a
// process of its own).
inline LockDir test_lock_dir;

// TCP socket states as /proc/net/tcp shows them.
constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpListen = 0x0A;

// How many TCP sockets in the given state process pid holds, with the given
// local port (any port when port is -1): sockets of /proc/net/tcp that are
// also among the process's descriptors, so that another program's sockets
// do not count.
inline int tcp_sockets_in(pid_t pid, unsigned state, int port = -1) {
    FILE *table = fopen("/proc/net/tcp", "r");
    if (table == nullptr) return 0;
    char line[512];
    std::vector<std::string> sockets;
    while (fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port = 0, found_state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &local_port,
                   &found_state, &inode) == 3 &&
            found_state == state && (port < 0 || local_port == static_cast<unsigned>(port)))
            sockets.push_back("socket:[" + std::to_string(inode) + "]");
    }
    fclose(table);
    if (sockets.empty()) return 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) return 0;
    int count = 0;
    while (struct dirent *e = readdir(dir)) {
        char target[64];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        for (const std::string &s : sockets) count += s == target;
    }
    closedir(dir);
    return count;
}

// Whether process pid itself listens on port.
inline bool listening_in(pid_t pid, int port) { return tcp_sockets_in(pid, kTcpListen, port) > 0; }

// The number that follows prefix in text, or -1.
inline double number_after(const std::string &text, const std::string &prefix) {
    size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : strtod(text.c_str() + at + prefix.size(), nullptr);
}

// A loopback port that is free at the moment.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// A connected control socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

#endif
