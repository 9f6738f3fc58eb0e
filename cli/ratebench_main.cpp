// ratebench - the client on a simulated board:
//   ratebench [--zbuf] [--fastudp N] [--cpu N] [global options] [-- test options]
//   ratebench --help | --version
#include <cstdlib>

#include "cpu_claim.h"
#include "launcher.h"
#include "netsh.h"
#include "ratebench.h"

int main(int argc, char **argv) {
    if (launcher_info("ratebench", argc, argv, ratebench_usage)) return 0;
    launch how;
    if (!parse_launch("ratebench", argc, argv, &how)) return 1;
    // A processor that no other board of this host holds.
    how.cpu = claim_cpu("ratebench", how.cpu);
    return run_entry("tShell", ratebench, how, false, nullptr);
}
