#!/usr/bin/env bash
# ratebench's zero-copy stream tests against its plain ones, on loopback, on
# the same CPUs (server on one processor, client on another) and for the same
# length, both sides of the same form (ratebenchd --zbuf with ratebench
# --zbuf, and both without):
#   TCP_STREAM with 64 KiB sends              10^6 bits/s
#   UDP_STREAM of 1472-byte datagrams         10^6 bits/s sent and arrived
# No CPU figures are asked for, so the boards' idle tasks wait and both
# forms run on processors that really go idle.
# The host has no zero-copy sockets: the kernel stand-in's zero-copy calls
# copy, as the plain calls do, so the ratio zbuf / plain is expected to be
# near 1 here; on the board it measures what the copies cost.
# In each round the two forms run back to back, plain first in odd rounds and
# last in even ones; the summary gives the median, the lowest and the highest
# of the rounds, the ratio of the medians and the median of the rounds'
# ratios (zbuf / plain).
#   zbuf.sh BIN_DIR [SECONDS [ROUNDS]]     (defaults: 10 seconds, 5 rounds)
# SERVER_CPU and CLIENT_CPU (default 0 and 1) choose the two test processors.
# The boards claim their processors in a directory of this run's own.
set -euo pipefail

bin=${1:?usage: zbuf.sh BIN_DIR [SECONDS [ROUNDS]]}
seconds=${2:-10}
rounds=${3:-5}
host=127.0.0.1
# How far from 1 the rounds' median ratio may be and still be called near 1.
near=0.1

fail() { echo "zbuf: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

check_arguments 1 ratebench ratebenchd
need_tools taskset timeout
choose_processors
begin_work

# Both tests with both sides of one form: $1 is "plain" or "zbuf". The
# figures go to the series of that form.
form_runs() {
    local form=$1 flags=()
    if [ "$form" = zbuf ]; then flags=(--zbuf); fi
    start_server ratebenchd "$bin/ratebenchd" "${flags[@]}" --cpu "$server_cpu" -p PORT

    run_client tcp_stream "$bin/ratebench" "${flags[@]}" --cpu "$client_cpu" -H "$host" -p "$port" \
        -t TCP_STREAM -l "$seconds" -f m -P 0 -v 0 -- -m 65536
    figure tcp_stream "$(tr -d ' \n' <"$work/tcp_stream.out")"
    keep "tcp_stream_$form" "$figure"

    # The rate sent (the report's first line, the client's count) and the
    # rate that arrived (its second, the server's count).
    run_client udp_stream "$bin/ratebench" "${flags[@]}" --cpu "$client_cpu" -H "$host" -p "$port" \
        -t UDP_STREAM -l "$seconds" -f m -P 0 -- -m 1472
    figure udp_stream "$(awk 'NF > 0 { if (++n == 1) print $NF }' "$work/udp_stream.out")"
    keep "udp_sent_$form" "$figure"
    figure udp_stream "$(awk 'NF > 0 { if (++n == 2) print $NF }' "$work/udp_stream.out")"
    keep "udp_arrived_$form" "$figure"
    stop_servers
}

# ---- the rounds --------------------------------------------------------------
printf 'zbuf: %s s per test, %s rounds; server on CPU %s, client on CPU %s; %s, Linux %s\n' \
    "$seconds" "$rounds" "$server_cpu" "$client_cpu" "$(machine)" "$(uname -r)"
echo "zbuf: the host has no zero-copy sockets; the stand-in's zero-copy calls copy like the plain ones,"
echo "zbuf: so the ratio zbuf / plain is expected to be near 1 here"
for round in $(seq "$rounds"); do
    round_figure=()
    if [ $((round % 2)) -eq 1 ]; then
        form_runs plain; form_runs zbuf
    else
        form_runs zbuf; form_runs plain
    fi
    print_round "round $round" 28
done

line() { # label series
    local median lowest highest
    read -r median lowest highest < <(stats "$work/series/$2")
    printf '  %-44s %12.2f   (%.2f .. %.2f)\n' "$1" "$median" "$lowest" "$highest"
}
# series-a series-b: the ratio of the medians and the median and range of
# the rounds' ratios a / b, and whether that median is near 1.
ratio() {
    local m median lowest highest
    m=$(medians_ratio "$1" "$2")
    read -r median lowest highest < <(rounds_ratio "$1" "$2")
    printf '  %-44s %12s   of the medians\n' "zbuf / plain" "$m"
    printf '  %-44s %12.3f   (%.3f .. %.3f) of the rounds: %s\n' "" "$median" "$lowest" "$highest" \
        "$(awk -v r="$median" -v near="$near" 'BEGIN {
               d = r - 1; if (d < 0) d = -d
               print (d <= near ? "near 1, as copying zero-copy calls give" \
                                : "not near 1: the two forms cost differently here") }')"
}
compared() { # title series-prefix
    echo "$1"
    line "ratebench, plain" "${2}_plain"
    line "ratebench --zbuf (server and client)" "${2}_zbuf"
    ratio "${2}_zbuf" "${2}_plain"
}

echo
echo "median of $rounds rounds (lowest .. highest)"
compared "TCP_STREAM, 64 KiB sends, 10^6 bits/s" tcp_stream
compared "UDP_STREAM, 1472-byte datagrams, 10^6 bits/s sent" udp_sent
compared "UDP_STREAM, 1472-byte datagrams, 10^6 bits/s arrived" udp_arrived
