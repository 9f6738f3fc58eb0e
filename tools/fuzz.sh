#!/bin/sh
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a set time.
#   tools/fuzz.sh [SECONDS_PER_FUZZER] [PROCESSES]
# SECONDS_PER_FUZZER defaults to 60; each fuzzer runs in turn in one process.
# With PROCESSES of 3 or more the fuzzers run at the same time in that many
# processes in all (the first fuzzer gets the first, fourth, ... of them),
# each on a processor of its own, or in turn on the processors allowed when
# there are more processes than those (a fuzzing process waits for the
# board's tasks much of the time, so two a processor run nearly twice the
# inputs).
# Prints, per fuzzer, the inputs run, the rate and the failures found; ends
# non-zero when any fuzzer found a crash, a sanitizer's report, a hang or a
# leak (its input is kept in build-fuzz/fuzz-run/FUZZER/artifacts).
# The build directory is build-fuzz, or RATEBENCH_FUZZ_BUILD.
set -eu

seconds=${1:-60}
processes=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RATEBENCH_FUZZ_BUILD:-$root/build-fuzz}
fuzzers="fuzz_server fuzz_server_zbuf fuzz_client"

"$root/tools/install-deps.sh" fuzz

# Every object of the module and the stand-in is instrumented for the
# fuzzers and the sanitizers. The board's tasks are entered through the
# kernel's one entry type whatever their own (taskSpawn's FUNCPTR), which
# clang's function-type check would report at every task's start.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function"
flags="$flags -fno-sanitize-recover=all -fno-omit-frame-pointer"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRATEBENCH_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $fuzzers fuzz_seeds

run="$build/fuzz-run"
rm -rf "$run/seeds"
mkdir -p "$run/seeds/server" "$run/seeds/client"
"$build/bin/fuzz_seeds" "$run/seeds/server" "$run/seeds/client"

# The processors this script may use, one a line.
cpus=$(awk '/^Cpus_allowed_list/ {
    n = split($2, parts, ",")
    for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) print c }
        else print parts[i]
    }
}' /proc/self/status)
cpu_count=$(echo "$cpus" | wc -l)

# One fuzzing process: fuzzer, its number, its processor. It stops at its
# first failing input (kept in the fuzzer's artifacts); the fuzzer's other
# processes, which share its corpus, go on. libFuzzer's own -timeout is off
# (0): it would arm a process-wide SIGALRM interval timer, and SIGALRM is
# the module's test timer. The fuzzers bound every wait themselves and
# report an input that runs longer than 120 s as a hang; timeout(1) bounds
# each process.
#
# Most client inputs end the run's task on a bad answer, which keeps its
# rings (tools/lsan.supp), some kilobytes an input. libFuzzer's leak check
# after each such input would scan the whole heap, at a fifth of the rate;
# instead the client fuzzer runs in spans of at most 300 s, each a process
# of its own whose end checks its leaks (any leak but those fails it) and
# gives back what the runs kept. The spans share the corpus, so each goes on
# from where the last one stopped.
start_process() {
    fuzzer=$1 number=$2 cpu=$3
    dir="$run/$fuzzer"
    case "$fuzzer" in
        fuzz_client) seeds="$run/seeds/client" leaks=-detect_leaks=0 span=300
                     lsan="suppressions=$root/tools/lsan.supp:print_suppressions=0" ;;
        *) seeds="$run/seeds/server" leaks=-detect_leaks=1 span=$seconds lsan="" ;;
    esac
    (
        left=$seconds
        while [ "$left" -gt 0 ]; do
            this=$left
            [ "$this" -gt "$span" ] && this=$span
            ASAN_OPTIONS="quarantine_size_mb=64:malloc_context_size=20" \
            UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
            LSAN_OPTIONS="$lsan" \
            timeout --kill-after=30 $((this + 300)) taskset -c "$cpu" "$build/bin/$fuzzer" \
                -max_total_time="$this" -timeout=0 -max_len=2048 -rss_limit_mb=4096 "$leaks" \
                -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
                "$dir/corpus" "$seeds" >>"$dir/log.$number" 2>&1 || exit 1
            left=$((left - this))
        done
    ) &
    echo $! >"$dir/pid.$number"
}

# Waits for a fuzzer's processes; prints its line and its failures.
report() {
    fuzzer=$1
    dir="$run/$fuzzer"
    failed=0
    for pidfile in "$dir"/pid.*; do
        wait "$(cat "$pidfile")" || failed=1
    done
    inputs=$(cat "$dir"/log.* | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
    # libFuzzer also keeps inputs slower than 10 s (slow-unit-*): no failure.
    found=$(find "$dir/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
    echo "fuzz: $fuzzer: $inputs inputs, $(ls "$dir"/log.* | wc -l) processes of at most $seconds s," \
         "about $((inputs / seconds)) inputs/s; $found failing inputs"
    if [ "$failed" -ne 0 ] || [ "$found" -ne 0 ]; then
        cat "$dir"/log.* | grep -E '^(fuzz:|==[0-9]+==ERROR|SUMMARY|.*runtime error)' | head -20 || true
        find "$dir/artifacts" -type f ! -name 'slow-unit-*'
        status=1
    fi
}

status=0
for fuzzer in $fuzzers; do
    rm -rf "$run/$fuzzer/artifacts" "$run/$fuzzer"/log.* "$run/$fuzzer"/pid.*
    mkdir -p "$run/$fuzzer/corpus" "$run/$fuzzer/artifacts"
done
if [ "$processes" -lt 3 ]; then
    for fuzzer in $fuzzers; do
        start_process "$fuzzer" 1 "$(echo "$cpus" | head -n 1)"
        report "$fuzzer"
    done
else
    i=0
    while [ "$i" -lt "$processes" ]; do
        cpu=$(echo "$cpus" | sed -n "$((i % cpu_count + 1))p")
        # shellcheck disable=SC2086
        set -- $fuzzers
        shift $((i % 3))
        start_process "$1" "$i" "$cpu"
        i=$((i + 1))
    done
    for fuzzer in $fuzzers; do report "$fuzzer"; done
fi
exit $status
