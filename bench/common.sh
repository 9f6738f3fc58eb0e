# shellcheck shell=bash
# Variables read here belong to the sourcing script, and those set here are its own:
# shellcheck disable=SC2034,SC2154
# common.sh - what the side-by-side scripts share: the processors, the run's
# own directory, servers on free loopback ports ended by their PID, clients
# in the background, figures kept in series and their medians. Sourced by a script that has defined fail and bin.

# check_arguments MIN_SECONDS PROGRAM...: $seconds from MIN_SECONDS to 600
# and $rounds from 1 to 50, whole numbers, and every PROGRAM built in $bin.
check_arguments() {
    local min_seconds=$1 program
    shift
    case "$seconds$rounds" in *[!0-9]*) fail "SECONDS and ROUNDS are whole numbers" ;; esac
    if [ "$seconds" -lt "$min_seconds" ] || [ "$seconds" -gt 600 ]; then
        fail "SECONDS must be $min_seconds to 600"
    fi
    if [ "$rounds" -lt 1 ] || [ "$rounds" -gt 50 ]; then fail "ROUNDS must be 1 to 50"; fi
    for program in "$@"; do
        [ -x "$bin/$program" ] || fail "no $bin/$program: build it first"
    done
}

need_tools() { # tool...: each must be on the PATH
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool is needed"
    done
}

# choose_processors: server_cpu and client_cpu from SERVER_CPU and
# CLIENT_CPU (default 0 and 1), two different processors of this machine.
choose_processors() {
    local nproc_all cpu
    server_cpu=${SERVER_CPU:-0}
    client_cpu=${CLIENT_CPU:-1}
    nproc_all=$(nproc --all)
    for cpu in "$server_cpu" "$client_cpu"; do
        case "$cpu" in '' | *[!0-9]*) fail "processors are numbers" ;; esac
        [ "$cpu" -lt "$nproc_all" ] || fail "this machine has processors 0 to $((nproc_all - 1)) only"
    done
    [ "$server_cpu" -ne "$client_cpu" ] || fail "SERVER_CPU and CLIENT_CPU must differ"
}

machine() { # "MODEL, N processors" of this machine
    printf '%s, %s processors' "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$(nproc)"
}

# begin_work: the run's own directory $work (removed at the end, servers and
# client ended first), its series directory, and the lock directory in which
# the boards claim their processors: they take the processors the script
# gives them and see no board outside the run. Every figure belongs to a
# series, one figure per round, kept in $work/series/NAME; round_figure
# holds the figures of the round.
begin_work() {
    declare -gA round_figure=()
    work=$(mktemp -d)
    servers=()
    client=
    export RATEBENCH_LOCK_DIR="$work/claims"
    mkdir "$work/claims" "$work/series"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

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

# True when some socket of the machine (TCP or UDP, IPv4 or IPv6) uses the
# port, or, with a second argument, when a TCP socket listens on it or a UDP
# socket is bound to it.
port_in_use() {
    local hex
    hex=$(printf ':%04X' "$1")
    for proto in tcp udp; do
        cat /proc/net/$proto /proc/net/${proto}6 2>/dev/null |
            awk -v p="$hex" -v listen="${2:-}" -v state="$([ $proto = tcp ] && echo 0A || echo 07)" \
                'substr($2, length($2) - 4) == p && (listen == "" || $4 == state) { found = 1 }
                 END { exit !found }' && return 0
    done
    return 1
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

# A client runs in the background of this shell, so that a signal to the
# script ends it at once (cleanup); it ends by itself within the test time and
# a minute.
run_client() { # name command...: output in $work/name.out
    local name=$1 status=0
    shift
    timeout --kill-after=5 $((seconds + 60)) "$@" >"$work/$name.out" 2>&1 </dev/null &
    client=$!
    wait "$client" || status=$?
    client=
    [ "$status" -eq 0 ] || { cat "$work/$name.out" >&2; fail "$name failed (status $status)"; }
}

figure() { # name text: the text must be one number, which goes to $figure
    [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] || { cat "$work/$1.out" >&2; fail "$1: no figure in its output"; }
    figure=$2
}

keep() { # series figure
    round_figure[$1]=$2
    echo "$2" >>"$work/series/$1"
}

print_round() { # title width: the round's figures, by series, under the title
    local name
    echo "$1:"
    for name in $(printf '%s\n' "${!round_figure[@]}" | sort); do
        printf "  %-${2}s %12s\n" "$name" "${round_figure[$name]}"
    done
}

# ---- the summary ---------------------------------------------------------------
# rounds_ratio SERIES-A SERIES-B: "median lowest highest" of the rounds'
# ratios a / b (0 where b is 0).
rounds_ratio() {
    paste "$work/series/$1" "$work/series/$2" |
        awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' >"$work/ratio"
    stats "$work/ratio"
}

# medians_ratio SERIES-A SERIES-B: the ratio of their medians, to three places.
medians_ratio() {
    awk -v a="$(stats "$work/series/$1" | awk '{ print $1 }')" \
        -v b="$(stats "$work/series/$2" | awk '{ print $1 }')" \
        'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}

# "median lowest highest" of the lines of a file
stats() {
    sort -g "$1" |
        awk '{ v[NR] = $1 }
             END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                   printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}
