#!/usr/bin/env bash
# The main job on loopback: a server on a free port, then a TCP stream test
# and a TCP request/response test of a few seconds each, with CPU figures of
# both sides, then the server is stopped.
#   demo.sh BIN_DIR [SECONDS]
set -euo pipefail
bin=${1:-build/bin}
seconds=${2:-4}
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
