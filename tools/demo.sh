#!/usr/bin/env bash
# The main job on loopback: builds the two programs it runs, starts a server
# on a free port, then runs a TCP stream test and a TCP request/response test
# of a few seconds each, with CPU figures of both sides, and stops the server.
# What is missing is installed first; that and the build write to a log,
# shown (its end) only when they fail.
#   demo.sh [BUILD_DIR [SECONDS]]      (JOBS: the build's parallel jobs)
set -euo pipefail
build=${1:-build}
seconds=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
build_log=$build/demo-build.log
bin=$build/bin

echo "demo: building ratebench and ratebenchd in $build/ (log: $build_log)," \
     "then a TCP_STREAM and a TCP_RR test of $seconds s each against a server on loopback"
mkdir -p "$build"
if ! { "$root/tools/install-deps.sh" demo &&
       cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "${JOBS:-$(nproc)}" --target ratebench ratebenchd; } >"$build_log" 2>&1
then
    echo "demo: the build failed; the end of its log ($build_log):" >&2
    tail -n 25 "$build_log" >&2
    exit 1
fi
echo

log=$(mktemp)
server=
stop_server() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -TERM "$server"
        wait "$server" || true
    fi
    rm -f "$log"
}
trap stop_server EXIT

# A port that is free: the server says so by starting and staying up.
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$bin/ratebenchd" -p "$port" >"$log" 2>&1 </dev/null &
    server=$!
    for wait in $(seq 50); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break 2; fi
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    wait "$server" 2>/dev/null || true
    server=
done
[ -n "$server" ] || { echo "demo: could not start ratebenchd" >&2; cat "$log" >&2; exit 1; }
head -n 1 "$log"
echo

"$bin/ratebench" -H 127.0.0.1 -p "$port" -t TCP_STREAM -l "$seconds" -c -C
echo
"$bin/ratebench" -H 127.0.0.1 -p "$port" -t TCP_RR -l "$seconds" -c -C
