// rbshell - runs module commands on a simulated board:
//   rbshell [--cpu N] COMMAND...
// Each argument is one command line, run in order; the first that fails
// ends the run with its status. The board takes processor N, by default the
// first one that no other board holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_shell.h"
#include "cpu_claim.h"

int main(int argc, char **argv) {
    int cpu = -1;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--cpu") == 0) {
        cpu = atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: rbshell [--cpu N] COMMAND...\n");
        return 2;
    }
    if (board_start(claim_cpu("rbshell", cpu)) != 0) return 1;
    int status = 0;
    for (int i = first; i < argc && status == 0; i++) status = board_run_command(argv[i]);
    board_stop();
    return status == 0 ? 0 : (status < 0 ? 2 : status);
}
