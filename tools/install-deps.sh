#!/bin/sh
# Installs what the builds and tests need, when it is missing (Debian).
# Fails loudly when something is missing and cannot be installed.
#   tools/install-deps.sh [demo] [fuzz] [faults] [deb]
# also installs what the fuzzers (clang's libFuzzer), the network fault
# tests and the link rig (namespaces, veth pairs, nftables, tc, iperf3), or
# the Debian package and its check (make deb) need. With demo first, only
# what configuring the native build and building its programs needs (for
# make demo), none of the tests' own.
set -eu

missing=""
need() { # command-or-path package
    case "$1" in
        /*) [ -e "$1" ] || missing="$missing $2" ;;
        *) command -v "$1" >/dev/null 2>&1 || missing="$missing $2" ;;
    esac
}
need cmake cmake
need make make
need g++ g++
need /usr/src/googletest/CMakeLists.txt googletest
need /usr/include/nlohmann/json.hpp nlohmann-json3-dev
if [ "${1:-}" = demo ]; then
    shift
else
    need powerpc-linux-gnu-g++ g++-powerpc-linux-gnu
    need qemu-ppc qemu-user
    need /usr/include/benchmark/benchmark.h libbenchmark-dev
    # The manual pages' tests: the checker and the reader.
    need mandoc mandoc
    need man man-db
    # The socket units' test: systemd's checker.
    need systemd-analyze systemd
    # The schema check of the client's run records (their JSON library, headers
    # only, is the build's, above).
    need /usr/lib/python3/dist-packages/jsonschema/__init__.py python3-jsonschema
    # The sweep tool's plots (tools/rbsweep), and so its test.
    need /usr/lib/python3/dist-packages/matplotlib/__init__.py python3-matplotlib
fi
for extra in "$@"; do
    case "$extra" in
        fuzz)
            need clang++ clang
            need /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
            ;;
        faults)
            need ip iproute2
            need nft nftables
            # and the link rig's (tests/accuracy): its shaper, its peer,
            # the processors it pins the peers to, the rig itself.
            need tc iproute2
            need iperf3 iperf3
            need taskset util-linux
            need /usr/bin/python3 python3
            ;;
        deb)
            # The package's Depends and control file, and its checker.
            need dpkg-shlibdeps dpkg-dev
            need dpkg-gencontrol dpkg-dev
            need lintian lintian
            ;;
        *) echo "install-deps: unknown set: $extra" >&2; exit 2 ;;
    esac
done

[ -z "$missing" ] && exit 0
echo "install-deps: missing:$missing" >&2
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root, or install them: apt-get install$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
