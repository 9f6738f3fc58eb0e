// ratebench - the client on a simulated board:
//   ratebench [--zbuf] [--fastudp N] [--cpu N] [--json FILE] [--latency] [--interval S]
//             [global options] [-- test options]
//   ratebench --help | --version
#include <time.h>

#include "cpu_claim.h"
#include "launcher.h"
#include "netsh.h"
#include "ratebench.h"
#include "run_record.h"

int main(int argc, char **argv) {
    if (launcher_info("ratebench", argc, argv, ratebench_usage, true)) return 0;
    launch how;
    if (!parse_launch("ratebench", argc, argv, &how, true)) return 1;
    // The file of records is opened before the run: no run is made that
    // could not be recorded.
    int record_fd = -1;
    if (!how.json_file.empty() && (record_fd = open_run_record("ratebench", how.json_file)) < 0)
        return 1;
    // A processor that no other board of this host holds.
    how.cpu = claim_cpu("ratebench", how.cpu);
    time_t start_time = time(nullptr);
    int status = run_entry("tShell", ratebench, how, false, nullptr);
    if (record_fd < 0) return status;
    // Only a run that ended with its report has a record.
    if (status == 0 &&
        !append_run_record("ratebench", how.json_file, record_fd,
                           run_record(how, start_time)))
        return 1;
    return status;
}
