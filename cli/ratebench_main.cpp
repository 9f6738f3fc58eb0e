// ratebench - the client on a simulated board:
//   ratebench [--zbuf] [--fastudp N] [--cpu N] [global options] [-- test options]
#include <cstdlib>

#include "launcher.h"
#include "ratebench.h"

int main(int argc, char **argv) {
    launch how;
    if (!parse_launch("ratebench", argc, argv, &how)) return 1;
    // Beside a server started on the same host, on a processor of its own.
    if (how.cpu < 0) how.cpu = allowed_cpu(1);
    return run_entry("tShell", ratebench, how, false, nullptr);
}
