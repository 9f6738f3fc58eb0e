#!/usr/bin/env bash
# ratebench side by side with two common tools, on loopback, on the same CPUs
# (server on one processor, client on another) and for the same length:
#   TCP_STREAM with 64 KiB sends   against iperf3, one stream, -l 65536
#   TCP_RR with 1-byte messages    against sockperf ping-pong over TCP,
#                                  its round trips per second
#   UDP_STREAM of 64- and 1472-byte datagrams
#                                  against iperf3 -u -b 0 with the same
#                                  datagrams: the rate sent and the rate
#                                  that arrives
#   UDP_RR with 1-byte messages    against sockperf ping-pong over UDP
# A board measures its CPU use by an idle task that spins at the lowest
# priority on its processor for the board's whole life; neither peer does, and
# their processors really go idle between two messages. So every ratebench
# test runs twice in each round: as built, and with the idle tasks of both
# boards moved to a third processor (found by their thread name, moved from
# here with taskset), which is like for like with the peer.
# In each round ratebench and its peer run back to back; the summary gives
# the median, the lowest and the highest of the rounds, the ratio of the
# medians and the median of the rounds' ratios (ratebench / peer; 1 or more
# means ratebench is at least as fast). The verdict follows the like-for-like
# ratio; the as-built one is given beside it.
#   compare.sh BIN_DIR [SECONDS [ROUNDS]]     (defaults: 10 seconds, 5 rounds)
# SERVER_CPU and CLIENT_CPU (default 0 and 1) choose the two test processors,
# IDLE_CPU (default the lowest other one) the processor of the moved idle
# tasks. The boards claim their processors in a directory of this run's own.
# iperf3 and sockperf are installed with apt-get when missing (as root).
set -euo pipefail

bin=${1:?usage: compare.sh BIN_DIR [SECONDS [ROUNDS]]}
seconds=${2:-10}
rounds=${3:-5}
server_cpu=${SERVER_CPU:-0}
client_cpu=${CLIENT_CPU:-1}
idle_cpu=${IDLE_CPU:-}
host=127.0.0.1

fail() { echo "compare: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

case "$seconds$rounds" in *[!0-9]*) fail "SECONDS and ROUNDS are whole numbers" ;; esac
if [ "$seconds" -lt 1 ] || [ "$seconds" -gt 600 ]; then fail "SECONDS must be 1 to 600"; fi
if [ "$rounds" -lt 1 ] || [ "$rounds" -gt 50 ]; then fail "ROUNDS must be 1 to 50"; fi
for program in ratebench ratebenchd; do
    [ -x "$bin/$program" ] || fail "no $bin/$program: build it first"
done

# ---- the peers -------------------------------------------------------------
missing=""
for tool in iperf3 sockperf taskset timeout; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    packages=""
    for tool in $missing; do
        case $tool in
            taskset) packages="$packages util-linux" ;;
            timeout) packages="$packages coreutils" ;;
            *) packages="$packages $tool" ;;
        esac
    done
    [ "$(id -u)" -eq 0 ] || fail "missing:$missing; run as root or: apt-get install$packages"
    echo "compare: installing$packages" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2 || fail "apt-get update failed"
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $packages >&2 || fail "cannot install$packages"
    for tool in $missing; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool still missing after apt-get"
    done
fi
nproc_all=$(nproc --all)
if [ -z "$idle_cpu" ]; then
    for idle_cpu in $(seq 0 $((nproc_all - 1))) none; do
        [ "$idle_cpu" = "$server_cpu" ] || [ "$idle_cpu" = "$client_cpu" ] || break
    done
    [ "$idle_cpu" != none ] || fail "the idle tasks need a third processor (IDLE_CPU)"
fi
case "$server_cpu$client_cpu$idle_cpu" in *[!0-9]*) fail "processors are numbers" ;; esac
[ "$server_cpu" -ne "$client_cpu" ] || fail "SERVER_CPU and CLIENT_CPU must differ"
if [ "$idle_cpu" -eq "$server_cpu" ] || [ "$idle_cpu" -eq "$client_cpu" ]; then
    fail "IDLE_CPU must differ from SERVER_CPU and CLIENT_CPU"
