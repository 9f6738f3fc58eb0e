#!/usr/bin/env bash
# What watching a run costs and shows, on loopback, with the server on one
# processor and the client on another:
#   progress   TCP_STREAM (64 KiB sends) and TCP_RR (1-byte messages), each
#              with and without --interval 1, back to back in every round;
#              the rates of the two should agree within 1 %. Rates on a
#              shared machine move by more than that from one run to the
#              next, so the script also gives what the progress task itself
#              ran (the host's account of its thread, read while the client
#              runs) as a share of the run: the most it can take from the
#              loop, which shares its processor
#   latency    ratebench --latency -t TCP_RR and -t UDP_RR with 14-byte
#              messages against sockperf ping-pong --full-rtt -m 14 (its
#              smallest message) over TCP and UDP: mean, median, 90th, 99th
#              and 99.9th percentile and longest round trip, in microseconds
# No CPU figures are asked for, so the boards' idle tasks wait and nothing
# spins beside the tests, as beside the peer.
#   run_watch.sh BIN_DIR [SECONDS [ROUNDS]]     (defaults: 10 seconds, 5 rounds)
# SERVER_CPU and CLIENT_CPU as for compare.sh.
set -euo pipefail

bin=${1:?usage: run_watch.sh BIN_DIR [SECONDS [ROUNDS]]}
seconds=${2:-10}
rounds=${3:-5}
host=127.0.0.1

fail() { echo "run_watch: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

check_arguments 2 ratebench ratebenchd
if ! command -v sockperf >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] || fail "sockperf is missing; run as root or: apt-get install sockperf"
    echo "run_watch: installing sockperf" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends sockperf >&2 ||
        fail "cannot install sockperf"
fi
choose_processors
begin_work

start_ratebenchd() {
    start_server ratebenchd "$bin/ratebenchd" --cpu "$server_cpu" -p PORT
    rb_port=$port
}

