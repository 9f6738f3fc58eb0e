#!/usr/bin/env bash
# Connections per second of ratebench's TCP_CRR (1-byte request and
# response) and TCP_CC against a bare loop of the same connections
# (bare_loops tcp_crr and tcp_cc, bench/bare_loops.cpp, built beside
# ratebench in BIN_DIR), on loopback, on the same processors
# (server on one, client on another) and for the same length.
# In each round every test runs three times back to back: ratebench with
# both CPU figures (-c -C), ratebench as built (no CPU figures: the boards'
# idle tasks wait, and the processors really go idle, as the bare loop's do:
# like for like) and the bare loop, in the reverse order in even rounds.
# The summary gives the median, the lowest and the highest of the rounds, the
# ratio of the medians and the median of the rounds' ratios: ratebench as
# built / bare, judged against 0.98, and the cost of measuring, ratebench
# with -c -C / as built.
#   conn_rate.sh BIN_DIR [SECONDS [ROUNDS]]     (defaults: 10 seconds, 5 rounds)
# SERVER_CPU and CLIENT_CPU (default 0 and 1) choose the two test processors.
# The boards claim their processors in a directory of this run's own.
set -euo pipefail

bin=${1:?usage: conn_rate.sh BIN_DIR [SECONDS [ROUNDS]]}
seconds=${2:-10}
rounds=${3:-5}
host=127.0.0.1
target_ratio=0.98

fail() { echo "conn_rate: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

check_arguments 1 ratebench ratebenchd bare_loops
need_tools taskset timeout
choose_processors
begin_work

# ---- one measurement of each kind ---------------------------------------------
# ratebench's test $1 (TCP_CRR or TCP_CC), connections per second from the
# report of verbosity 1 (the sixth field of its first line of figures: the
# terse report of a run with CPU figures gives the service demand); way $2
# is "built" or "cpu" (-c -C).
rb_conn() {
    local options=() cpu_flags=()
    [ "$1" = TCP_CRR ] && options=(-- -r "1,1")
    [ "$2" = built ] || cpu_flags=(-c -C)
    start_server ratebenchd "$bin/ratebenchd" --cpu "$server_cpu" -p PORT
    run_client ratebench "$bin/ratebench" --cpu "$client_cpu" -H "$host" -p "$port" \
        -t "$1" -l "$seconds" -P 0 -v 1 "${cpu_flags[@]}" "${options[@]}"
    figure ratebench "$(awk '$1 ~ /^[0-9]+$/ && NF >= 6 { print $6; exit }' "$work/ratebench.out")"
    stop_servers
}

# The bare loop of mode $1 (crr or cc), connections per second.
bare_conn() {
    start_server bare taskset -c "$server_cpu" "$bin/bare_loops" server "tcp_$1" "$host" PORT \
        $((seconds + 60))
    run_client bare taskset -c "$client_cpu" "$bin/bare_loops" client "tcp_$1" "$host" "$port" \
        "$seconds"
    figure bare "$(tr -d ' \n' <"$work/bare.out")"
    stop_servers
}

# ---- the rounds ----------------------------------------------------------------
printf 'conn_rate: %s s per run, %s rounds; servers on CPU %s, clients on CPU %s; %s\n' \
    "$seconds" "$rounds" "$server_cpu" "$client_cpu" "$(machine)"
# The bare loop in turn first and last, ratebench as built always next to
# it, so that a change in the machine's speed between them shows in that
# round's ratios only.
conn_rb() { # test series way
    rb_conn "$1" "$3"
    keep "${2}_$3" "$figure"
}
conn_bare() { # mode series
    bare_conn "$1"
    keep "${2}_bare" "$figure"
}
for round in $(seq "$rounds"); do
    round_figure=()
    for test in TCP_CRR:crr TCP_CC:cc; do
        name=${test%%:*} mode=${test##*:}
        if [ $((round % 2)) -eq 1 ]; then
            conn_rb "$name" "$mode" cpu; conn_rb "$name" "$mode" built; conn_bare "$mode" "$mode"
        else
            conn_bare "$mode" "$mode"; conn_rb "$name" "$mode" built; conn_rb "$name" "$mode" cpu
        fi
    done
    print_round "round $round" 28
done

line() { # label series
    local median lowest highest
    read -r median lowest highest < <(stats "$work/series/$2")
    printf '  %-50s %12.2f   (%.2f .. %.2f)\n' "$1" "$median" "$lowest" "$highest"
}
# label series-a series-b [verdict]: the ratio of the medians and the median
# and range of the rounds' ratios; the verdict, against the target, is given
# for the like-for-like ratio only.
ratio() {
    local m median lowest highest verdict=''
    m=$(medians_ratio "$2" "$3")
    read -r median lowest highest < <(rounds_ratio "$2" "$3")
    if [ -n "${4:-}" ]; then
        verdict=": $(awk -v r="$median" -v t="$target_ratio" 'BEGIN { r = sprintf("%.3f", r) + 0
                         print (r >= t ? "at least " t " of the bare loop" : "below " t " of the bare loop") }')"
    fi
    printf '  %-50s %12s   of the medians\n' "$1" "$m"
    printf '  %-50s %12.3f   (%.3f .. %.3f) of the rounds%s\n' "" "$median" "$lowest" "$highest" "$verdict"
}
compared() { # label-of-ratebench series label-of-bare
    line "$1, as built" "${2}_built"
    line "$1 -c -C" "${2}_cpu"
    line "$3" "${2}_bare"
    ratio "ratio to the bare loop, as built" "${2}_built" "${2}_bare" verdict
    ratio "cost of measuring, -c -C / as built" "${2}_cpu" "${2}_built"
}

echo
echo "median of $rounds rounds (lowest .. highest), connections per second"
echo "TCP_CRR, 1-byte request and response"
compared "ratebench -t TCP_CRR -- -r 1,1" crr "bare_loops tcp_crr"
echo "TCP_CC"
compared "ratebench -t TCP_CC" cc "bare_loops tcp_cc"
