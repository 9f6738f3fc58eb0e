#!/usr/bin/env bash
# Every test of ratebench side by side, on loopback, on the same two
# processors (server on one, client on the other) and for the same length:
#   TCP_STREAM, -m 1, 64, 1024, 16384, 65536   10^6 bits/s; peer iperf3 -l SIZE
#   UDP_STREAM, -m 64, 1472                    10^6 bits/s sent and arrived;
#                                              peer iperf3 -u -b 0 -l SIZE
#   TCP_RR and UDP_RR, -r 1,1 and 14,14        transactions/s; peer sockperf
#                                              ping-pong -m 14 (its smallest
#                                              message) at 14 bytes
#   TCP_CRR -r 1,1 and TCP_CC                  connections/s; no peer
# Each test runs four ways in every round: ratebench as built (no CPU
# figures), ratebench with both CPU figures (-c -C), the bare loop of the
# same system calls (bare_loops, built beside ratebench in BIN_DIR), and the
# peer where there is one. Odd rounds run them in that order, even rounds in
# the reverse one, one server up at a time; every client runs under timeout.
# The summary gives per test the median, lowest and highest of the rounds
# for each way, and the median and range of the rounds' ratios:
#   ratebench / bare loop       as built; the target is 0.98 or more
#   ratebench / peer            as built
#   the cost of measuring       ratebench with -c -C over as built
#   compare.sh BIN_DIR [SECONDS [ROUNDS]]     (defaults: 3 seconds, 3 rounds)
# A round is 48 runs: 13 tests as built, with -c -C and as the bare loop, 9
# peers. A ratebench run of a test whose server is timed (all but
# TCP_STREAM) lasts 5 s more than the test, the server's padding, and a run
# with -c -C calibrates both boards first; so a round takes 48 * SECONDS +
# about 140 s: at the defaults about 4.8 minutes, a whole run about 14.5.
# SERVER_CPU and CLIENT_CPU (default 0 and 1) choose the two processors. A
# board's idle task counts only while a CPU figure is measured and waits
# otherwise: as built, nothing spins beside the test, as beside the bare
# loops and the peers, so that run is the like-for-like one; the run with
# -c -C shows what the measurement costs. The boards claim their processors
# in a directory of this run's own.
# iperf3 and sockperf are installed with apt-get when missing (as root).
set -euo pipefail

bin=${1:?usage: compare.sh BIN_DIR [SECONDS [ROUNDS]]}
seconds=${2:-3}
rounds=${3:-3}
host=127.0.0.1
target=0.98

fail() { echo "compare: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

check_arguments 1 ratebench ratebenchd bare_loops

# ---- the peers ---------------------------------------------------------------
missing=""
for tool in iperf3 sockperf taskset timeout python3; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    packages=""
    for tool in $missing; do
        case $tool in
            taskset) packages="$packages util-linux" ;;
            timeout) packages="$packages coreutils" ;;
            python3) packages="$packages python3-minimal" ;;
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
choose_processors
begin_work

# ---- the tests -----------------------------------------------------------------
# One line per test: its name, ratebench's test and options, the bare loop's
# kind and options, the peer (iperf3, iperf3-udp, sockperf-tcp, sockperf-udp
# or none) and its size, the unit.
tests=(
    "tcp_stream_1     TCP_STREAM:-m,1           tcp_stream:-m,1         iperf3:1          Mbit/s"
    "tcp_stream_64    TCP_STREAM:-m,64          tcp_stream:-m,64        iperf3:64         Mbit/s"
    "tcp_stream_1024  TCP_STREAM:-m,1024        tcp_stream:-m,1024      iperf3:1024       Mbit/s"
    "tcp_stream_16384 TCP_STREAM:-m,16384       tcp_stream:-m,16384     iperf3:16384      Mbit/s"
    "tcp_stream_65536 TCP_STREAM:-m,65536       tcp_stream:-m,65536     iperf3:65536      Mbit/s"
    "udp_stream_64    UDP_STREAM:-m,64          udp_stream:-m,64        iperf3-udp:64     Mbit/s"
    "udp_stream_1472  UDP_STREAM:-m,1472        udp_stream:-m,1472      iperf3-udp:1472   Mbit/s"
    "tcp_rr_1         TCP_RR:-r,1,1             tcp_rr:-r,1,1           none:0            trans/s"
    "tcp_rr_14        TCP_RR:-r,14,14           tcp_rr:-r,14,14         sockperf-tcp:14   trans/s"
    "udp_rr_1         UDP_RR:-r,1,1             udp_rr:-r,1,1           none:0            trans/s"
    "udp_rr_14        UDP_RR:-r,14,14           udp_rr:-r,14,14         sockperf-udp:14   trans/s"
    "tcp_crr          TCP_CRR:-r,1,1            tcp_crr:-r,1,1          none:0            conn/s"
    "tcp_cc           TCP_CC                    tcp_cc                  none:0            conn/s"
)

