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
    explicit Server(std::vector<std::string> extra = {}, const Build &build = kNative)
        : port_(free_port()) {
        extra.push_back("-p");
        extra.push_back(std::to_string(port_));
        process_ = new Process(cmd(build, "ratebenchd", extra));
        started_ = process_->wait_for_output("Starting ratebenchd at port " + std::to_string(port_) + "\n", 20000);
        // Listening follows the message; wait until a connection is taken.
        for (int i = 0; started_ && i < 250; i++) {
            int s = connect_loopback(port_);
            if (s >= 0) {
                close(s);
                return;
            }
            usleep(20000);
        }
        started_ = false;
    }
    ~Server() { delete process_; }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool started() const { return started_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    Process &process() { return *process_; }

private:
    int port_;
    Process *process_;
    bool started_ = false;
};

#endif