# ---- progress ------------------------------------------------------------------
# The run time the host has given the thread tProgress of process $1 so
# far, in ns, or nothing.
progress_ns() {
    local task name
    for task in /proc/"$1"/task/*; do
        read -r name 2>/dev/null <"$task/comm" || continue
        if [ "$name" = tProgress ]; then
            awk '{ print $1 }' "$task/schedstat" 2>/dev/null
            return 0
        fi
    done
}

rb_rate() { # launcher-options... -- test and its options: the terse figure
    local options=()
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    local status=0 ns last=0 child
    timeout --kill-after=5 $((seconds + 60)) "$bin/ratebench" "${options[@]}" --cpu "$client_cpu" \
        -H "$host" -p "$rb_port" -l "$seconds" -P 0 -v 0 -f m "$@" >"$work/rb.out" 2>&1 </dev/null &
    client=$!
    # timeout's child is the board; its progress task's account grows until
    # the run ends.
    while kill -0 "$client" 2>/dev/null; do
        child=
        # The file has no newline: read sets child and fails.
        read -r child _ 2>/dev/null <"/proc/$client/task/$client/children" || true
        if [ -n "$child" ]; then
            ns=$(progress_ns "$child")
            [ -z "$ns" ] || last=$ns
        fi
        sleep 0.2
    done
    wait "$client" || status=$?
    client=
    [ "$status" -eq 0 ] || { cat "$work/rb.out" >&2; fail "ratebench failed (status $status)"; }
    progress_share=$(awk -v ns="$last" -v s="$seconds" 'BEGIN { printf "%.6f", ns / (s * 1e9) * 100 }')
    # The progress lines went to standard error, into the same file: the
    # figure is the line that is a number.
    figure rb "$(grep -E '^ *[0-9]+(\.[0-9]+)? *$' "$work/rb.out" | tr -d ' ')"
}

progress_round() {
    local kind with
    for kind in stream rr; do
        for with in $([ $((round % 2)) -eq 1 ] && echo "off on" || echo "on off"); do
            local options=()
            [ "$with" = on ] && options=(--interval 1)
            if [ "$kind" = stream ]; then
                rb_rate "${options[@]}" -- -t TCP_STREAM -- -m 65536
            else
                rb_rate "${options[@]}" -- -t TCP_RR -- -r 1,1
            fi
            keep "${kind}_$with" "$figure"
            [ "$with" = off ] || keep "${kind}_progress_share" "$progress_share"
        done
    done
}

# ---- latency -------------------------------------------------------------------
# The figures of a --latency block, or of sockperf's summary, as
# "mean median p90 p99 p999 max" in microseconds.
rb_latency() { # test
    run_client rb_lat "$bin/ratebench" --latency --cpu "$client_cpu" -H "$host" \
        -p "$rb_port" -t "$1" -l "$seconds" -P 0 -- -r 14,14
    awk '/^Round trip \(usec\)/ { getline; getline; print; exit }' "$work/rb_lat.out" >"$work/figures"
    [ -s "$work/figures" ] || { cat "$work/rb_lat.out" >&2; fail "no round trips from ratebench"; }
}
sockperf_latency() { # [--tcp]
    start_server sockperf taskset -c "$server_cpu" sockperf server "$@" -i "$host" -p PORT
    run_client sockperf taskset -c "$client_cpu" sockperf ping-pong "$@" -i "$host" -p "$port" \
        -t "$seconds" -m 14 --full-rtt
    stop_servers
    sed 's/\x1b\[[0-9;]*m//g' "$work/sockperf.out" | awk '
        /avg-rtt=/ { sub(/.*avg-rtt=/, ""); mean = $1 + 0 }
        /<MAX> observation/ { max = $NF }
        /percentile 99.900/ { p999 = $NF }
        /percentile 99.000/ { p99 = $NF }
        /percentile 90.000/ { p90 = $NF }
        /percentile 50.000/ { p50 = $NF }
        END { if (max != "") print mean, p50, p90, p99, p999, max }' >"$work/figures"
    [ -s "$work/figures" ] || { cat "$work/sockperf.out" >&2; fail "no round trips from sockperf"; }
}
keep_latency() { # prefix
    local names=(mean median p90 p99 p999 max) values i
    read -r -a values <"$work/figures"
    for i in "${!names[@]}"; do keep "${1}_${names[$i]}" "${values[$i]}"; done
}
latency_round() {
    start_ratebenchd
    rb_latency TCP_RR
    keep_latency tcp_rb
    rb_latency UDP_RR
    keep_latency udp_rb
    stop_servers
    sockperf_latency --tcp
    keep_latency tcp_sockperf
    sockperf_latency
    keep_latency udp_sockperf
}

printf 'run_watch: %s s per run, %s rounds; servers on CPU %s, clients on CPU %s; %s\n' \
    "$seconds" "$rounds" "$server_cpu" "$client_cpu" "$(machine)"
for round in $(seq "$rounds"); do
    round_figure=()
    start_ratebenchd
    progress_round
    stop_servers
    latency_round
    print_round "round $round" 20
done

median() { stats "$work/series/$1" | awk '{ printf "%.2f", $1 }'; }
echo
echo "median of $rounds rounds"
for kind in stream rr; do
    label=$([ "$kind" = stream ] && echo "TCP_STREAM -m 65536, 10^6 bits/s" || echo "TCP_RR -r 1,1, transactions/s")
    read -r r lowest highest < <(rounds_ratio "${kind}_on" "${kind}_off")
    # The rounds' ratios spread as the machine's speed moves between two
    # runs; a spread wider than 1 % either way cannot show a difference of
    # 1 %, and the progress task's own share of the processor is then the
    # figure that does.
    printf '  %-40s without %12s   with --interval 1 %12s   ratio %.4f (rounds %.4f .. %.4f)%s\n' \
        "$label" "$(median "${kind}_off")" "$(median "${kind}_on")" "$r" "$lowest" "$highest" \
        "$(awk -v r="$r" -v lo="$lowest" -v hi="$highest" 'BEGIN {
            if (lo < 0.99 || hi > 1.01) print ": the rounds spread wider than 1 %"
            else print (r >= 0.99 && r <= 1.01 ? ": within 1 %" : ": NOT within 1 %") }')"
    read -r share lowest highest < <(stats "$work/series/${kind}_progress_share")
    printf '  %-40s the progress task ran %.4f %% of the run (%.4f .. %.4f): %s\n' "" "$share" \
        "$lowest" "$highest" \
        "$(awk -v s="$highest" 'BEGIN { print (s <= 1 ? "it can take at most that from the loop, within 1 %" : "MORE than 1 %") }')"
done
echo "round trips, microseconds: mean, median, 90th, 99th, 99.9th percentile, longest"
for proto in tcp udp; do
    for side in rb sockperf; do
        label=$([ "$side" = rb ] && echo "ratebench --latency -t ${proto^^}_RR -r 14,14" ||
                echo "sockperf ping-pong $([ "$proto" = tcp ] && echo "--tcp ")-m 14 --full-rtt")
        printf '  %-50s' "$label"
        for name in mean median p90 p99 p999 max; do printf ' %9s' "$(median "${proto}_${side}_${name}")"; done
        echo
    done
done
