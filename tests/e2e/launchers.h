// launchers.h - the launchers of either build as processes: the native ones
// directly, the big-endian ones under qemu-ppc; a server on a free port.
#ifndef RATEBENCH_TESTS_LAUNCHERS_H
#define RATEBENCH_TESTS_LAUNCHERS_H

#include <string>
#include <vector>

#include "process.h"

// The programs of one build.
struct Build {
    std::string name;
    std::string bin_dir;
    bool under_qemu;
};

inline const Build kNative = {"Native", RATEBENCH_BIN_DIR, false};
inline const Build kPowerPC = {"PowerPC", RATEBENCH_PPC_BIN_DIR, true};

// The argv that runs program of build with args.
inline std::vector<std::string> cmd(const Build &build, const std::string &program,
                                    std::vector<std::string> args) {
    args.insert(args.begin(), build.bin_dir + "/" + program);
    if (build.under_qemu) args.insert(args.begin(), {QEMU_PPC, "-L", "/usr/powerpc-linux-gnu"});
    return args;
}

inline std::vector<std::string> cmd(const std::string &program, std::vector<std::string> args) {
    return cmd(kNative, program, std::move(args));
}

// A server on a free port, ready for connections.
class Server {
public:
    // A port that is free when chosen may be taken before the server binds
    // it: then the server ends, and another port is tried.
    explicit Server(std::vector<std::string> extra = {}, const Build &build = kNative) {
        for (int attempt = 0; attempt < 5 && !started_; attempt++) {
            delete process_;
            port_ = free_port();
            std::vector<std::string> args = extra;
            args.push_back("-p");
            args.push_back(std::to_string(port_));
            process_ = new Process(cmd(build, "ratebenchd", args));
            if (!process_->wait_for_output("Starting ratebenchd at port " + std::to_string(port_) + "\n",
                                           20000))
                continue;
            // Listening follows the message: a listener that is this
            // server's own, not whatever else holds the port.
            for (int i = 0; i < 500 && !started_ && process_->wait(0) == -1; i++) {
                started_ = listening_in(process_->pid(), port_);
                if (!started_) usleep(10000);
            }
        }
    }
    ~Server() { delete process_; }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool started() const { return started_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    Process &process() { return *process_; }

private:
    int port_ = 0;
    Process *process_ = nullptr;
    bool started_ = false;
};

#endif