fi
for cpu in "$server_cpu" "$client_cpu" "$idle_cpu"; do
    [ "$cpu" -lt "$nproc_all" ] || fail "this machine has processors 0 to $((nproc_all - 1)) only"
done

# ---- servers on free loopback ports, ended by their PID ---------------------
work=$(mktemp -d)
servers=()
client=
# The boards take the processors chosen here, and see no other board's claim.
export RATEBENCH_LOCK_DIR="$work/claims"
mkdir "$work/claims"

trap cleanup EXIT
trap 'exit 130' INT TERM

# Only one server is up at a time: a board keeps its idle task running,
# which must not be there while a peer is measured.
start_ratebenchd() {
    start_server ratebenchd "$bin/ratebenchd" --cpu "$server_cpu" -p PORT
    rb_port=$port
    move_idle "$server"
}
start_iperf3() { start_server iperf3 taskset -c "$server_cpu" iperf3 -s -B "$host" -p PORT; iperf_port=$port; }
start_sockperf() { # [--tcp]
    start_server sockperf taskset -c "$server_cpu" sockperf server "$@" -i "$host" -p PORT
    sockperf_port=$port
}

# ---- one measurement of each kind -------------------------------------------
rb_stream() { # 10^6 bits/s, from the terse report
    run_client --board ratebench_stream "$bin/ratebench" --cpu "$client_cpu" -H "$host" -p "$rb_port" \
        -t TCP_STREAM -l "$seconds" -f m -P 0 -v 0 -- -m 65536
    figure ratebench_stream "$(tr -d ' \n' <"$work/ratebench_stream.out")"
}

iperf_stream() { # 10^6 bits/s, the receiver's figure (printed in 10^3 bits/s)
    run_client iperf3 taskset -c "$client_cpu" iperf3 -c "$host" -p "$iperf_port" -P 1 \
        -t "$seconds" -l 65536 -f k
    figure iperf3 "$(awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Kbits/sec") v = $(i - 1) }
                          END { if (v != "") printf "%.2f", v / 1000 }' "$work/iperf3.out")"
}

# UDP_STREAM's report has the rate sent (its first line, the client's) and
# the rate that arrived (its second, the server's), in 10^6 bits/s: they go
# to $sent and $arrived. $1 is the datagram size.
rb_udp_stream() {
    run_client --board ratebench_udp "$bin/ratebench" --cpu "$client_cpu" -H "$host" -p "$rb_port" \
        -t UDP_STREAM -l "$seconds" -f m -P 0 -- -m "$1"
    figure ratebench_udp "$(awk 'NF > 0 { if (++n == 1) print $NF }' "$work/ratebench_udp.out")"
    sent=$figure
    figure ratebench_udp "$(awk 'NF > 0 { if (++n == 2) print $NF }' "$work/ratebench_udp.out")"
    arrived=$figure
}

# iperf3's sender and receiver lines, as fast as it can send (-b 0).
iperf_udp_stream() {
    run_client iperf3_udp taskset -c "$client_cpu" iperf3 -c "$host" -p "$iperf_port" -u -b 0 \
        -P 1 -t "$seconds" -l "$1" -f k
    local side
    for side in sender receiver; do
        figure iperf3_udp "$(awk -v side="$side" '$NF == side {
                                  for (i = 2; i <= NF; i++) if ($i == "Kbits/sec") v = $(i - 1) }
                              END { if (v != "") printf "%.2f", v / 1000 }' "$work/iperf3_udp.out")"
        if [ "$side" = sender ]; then sent=$figure; else arrived=$figure; fi
    done
}