# A UDP_STREAM test has two figures, the rate sent and the rate that arrived:
# its series are NAME_sent_WAY and NAME_arrived_WAY; any other test's are
# NAME_WAY. WAY is built, cpu, bare or peer.
kept() { # name way figure [arrived]
    if [[ $1 == udp_stream_* ]]; then
        keep "${1}_sent_$2" "$3"
        keep "${1}_arrived_$2" "$4"
    else
        keep "${1}_$2" "$3"
    fi
}

# ratebench's figures from its JSON record: the throughput (for UDP_STREAM
# the rate that arrived) and, for UDP_STREAM, the rate sent before it.
json_figures() { # file
    python3 -c '
import json, sys
record = json.loads(open(sys.argv[1]).readline())
figures = record["figures"]
if record["test"] == "UDP_STREAM":
    print("%.2f %.2f" % (figures["local_thruput"], figures["thruput"]))
else:
    print("%.2f" % figures["thruput"])' "$1"
}

# ratebench's run of the test: way "built" (no CPU figures) or "cpu" (-c -C).
rb_run() { # name way rb-spec
    local name=$1 way=$2 test=${3%%:*} options=() cpu_flags=() sent arrived
    [[ $3 == *:* ]] && IFS=, read -r -a options <<<"${3#*:}"
    [ ${#options[@]} -eq 3 ] && options=("${options[0]}" "${options[1]},${options[2]}")
    [ "$way" = built ] || cpu_flags=(-c -C)
    start_server ratebenchd "$bin/ratebenchd" --cpu "$server_cpu" -p PORT
    rm -f "$work/record.json"
    run_client ratebench "$bin/ratebench" --cpu "$client_cpu" --json "$work/record.json" \
        -H "$host" -p "$port" -t "$test" -l "$seconds" -f m -P 0 -v 0 "${cpu_flags[@]}" \
        ${options[@]+-- "${options[@]}"}
    stop_servers
    [ -s "$work/record.json" ] || { cat "$work/ratebench.out" >&2; fail "ratebench $test: no record"; }
    read -r sent arrived < <(json_figures "$work/record.json")
    figure ratebench "$sent"
    [ -z "$arrived" ] || figure ratebench "$arrived"
    kept "$name" "$way" "$sent" "$arrived"
}

bare_run() { # name bare-spec
    local name=$1 kind=${2%%:*} options=() sent arrived
    [[ $2 == *:* ]] && IFS=, read -r -a options <<<"${2#*:}"
    [ ${#options[@]} -eq 3 ] && options=("${options[0]}" "${options[1]},${options[2]}")
    start_server bare taskset -c "$server_cpu" "$bin/bare_loops" server "$kind" "$host" PORT \
        $((seconds + 60)) "${options[@]}"
    run_client bare taskset -c "$client_cpu" "$bin/bare_loops" client "$kind" "$host" "$port" \
        "$seconds" "${options[@]}"
    stop_servers
    read -r sent arrived <"$work/bare.out"
    figure bare "$sent"
    [ -z "$arrived" ] || figure bare "$arrived"
    kept "$name" bare "$sent" "$arrived"
}

# iperf3's receiver figure (TCP), or its sender and receiver lines (UDP, as
# fast as it can send), printed in 10^3 bits/s.
iperf3_figure() { # side
    awk -v side="$1" '$NF == side { for (i = 2; i <= NF; i++) if ($i == "Kbits/sec") v = $(i - 1) }
                      END { if (v != "") printf "%.2f", v / 1000 }' "$work/peer.out"
}
# sockperf's ping-pong sends one message and waits for its echo: one round
# trip is one transaction. Its figure is the count of replies received over
# the measured part of the run (without its warm-up), per second.
sockperf_figure() {
    sed 's/\x1b\[[0-9;]*m//g' "$work/peer.out" | awk '
        /\[Valid Duration\]/ {
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^RunTime=/) { t = substr($i, 9) + 0 }
                if ($i ~ /^ReceivedMessages=/) { n = substr($i, 18) + 0 }
            }
        }
        END { if (t > 0) printf "%.2f", n / t }'
}
peer_run() { # name peer-spec
    local name=$1 peer=${2%%:*} size=${2#*:} sent arrived
    case $peer in
        iperf3 | iperf3-udp)
            local udp=()
            [ "$peer" = iperf3 ] || udp=(-u -b 0)
            start_server peer taskset -c "$server_cpu" iperf3 -s -B "$host" -p PORT
            run_client peer taskset -c "$client_cpu" iperf3 -c "$host" -p "$port" "${udp[@]}" -P 1 \
                -t "$seconds" -l "$size" -f k
            stop_servers
            if [ "$peer" = iperf3 ]; then
                figure peer "$(iperf3_figure receiver)"
                kept "$name" peer "$figure"
            else
                figure peer "$(iperf3_figure sender)"
                sent=$figure
                figure peer "$(iperf3_figure receiver)"
                arrived=$figure
                kept "$name" peer "$sent" "$arrived"
            fi
            ;;
        sockperf-tcp | sockperf-udp)
            local tcp=()
            [ "$peer" = sockperf-udp ] || tcp=(--tcp)
            start_server peer taskset -c "$server_cpu" sockperf server "${tcp[@]}" -i "$host" -p PORT
            run_client peer taskset -c "$client_cpu" sockperf ping-pong "${tcp[@]}" -i "$host" \
                -p "$port" -t "$seconds" -m "$size"
            stop_servers
            figure peer "$(sockperf_figure)"
            kept "$name" peer "$figure"
            ;;
    esac
}

# ---- the rounds --------------------------------------------------------------
printf 'compare: %s s per run, %s rounds; servers on CPU %s, clients on CPU %s; %s, Linux %s\n' \
    "$seconds" "$rounds" "$server_cpu" "$client_cpu" "$(machine)" "$(uname -r)"
began=$SECONDS
for round in $(seq "$rounds"); do
    round_figure=()
    for line in "${tests[@]}"; do
        read -r name rb_spec bare_spec peer_spec _ <<<"$line"
        ways=(built cpu bare)
        [ "${peer_spec%%:*}" = none ] || ways+=(peer)
        if [ $((round % 2)) -eq 0 ]; then
            mapfile -t ways < <(printf '%s\n' "${ways[@]}" | tac)
        fi
        for way in "${ways[@]}"; do
            case $way in
                built | cpu) rb_run "$name" "$way" "$rb_spec" ;;
                bare) bare_run "$name" "$bare_spec" ;;
                peer) peer_run "$name" "$peer_spec" ;;
            esac
        done
    done
    print_round "round $round ($((SECONDS - began)) s)" 32
