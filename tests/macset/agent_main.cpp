// rbagent - the test agent of agent.h as a program, standing in for the
// board's configuration agent when a sweep runs on loopback.
//
//   rbagent [--life SECONDS]
//
// It binds port 12300 of a loopback address of its own (127.1.0.0/16),
// prints that address as its first line on standard output and answers every
// command as a board that takes it: "resetting" (2), then "ready" (3). It
// ends on SIGTERM or SIGINT, or by itself after SECONDS (default 100, at most
// 110); then it prints one line for each datagram it got, in order:
//
//   command 1: cmd_type 1 modify_mask 0x00000000 settings 0xffffffff mtu 9000 speed 65535 ...
//
// (the fields in host order), or "command N: length L" for a datagram that
// is not 136 bytes long.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent.h"

namespace {

// More commands than a life can see: each macset run waits a second at least.
constexpr size_t kScriptedCommands = 4096;
constexpr long kDefaultLife = 100;
// Below the agent's own life, so that every command of a run is answered.
constexpr long kLongestLife = 110;

uint32_t Word(const std::vector<uint8_t> &d, size_t at) {
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

unsigned Half(const std::vector<uint8_t> &d, size_t at) { return static_cast<unsigned>(d[at]) << 8 | d[at + 1]; }

void PrintCommand(size_t number, const std::vector<uint8_t> &d) {
    if (d.size() != 136) {
        printf("command %zu: length %zu\n", number, d.size());
        return;
    }
    printf("command %zu: cmd_type %u modify_mask 0x%08x settings 0x%08x mtu %u speed %u"
           " tx_pkt_threshold %u tx_pkt_waitbound %u rx_pkt_threshold %u rx_pkt_waitbound %u"
           " duplex %u socket_api %u\n",
           number, Word(d, 0), Word(d, 4), Word(d, 8), Half(d, 12), Half(d, 14), Half(d, 16), Half(d, 18),
           Half(d, 20), Half(d, 22), Half(d, 24), Half(d, 26));
}

}  // namespace

int main(int argc, char **argv) {
    long life = kDefaultLife;
    if (argc == 3 && strcmp(argv[1], "--life") == 0) {
        char *end;
        life = strtol(argv[2], &end, 10);
        if (*end != '\0' || life < 1 || life > kLongestLife) {
            fprintf(stderr, "rbagent: --life takes 1 to %ld seconds\n", kLongestLife);
            return 2;
        }
    } else if (argc != 1) {
        fprintf(stderr, "usage: rbagent [--life SECONDS]\n");
        return 2;
    }

    // Blocked before the agent's thread starts, so that only sigtimedwait
    // below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Agent agent(Script(kScriptedCommands, {Reply{2}, Reply{3}}));
    if (!agent.ok()) {
        perror("rbagent: no loopback address for the agent");
        return 1;
    }
    printf("%s\n", agent.address().c_str());
    fflush(stdout);

    struct timespec left = {life, 0};
    sigtimedwait(&stop, nullptr, &left);
    agent.Stop();
    for (size_t i = 0; i < agent.commands().size(); i++) PrintCommand(i + 1, agent.commands()[i]);
    return 0;
}
