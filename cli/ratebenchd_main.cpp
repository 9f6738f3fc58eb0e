// ratebenchd - the server on a simulated board:
//   ratebenchd [--zbuf] [--fastudp N] [--cpu N] [--bind ADDR] [-d] [-n cpus] [-p port]
//   ratebenchd --help | --version
// SIGINT and SIGTERM stop it through kill_ratebenchd.
#include "cpu_claim.h"
#include "launcher.h"
#include "nettest_bsd.h"
#include "ratebenchd.h"

int main(int argc, char **argv) {
    if (launcher_info("ratebenchd", argc, argv, ratebenchd_usage, false)) return 0;
    launch how;
    if (!parse_launch("ratebenchd", argc, argv, &how, false)) return 1;
    server_bind_address = how.bind_address;
    how.cpu = claim_cpu("ratebenchd", how.cpu);
    return run_entry("tShell", ratebenchd, how, true, kill_ratebenchd);
}
