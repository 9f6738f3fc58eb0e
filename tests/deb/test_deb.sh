#!/bin/bash
# The Debian package of a native build (packaging/deb/build-deb.sh): lintian
# finds no error in it; then, as root, it is installed with dpkg on a
# throwaway copy of this system (an overlay of the root file system with
# its changes in memory, in mount, network and process namespaces of this
# test's own), its ratebenchd serves a ratebench run and a sweep of the
# installed rbsweep on loopback, whose record the installed schema accepts,
# and dpkg removes it without leaving a file. Nothing of it outlives the
# namespaces. Without root, the install is skipped (status 77).
#   test_deb.sh BUILD_DIR
set -euo pipefail

# Inside the namespaces: the copy of the system, the install and the runs.
if [ "${1:-}" = --inside ]; then
    scratch=$2 deb=$3
    root=$scratch/root
    mkdir -p "$scratch/layers" "$root"
    mount -t tmpfs tmpfs "$scratch/layers"
    mkdir "$scratch/layers/upper" "$scratch/layers/work"
    mount -t overlay overlay \
          -o "lowerdir=/,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$root"
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    cp "$deb" "$root/tmp/ratebench.deb"
    exec chroot "$root" /bin/bash -euo pipefail -c '
        fail() { echo "FAILED: $*" >&2; exit 1; }
        ip link set lo up
        dpkg -i /tmp/ratebench.deb
        dpkg -L ratebench >/tmp/files

        # The server on its own port, the only one in this namespace.
        ratebenchd >/tmp/server.log 2>&1 </dev/null &
        for i in $(seq 100); do
            (exec 3<>/dev/tcp/127.0.0.1/12865) 2>/dev/null && break
            [ "$i" -lt 100 ] || { cat /tmp/server.log; fail "ratebenchd did not listen on 12865"; }
            sleep 0.1
        done
        ratebench -H 127.0.0.1 -t TCP_RR -l 1 >/tmp/client.out || { cat /tmp/client.out; fail "ratebench"; }
        cat /tmp/client.out
        head -n 1 /tmp/client.out | grep -qx "TCP REQUEST/RESPONSE TEST to 127.0.0.1" ||
            fail "the client did not report its run"

        echo "{\"server\": {\"host\": \"127.0.0.1\"}, \"tests\": [\"TCP_STREAM\"], \"send_sizes\": [16384], \"length\": 1}" >/tmp/plan.json
        rbsweep /tmp/plan.json /tmp/sweep || fail "rbsweep"
        python3 -c "
import json, sys, jsonschema
schema = json.load(open(\"/usr/share/ratebench/ratebench-record.schema.json\"))
line = json.loads(open(\"/tmp/sweep/records.jsonl\").readline())
assert line[\"sweep\"][\"command\"][0] == \"/usr/bin/ratebench\", line[\"sweep\"][\"command\"]
jsonschema.validate(line[\"record\"], schema)
" || fail "the sweep record against the installed schema"
        man -w 8 ratebenchd >/dev/null || fail "man finds no ratebenchd(8)"
        kill -TERM %1
        wait %1 || true

        dpkg --purge ratebench
        ! dpkg-query -W ratebench 2>/dev/null || fail "ratebench is still installed"
        while read -r path; do
            [ -d "$path" ] || [ ! -e "$path" ] || fail "$path is left after the removal"
        done </tmp/files
        echo "installed, ran and removed"
    '
fi

[ $# -eq 1 ] || { echo "usage: test_deb.sh BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d /tmp/ratebench-deb.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

deb=$("$here/../../packaging/deb/build-deb.sh" "$1" "$scratch/out" | tail -n 1)
echo "built $deb"
# lintian exits non-zero on an error; its warnings and notes are shown.
lintian --display-info --fail-on error "$deb" || { echo "FAILED: lintian found errors" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package on a throwaway copy of the system needs root"
    exit 77
fi
unshare --mount --net --pid --fork "$0" --inside "$scratch" "$deb"
