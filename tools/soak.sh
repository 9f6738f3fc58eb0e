#!/bin/sh
# Soaks one server with many consecutive client runs (tests/soak/rbsoak.cpp):
#   tools/soak.sh [RUNS [rbsoak options...]]
# RUNS runs (by default 10000) of every test against one plain server, then
# a twentieth of that against a zero-copy server; the seed is printed, and
# `--seed S` replays a soak. Builds the native build first (make native), or,
# with SOAK_BUILD_DIR set, the soak driver in that build directory.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-10000}
[ $# -gt 0 ] && shift
build=${SOAK_BUILD_DIR:-build}
if [ "$build" = build ]; then
    make native
else
    tools/install-deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j "${JOBS:-4}" --target rbsoak
fi
echo "soak: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, $(lscpu | sed -n 's/^Model name: *//p')"
exec "$build/bin/rbsoak" --runs "$runs" --zbuf-runs $((runs / 20)) "$@"
