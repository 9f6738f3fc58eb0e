#!/usr/bin/env bash
# ratebench side by side with two common tools, on loopback, on the same CPUs
# (server on one processor, client on another) and for the same length:
#   TCP_STREAM with 64 KiB sends   against iperf3, one stream, -l 65536
#   TCP_RR with 1-byte messages    against sockperf ping-pong over TCP,
#                                  its round trips per second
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
# The boards take the processors chosen here, and see no other board's claim.
export RATEBENCH_LOCK_DIR="$work/claims"
mkdir "$work/claims"

stop_servers() {
    local pid _
    for pid in "${servers[@]}"; do
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    servers=()
}
cleanup() {
    if [ -n "${client:-}" ]; then
        kill -TERM "$client" 2>/dev/null || true
        wait "$client" 2>/dev/null || true
    fi
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# True when some socket of the machine (IPv4 or IPv6) uses the port, or, with
# a second argument, when the port is in the listening state.
port_in_use() {
    local hex
    hex=$(printf ':%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        awk -v p="$hex" -v listen="${2:-}" \
            'substr($2, length($2) - 4) == p && (listen == "" || $4 == "0A") { found = 1 }
             END { exit !found }'
}

# start_server NAME COMMAND...: COMMAND has the word PORT where the port goes.
# Sets $port to the port on which it listens and $server to its PID, which
# it adds to servers.
start_server() {
    local name=$1 _ pid candidate
    shift
    for _ in $(seq 10); do
        candidate=$((20000 + RANDOM % 40000))
        port_in_use "$candidate" && continue
        "${@//PORT/$candidate}" >"$work/$name.log" 2>&1 </dev/null &
        pid=$!
        for _ in $(seq 50); do
            if port_in_use "$candidate" listen; then
                servers+=("$pid")
                server=$pid
                port=$candidate
                return 0
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    cat "$work/$name.log" >&2
    fail "could not start the $name server"
}

# move_idle PID: moves the idle task of the board in process PID (its thread
# "tIdle") to IDLE_CPU, as soon as it is there. Only with $idle set to
# "moved"; the board's other tasks stay on its processor.
move_idle() {
    local task name _
    [ "$idle" = moved ] || return 0
    for _ in $(seq 500); do
        for task in /proc/"$1"/task/*; do
            read -r name 2>/dev/null <"$task/comm" || continue
            if [ "$name" = tIdle ]; then
                taskset -p -c "$idle_cpu" "${task##*/}" >/dev/null || fail "cannot move tIdle of $1"
                return 0
            fi
        done
        kill -0 "$1" 2>/dev/null || break
        sleep 0.02
    done
    fail "no idle task in board $1"
}

# Only one server is up at a time: a board keeps its idle task running,
# which must not be there while a peer is measured.
start_ratebenchd() {
    start_server ratebenchd "$bin/ratebenchd" --cpu "$server_cpu" -p PORT
    rb_port=$port
    move_idle "$server"
}
start_iperf3() { start_server iperf3 taskset -c "$server_cpu" iperf3 -s -B "$host" -p PORT; iperf_port=$port; }
start_sockperf() {
    start_server sockperf taskset -c "$server_cpu" sockperf server --tcp -i "$host" -p PORT
    sockperf_port=$port
}

# ---- one measurement of each kind -------------------------------------------
# A client runs in the background of this shell, so that a signal to the
# script ends it at once (cleanup); it ends by itself within the test time and
# a minute. With --board the client is a board (the child of timeout), whose
# idle task move_idle moves as soon as it is there.
client=
run_client() { # [--board] name command...: output in $work/name.out
    local board=no name status=0 child='' _
    if [ "$1" = --board ]; then board=yes; shift; fi
    name=$1
    shift
    timeout --kill-after=5 $((seconds + 60)) "$@" >"$work/$name.out" 2>&1 </dev/null &
    client=$!
    if [ "$board" = yes ] && [ "$idle" = moved ]; then
        for _ in $(seq 500); do
            read -r child _ 2>/dev/null <"/proc/$client/task/$client/children" || true
            [ -z "$child" ] || break
            sleep 0.01
        done
        [ -n "$child" ] || fail "$name: no board started"
        move_idle "$child"
    fi
    wait "$client" || status=$?
    client=
    [ "$status" -eq 0 ] || { cat "$work/$name.out" >&2; fail "$name failed (status $status)"; }
}

figure() { # name text: the text must be one number, which goes to $figure
    [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] || { cat "$work/$1.out" >&2; fail "$1: no figure in its output"; }
    figure=$2
}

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

rb_rr() { # transactions/s; $1 the request and response size
    run_client --board ratebench_rr "$bin/ratebench" --cpu "$client_cpu" -H "$host" -p "$rb_port" \
        -t TCP_RR -l "$seconds" -P 0 -v 0 -- -r "$1,$1"
    figure ratebench_rr "$(tr -d ' \n' <"$work/ratebench_rr.out")"
}

# sockperf's ping-pong sends one message and waits for its echo: one round
# trip is one transaction. Its figure is the count of replies received over
# the measured part of the run (without its warm-up), per second.
sockperf_msg=14 # the smallest message sockperf accepts: its header
sockperf_rr() {
    run_client sockperf taskset -c "$client_cpu" sockperf ping-pong --tcp -i "$host" \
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
row() { printf '%-6s %11s %11s %11s %11s %11s %11s %11s %11s\n' "$@"; }
row "" ratebench ratebench iperf3 ratebench ratebench ratebench ratebench sockperf
row "" TCP_STREAM TCP_STREAM "one stream" "TCP_RR 1,1" "TCP_RR 1,1" "RR 14,14" "RR 14,14" "pp TCP 14"
row "" "as built" "idle moved" "" "as built" "idle moved" "as built" "idle moved" ""
row round 10^6bits/s 10^6bits/s 10^6bits/s trans/s trans/s trans/s trans/s trans/s
# Each comparison runs its sides back to back, ratebench's in turn first and
# last, its like-for-like run always next to the peer's, so that a change in
# the machine's speed between them shows in that round's ratios only.
# ratebench's runs take "built" or "moved" (the idle tasks) and leave their
# figures in stream_built, stream_moved, rr1_built, ...
stream_rb() {
    idle=$1
    start_ratebenchd
    rb_stream
    printf -v "stream_$idle" %s "$figure"
    stop_servers
}
stream_peer() { start_iperf3; iperf_stream; stream_peer=$figure; stop_servers; }
rr_rb() {
    idle=$1
    start_ratebenchd
    rb_rr 1
    printf -v "rr1_$idle" %s "$figure"
    rb_rr "$sockperf_msg"
    printf -v "rr14_$idle" %s "$figure"
    stop_servers
}
rr_peer() { start_sockperf; sockperf_rr; rr_peer=$figure; stop_servers; }
idle=built
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        stream_rb built; stream_rb moved; stream_peer
        rr_rb built; rr_rb moved; rr_peer
    else
        stream_peer; stream_rb moved; stream_rb built
        rr_peer; rr_rb moved; rr_rb built
    fi
    figures=("$stream_built" "$stream_moved" "$stream_peer" "$rr1_built" "$rr1_moved"
             "$rr14_built" "$rr14_moved" "$rr_peer")
    row "$round" "${figures[@]}"
    # Columns 1 to 8 as printed; then the ratios of 1, 2 to 3 and 4 to 7 to 8.
    awk '{ printf "%s", $0
           for (i = 1; i <= 2; i++) printf " %.4f", $i / $3
           for (i = 4; i <= 7; i++) printf " %.4f", $i / $8
           printf "\n" }' <<<"${figures[*]}" >>"$work/figures"
done

# ---- the summary ---------------------------------------------------------------
# column N of the figures: "median lowest highest"
stats() {
    awk -v c="$1" '{ print $c }' "$work/figures" | sort -g |
        awk '{ v[NR] = $1 }
             END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                   printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}
line() { # label column
    local median lowest highest
    read -r median lowest highest < <(stats "$2")
    printf '  %-52s %12.2f   (%.2f .. %.2f)\n' "$1" "$median" "$lowest" "$highest"
}
median() { stats "$1" | awk '{ print $1 }'; }
# label column-a column-b column-of-round-ratios [verdict]: the verdict is
# given for the like-for-like ratio only.
ratio() {
    local m median lowest highest verdict=
    m=$(awk -v a="$(median "$2")" -v b="$(median "$3")" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    read -r median lowest highest < <(stats "$4")
    if [ -n "${5:-}" ]; then
        verdict=": $(awk -v r="$median" 'BEGIN { r = sprintf("%.3f", r) + 0
                                                print (r >= 1 ? "ratebench at least as fast" : "ratebench slower") }')"
    fi
    printf '  %-52s %12s   of the medians\n' "$1" "$m"
    printf '  %-52s %12.3f   (%.3f .. %.3f) of the rounds%s\n' "" "$median" "$lowest" "$highest" "$verdict"
}

echo
echo "median of $rounds rounds (lowest .. highest); like for like: the boards' idle tasks moved"
echo "TCP_STREAM, 64 KiB sends, 10^6 bits/s"
line "ratebench -t TCP_STREAM -- -m 65536, as built" 1
line "ratebench -t TCP_STREAM -- -m 65536, idle tasks moved" 2
line "iperf3 -P 1 -l 65536" 3
ratio "ratio ratebench / iperf3, like for like" 2 3 10 verdict
ratio "ratio ratebench / iperf3, as built" 1 3 9
echo "TCP_RR, transactions (round trips) per second"
line "ratebench -t TCP_RR -- -r 1,1, as built" 4
line "ratebench -t TCP_RR -- -r 1,1, idle tasks moved" 5
line "ratebench -t TCP_RR -- -r $sockperf_msg,$sockperf_msg, as built" 6
line "ratebench -t TCP_RR -- -r $sockperf_msg,$sockperf_msg, idle tasks moved" 7
line "sockperf ping-pong --tcp -m $sockperf_msg (its minimum)" 8
ratio "ratio ratebench 1,1 / sockperf, like for like" 5 8 12 verdict
ratio "ratio ratebench 1,1 / sockperf, as built" 4 8 11
ratio "ratio ratebench $sockperf_msg,$sockperf_msg / sockperf, like for like" 7 8 14 verdict
ratio "ratio ratebench $sockperf_msg,$sockperf_msg / sockperf, as built" 6 8 13