rb_rr() { # transactions/s; $1 the test, $2 the request and response size
    run_client --board ratebench_rr "$bin/ratebench" --cpu "$client_cpu" -H "$host" -p "$rb_port" \
        -t "$1" -l "$seconds" -P 0 -v 0 -- -r "$2,$2"
    figure ratebench_rr "$(tr -d ' \n' <"$work/ratebench_rr.out")"
}

# sockperf's ping-pong sends one message and waits for its echo: one round
# trip is one transaction. Its figure is the count of replies received over
# the measured part of the run (without its warm-up), per second. $@ is
# --tcp or nothing (UDP).
sockperf_msg=14 # the smallest message sockperf accepts: its header
sockperf_rr() {
    run_client sockperf taskset -c "$client_cpu" sockperf ping-pong "$@" -i "$host" \
        -p "$sockperf_port" -t "$seconds" -m "$sockperf_msg"
    figure sockperf "$(sed 's/\x1b\[[0-9;]*m//g' "$work/sockperf.out" | awk '
        /\[Valid Duration\]/ {
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^RunTime=/) { t = substr($i, 9) + 0 }
                if ($i ~ /^ReceivedMessages=/) { n = substr($i, 18) + 0 }
            }
        }
        END { if (t > 0) printf "%.2f", n / t }')"
}

# ---- the rounds --------------------------------------------------------------
printf 'compare: %s s per test, %s rounds; servers on CPU %s, clients on CPU %s, moved idle tasks on CPU %s; %s, %s processors\n' \
    "$seconds" "$rounds" "$server_cpu" "$client_cpu" "$idle_cpu" \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$(nproc)"
# Every figure belongs to a series, one figure per round, kept in
# $work/series/NAME; a round prints its figures as "NAME=figure".
mkdir "$work/series"
declare -A round_figure
# Each comparison runs its sides back to back, ratebench's in turn first and
# last, its like-for-like run always next to the peer's, so that a change in
# the machine's speed between them shows in that round's ratios only.
# ratebench's runs take "built" or "moved" (the idle tasks) in $idle.
tcp_stream_rb() {
    idle=$1
    start_ratebenchd
    rb_stream
    keep "tcp_stream_$idle" "$figure"
    stop_servers
}
tcp_stream_peer() { start_iperf3; iperf_stream; keep tcp_stream_iperf3 "$figure"; stop_servers; }
tcp_rr_rb() {
    idle=$1
    start_ratebenchd
    rb_rr TCP_RR 1
    keep "tcp_rr1_$idle" "$figure"
    rb_rr TCP_RR "$sockperf_msg"
    keep "tcp_rr14_$idle" "$figure"
    stop_servers
}
tcp_rr_peer() { start_sockperf --tcp; sockperf_rr --tcp; keep tcp_rr_sockperf "$figure"; stop_servers; }
udp_stream_rb() {
    idle=$1
    start_ratebenchd
    local size
    for size in 64 1472; do
        rb_udp_stream "$size"
        keep "udp${size}_sent_$idle" "$sent"
        keep "udp${size}_arrived_$idle" "$arrived"
    done
    stop_servers
}
udp_stream_peer() {
    start_iperf3
    local size
    for size in 64 1472; do
        iperf_udp_stream "$size"
        keep "udp${size}_sent_iperf3" "$sent"
        keep "udp${size}_arrived_iperf3" "$arrived"
    done
    stop_servers
}
udp_rr_rb() {
    idle=$1
    start_ratebenchd
    rb_rr UDP_RR 1
    keep "udp_rr1_$idle" "$figure"
    rb_rr UDP_RR "$sockperf_msg"
    keep "udp_rr14_$idle" "$figure"
    stop_servers
}
udp_rr_peer() { start_sockperf; sockperf_rr; keep udp_rr_sockperf "$figure"; stop_servers; }

