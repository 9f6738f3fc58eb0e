#!/bin/sh
# Every global of the module lies in one of the two groups of run data that
# the per-run reset restores or zeroes; only the idle profiler's state, the
# host's histogram of round trips and the snapshot area itself lie outside.
#   check_run_state.sh OBJDUMP LIBRARY
set -eu
objdump=$1
library=$2
kept='CalibratedLoopsSec RunningLoopCtr RunningStartTime tIdle_id ResetRunningLoopCtr CalibratedRunLoopsSec CalibrationSuspect CalibrationTaken IdleCount CpuProfileLastCheck RunningGeneration RunningStartRunNs RunningStartRunKnown MarkWdog MarkTaken MarkLoopCtr MarkTime MarkRunNs MarkRunKnown rr_latency server_bind_address ratebench_dataduplicate'

"$objdump" -t -C "$library" | awk -v kept="$kept" '
    BEGIN { n = split(kept, k, " "); for (i = 1; i <= n; i++) allowed[k[i]] = 1 }
    # symbol table lines: address flags section size name
    NF >= 5 && $(NF-2) ~ /^\.(s?data|s?bss|tdata|tbss)(\.|$)/ && $(NF-2) !~ /\.rel\.ro/ && $0 ~ / O / {
        name = $NF
        if (!(name in allowed)) { print "outside the run data: " name " (" $(NF-2) ")"; bad = 1 }
        seen[name] = 1
    }
    NF >= 5 && $(NF-2) ~ /^ratebench_(data|bss)$/ { grouped++ }
    END {
        for (name in allowed) if (!(name in seen)) { print "kept state not found: " name; bad = 1 }
        if (grouped < 10) { print "too few globals in the run data: " grouped; bad = 1 }
        exit bad
    }'
