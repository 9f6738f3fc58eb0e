# shellcheck shell=bash
# Variables read here belong to the sourcing script, and those set here are its own:
# shellcheck disable=SC2034,SC2154
# common.sh - what the side-by-side scripts share: the processors, the run's
# own directory, servers on free loopback ports ended by their PID, clients
# in the background, the boards' idle tasks moved, figures kept in series and
# their medians. Sourced by a script that has defined fail and bin.

# choose_processors [idle]: server_cpu and client_cpu from SERVER_CPU and
# CLIENT_CPU (default 0 and 1), two different processors of this machine;
# with "idle" also idle_cpu from IDLE_CPU (default the lowest other one), the
# processor of the moved idle tasks, a third.
choose_processors() {
    local nproc_all cpu chosen
    server_cpu=${SERVER_CPU:-0}
    client_cpu=${CLIENT_CPU:-1}
    nproc_all=$(nproc --all)
    chosen="$server_cpu $client_cpu"
    if [ "${1:-}" = idle ]; then
        idle_cpu=${IDLE_CPU:-}
        if [ -z "$idle_cpu" ]; then
            for idle_cpu in $(seq 0 $((nproc_all - 1))) none; do
                [ "$idle_cpu" = "$server_cpu" ] || [ "$idle_cpu" = "$client_cpu" ] || break
            done
            [ "$idle_cpu" != none ] || fail "the idle tasks need a third processor (IDLE_CPU)"
        fi
        chosen="$chosen $idle_cpu"
    fi
    for cpu in $chosen; do
        case "$cpu" in '' | *[!0-9]*) fail "processors are numbers" ;; esac
        [ "$cpu" -lt "$nproc_all" ] || fail "this machine has processors 0 to $((nproc_all - 1)) only"
    done
    [ "$server_cpu" -ne "$client_cpu" ] || fail "SERVER_CPU and CLIENT_CPU must differ"
    if [ "${1:-}" = idle ] && { [ "$idle_cpu" -eq "$server_cpu" ] || [ "$idle_cpu" -eq "$client_cpu" ]; }; then
        fail "IDLE_CPU must differ from SERVER_CPU and CLIENT_CPU"
    fi
}

# begin_work: the run's own directory $work (removed at the end, servers and
# client ended first), its series directory, and the lock directory in which
# the boards claim their processors: they take the processors the script
# gives them and see no board outside the run.
begin_work() {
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

# A client runs in the background of this shell, so that a signal to the
# script ends it at once (cleanup); it ends by itself within the test time and
# a minute. With --board the client is a board (the child of timeout), whose
# idle task move_idle moves as soon as it is there.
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

keep() { # series figure
    round_figure[$1]=$2
    echo "$2" >>"$work/series/$1"
}

# ---- the summary ---------------------------------------------------------------
# "median lowest highest" of the lines of a file
stats() {
    sort -g "$1" |
        awk '{ v[NR] = $1 }
             END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                   printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}
