// agent.h - a configuration agent for the tests: a UDP responder on port
// 12300 of a loopback address of its own, which keeps every command it gets
// and answers each one as its script says.
//
// Each agent takes the first free address of 127.1.0.0/16 from a start that
// depends on the process, so tests running side by side never share one.
#ifndef MACSET_TESTS_AGENT_H
#define MACSET_TESTS_AGENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <stdint.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Where an answer comes from.
enum class From {
    kAgent,         // the agent's own address and port
    kOtherPort,     // the agent's address, another port
    kOtherAddress,  // another host: 127.0.0.2
};

struct Reply {
    int8_t code;         // byte 0 of the answer
    size_t length = 25;  // the answer's length
    From from = From::kAgent;
};

// The answers to the first, second, ... command, sent as soon as it comes;
// a command beyond the script gets none.
using Script = std::vector<std::vector<Reply>>;

// count datagrams from a stranger (25 bytes, code 1: "not supported"),
// then the agent's answer.
inline std::vector<Reply> AfterStrangers(From stranger, int count, Reply answer) {
    std::vector<Reply> replies(static_cast<size_t>(count), Reply{1, 25, stranger});
    replies.push_back(answer);
    return replies;
}

class Agent {
public:
    explicit Agent(Script script) : script_(std::move(script)) {
        if (!BindAgent()) return;
        other_port_ = BoundSocket(addr_.sin_addr.s_addr, 0);
        other_address_ = BoundSocket(inet_addr("127.0.0.2"), 0);
        if (other_port_ < 0 || other_address_ < 0) return;
        thread_ = std::thread([this] { Serve(); });
        ok_ = true;
    }
    ~Agent() {
        Stop();
        for (int s : {sock_, other_port_, other_address_})
            if (s >= 0) close(s);
    }

    // Bound and serving (until Stop).
    bool ok() const { return ok_; }
    // The agent's address, dotted.
    std::string address() const {
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &addr_.sin_addr, text, sizeof text) ? text : "";
    }
    // Ends the agent; after that, commands() is complete.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The datagrams received, in order.
    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }

private:
    static constexpr long long kLifeMs = 120000;  // an agent ends by itself after this

    static int BoundSocket(in_addr_t address, uint16_t port, struct sockaddr_in *bound = nullptr) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = address;
        if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            int error = errno;
            close(s);
            errno = error;
            return -1;
        }
        if (bound != nullptr) *bound = addr;
        return s;
    }

    bool BindAgent() {
        uint32_t start = static_cast<uint32_t>(getpid()) * 251u;
        for (uint32_t i = 0; i < 512; i++) {
            uint32_t host = 0x7F010000u | ((start + i) % 0xFFFEu + 1u);  // 127.1.0.1 to 127.1.255.254
            sock_ = BoundSocket(htonl(host), 12300, &addr_);
            if (sock_ >= 0) return true;
            if (errno != EADDRINUSE) return false;
        }
        return false;
    }

    static long long NowMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }

    void Serve() {
        long long until = NowMs() + kLifeMs;
        while (NowMs() < until) {
            struct pollfd p = {sock_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                if (stop_) break;  // and nothing is left to read
                continue;
            }
            uint8_t buf[512];
            struct sockaddr_in from;
            socklen_t fromlen = sizeof from;
            ssize_t got =
                recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
            if (got < 0) continue;
            commands_.emplace_back(buf, buf + got);
            if (commands_.size() > script_.size()) continue;
            for (const Reply &reply : script_[commands_.size() - 1]) Answer(reply, from);
        }
    }

    void Answer(const Reply &reply, const struct sockaddr_in &to) {
        std::vector<uint8_t> answer(reply.length, 0xA5);
        answer[0] = static_cast<uint8_t>(reply.code);
        int s = reply.from == From::kAgent ? sock_ : reply.from == From::kOtherPort ? other_port_ : other_address_;
        sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    }

    Script script_;
    int sock_ = -1, other_port_ = -1, other_address_ = -1;
    struct sockaddr_in addr_ = {};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::vector<std::vector<uint8_t>> commands_;
};

#endif