idle=built
for round in $(seq "$rounds"); do
    round_figure=()
    for test in tcp_stream tcp_rr udp_stream udp_rr; do
        if [ $((round % 2)) -eq 1 ]; then
            "${test}_rb" built; "${test}_rb" moved; "${test}_peer"
        else
            "${test}_peer"; "${test}_rb" moved; "${test}_rb" built
        fi
    done
    echo "round $round:"
    for name in $(printf '%s\n' "${!round_figure[@]}" | sort); do
        printf '  %-28s %12s\n' "$name" "${round_figure[$name]}"
    done
done

line() { # label series
    local median lowest highest
    read -r median lowest highest < <(stats "$work/series/$2")
    printf '  %-60s %12.2f   (%.2f .. %.2f)\n' "$1" "$median" "$lowest" "$highest"
}
# label series-a series-b [verdict]: the ratio of the medians and the median
# and range of the rounds' ratios; the verdict is given for the like-for-like
# ratio only.
ratio() {
    local m median lowest highest verdict='' a=$work/series/$2 b=$work/series/$3
    m=$(awk -v a="$(stats "$a" | awk '{ print $1 }')" -v b="$(stats "$b" | awk '{ print $1 }')" \
        'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    paste "$a" "$b" | awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' >"$work/ratio"
    read -r median lowest highest < <(stats "$work/ratio")
    if [ -n "${4:-}" ]; then
        verdict=": $(awk -v r="$median" 'BEGIN { r = sprintf("%.3f", r) + 0
                                                print (r >= 1 ? "ratebench at least as fast" : "ratebench slower") }')"
    fi
    printf '  %-60s %12s   of the medians\n' "$1" "$m"
    printf '  %-60s %12.3f   (%.3f .. %.3f) of the rounds%s\n' "" "$median" "$lowest" "$highest" "$verdict"
}
# label-of-ratebench series-prefix label-of-peer peer-series: ratebench's two
# runs, the peer's, and both ratios.
compared() {
    line "$1, as built" "${2}_built"
    line "$1, idle tasks moved" "${2}_moved"
    line "$3" "$4"
    ratio "ratio to the peer, like for like" "${2}_moved" "$4" verdict
    ratio "ratio to the peer, as built" "${2}_built" "$4"
}

echo
echo "median of $rounds rounds (lowest .. highest); like for like: the boards' idle tasks moved"
echo "TCP_STREAM, 64 KiB sends, 10^6 bits/s"
compared "ratebench -t TCP_STREAM -- -m 65536" tcp_stream "iperf3 -P 1 -l 65536" tcp_stream_iperf3
echo "TCP_RR, transactions (round trips) per second"
compared "ratebench -t TCP_RR -- -r 1,1" tcp_rr1 \
    "sockperf ping-pong --tcp -m $sockperf_msg (its minimum)" tcp_rr_sockperf
compared "ratebench -t TCP_RR -- -r $sockperf_msg,$sockperf_msg" tcp_rr14 \
    "sockperf ping-pong --tcp -m $sockperf_msg (its minimum)" tcp_rr_sockperf
for size in 64 1472; do
    echo "UDP_STREAM, $size-byte datagrams, 10^6 bits/s sent"
    compared "ratebench -t UDP_STREAM -- -m $size, sent" "udp${size}_sent" \
        "iperf3 -u -b 0 -l $size, sender" "udp${size}_sent_iperf3"
    echo "UDP_STREAM, $size-byte datagrams, 10^6 bits/s arrived"
    compared "ratebench -t UDP_STREAM -- -m $size, arrived" "udp${size}_arrived" \
        "iperf3 -u -b 0 -l $size, receiver" "udp${size}_arrived_iperf3"
done
echo "UDP_RR, transactions (round trips) per second"
compared "ratebench -t UDP_RR -- -r 1,1" udp_rr1 \
    "sockperf ping-pong -m $sockperf_msg (UDP, its minimum)" udp_rr_sockperf
compared "ratebench -t UDP_RR -- -r $sockperf_msg,$sockperf_msg" udp_rr14 \
    "sockperf ping-pong -m $sockperf_msg (UDP, its minimum)" udp_rr_sockperf