done

# ---- the summary ---------------------------------------------------------------
line() { # label series
    local median lowest highest
    read -r median lowest highest < <(stats "$work/series/$2")
    printf '    %-30s %12.2f   (%.2f .. %.2f)\n' "$1" "$median" "$lowest" "$highest"
}
# label series-a series-b [target]: the median and range of the rounds'
# ratios a / b, against the target when one is given.
ratio() {
    local median lowest highest verdict=''
    read -r median lowest highest < <(rounds_ratio "$2" "$3")
    if [ -n "${4:-}" ]; then
        verdict=$(awk -v r="$median" -v t="$4" 'BEGIN { r = sprintf("%.3f", r) + 0
                                                       print (r >= t ? "  at least " t : "  BELOW " t) }')
    fi
    printf '    %-30s %12.3f   (%.3f .. %.3f)%s\n' "$1" "$median" "$lowest" "$highest" "$verdict"
}
summary() { # series-prefix has-peer
    line "ratebench as built" "${1}_built"
    line "ratebench -c -C" "${1}_cpu"
    line "bare loop" "${1}_bare"
    [ "$2" = no ] || line "peer" "${1}_peer"
    ratio "ratebench / bare loop" "${1}_built" "${1}_bare" "$target"
    [ "$2" = no ] || ratio "ratebench / peer" "${1}_built" "${1}_peer"
    ratio "cost of measuring (-c -C / not)" "${1}_cpu" "${1}_built"
}

echo
echo "median of $rounds rounds (lowest .. highest); as built: no CPU figures, nothing spins beside the test"
for line in "${tests[@]}"; do
    read -r name rb_spec bare_spec peer_spec unit <<<"$line"
    peer=${peer_spec%%:*}
    case $peer in
        none) peer_text="" ;;
        iperf3) peer_text="; peer iperf3 -l ${peer_spec#*:}, receiver" ;;
        iperf3-udp) peer_text="; peer iperf3 -u -b 0 -l ${peer_spec#*:}" ;;
        sockperf-tcp) peer_text="; peer sockperf ping-pong --tcp -m ${peer_spec#*:}" ;;
        sockperf-udp) peer_text="; peer sockperf ping-pong -m ${peer_spec#*:}" ;;
    esac
    has_peer=yes
    [ "$peer" != none ] || has_peer=no
    # TEST:-m,1 shows as "TEST -m 1", TEST:-r,1,1 as "TEST -r 1,1".
    shown=${rb_spec%%:*}
    spec_options=${rb_spec#*:}
    [[ $rb_spec != *:* ]] || shown="$shown ${spec_options/,/ }"
    if [[ $name == udp_stream_* ]]; then
        echo "$shown, $unit sent$peer_text sender"
        summary "${name}_sent" "$has_peer"
        echo "$shown, $unit arrived$peer_text receiver"
        summary "${name}_arrived" "$has_peer"
    else
        echo "$shown, $unit$peer_text"
        summary "$name" "$has_peer"
    fi
done
echo "compare: $((SECONDS - began)) s in all"
