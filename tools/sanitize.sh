#!/bin/sh
# Builds the native build with a sanitizer and runs its unit and end-to-end
# suites under it.
#   tools/sanitize.sh address|thread [BUILD_DIR]
# address is AddressSanitizer with UndefinedBehaviorSanitizer (build-asan),
# thread is ThreadSanitizer (build-tsan); BUILD_DIR, or RATEBENCH_SAN_BUILD,
# names another build directory. The end-to-end tests pair the sanitized
# launchers with the PowerPC build's, which is built as `make ppc` builds it,
# in build-ppc or RATEBENCH_PPC_BUILD. JOBS (default 4) bounds the build's
# and the tests' parallelism.
#
# Suppressions, each with its reason: tools/lsan.supp (leaks) and
# tools/tsan.supp (races).
#
# A sanitizer's report ends the program that made it (the report is its own
# failure, whatever the test then checks), and is also written to a file in
# BUILD_DIR/sanitizer-logs: any file there fails the run, so that a report of
# a program whose standard error a test captured or ignored is not lost.
set -eu

usage() {
    echo "usage: tools/sanitize.sh address|thread [BUILD_DIR]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
mode=$1
case "$mode" in
    address) sanitize=address,undefined; default_build=build-asan ;;
    thread) sanitize=thread; default_build=build-tsan ;;
    *) usage ;;
esac

cd "$(dirname "$0")/.."
repo=$(pwd)
build=${2:-${RATEBENCH_SAN_BUILD:-$default_build}}
ppc=${RATEBENCH_PPC_BUILD:-build-ppc}
jobs=${JOBS:-4}
case "$ppc" in /*) ppc_bin=$ppc/bin ;; *) ppc_bin=$repo/$ppc/bin ;; esac

tools/install-deps.sh

cmake -S . -B "$ppc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake
cmake --build "$ppc" -j "$jobs"

# A report of undefined behaviour is an error, not a warning that the program
# survives.
recover=
[ "$mode" = address ] && recover=-fno-sanitize-recover=all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRATEBENCH_SANITIZE="$sanitize" \
      -DCMAKE_C_FLAGS="$recover" -DCMAKE_CXX_FLAGS="$recover" \
      -DRATEBENCH_PPC_BIN_DIR="$ppc_bin"
cmake --build "$build" -j "$jobs"

logs=$(cd "$build" && pwd)/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$repo/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan:suppressions=$repo/tools/tsan.supp"

# Not run here, as they look at the build rather than at what it does, and a
# sanitizer changes exactly that; the plain build runs them:
#  - RunState.EveryGlobalIsInTheRunData reads the module's symbol table, to
#    which AddressSanitizer adds a symbol of its own beside every global;
#  - Macset.NeedsOnlyTheCLibrary checks the tool's shared libraries, and the
#    sanitizer's run-time library is one more.
skip='RunState\.EveryGlobalIsInTheRunData|Macset\.NeedsOnlyTheCLibrary'
# Nor the cases that rely on what a sanitizer takes away:
#  - ConnServer.PlacementsHonourTheAlignmentAndAreRefusedExactlyPastTheAreasEnd
#    finds the server's buffer by reading every writable mapping of its own
#    process, and both sanitizers keep their shadow memory, terabytes of it,
#    in such mappings (for AddressSanitizer a read there is itself an error);
#  - Soak.MixedRunsAgainstOneServer judges the server's resident memory
#    flat, and both sanitizers keep freed blocks aside for a while
#    (AddressSanitizer's quarantine holds up to 256 MiB) and shadow what is
#    allocated: the server's resident memory grows over its first hundreds
#    of runs whatever the module does (the plain build's soak judges it);
#  - under ThreadSanitizer,
#    kernelTasks.DeleteReachesATaskThatBlocksAgainAfterTheFirstSignal: its
#    SIGALRM handler is installed with SA_RESTART and must run while the task
#    blocks in recv; ThreadSanitizer holds a signal back until the call it
#    interrupted returns, which a restarted recv never does.
#    UdpServer.StreamReceiveAfterTheHandlerClosedItsSocketEndsTheRunAndClosesItOnce
#    makes the server's receive restart after the handler in the same way;
#  - under ThreadSanitizer, the link cuts of EveryTest/LinkCut: a timed
#    client whose link is cut is ended by its own timer, whose signal must
#    interrupt the send or receive that the cut leaves waiting; held back
#    until that call returns, it came late (a TCP_RR client ended 65.5 s
#    after the cut, past the bound of the test's time and a minute); the
#    address build runs them;
#  - under ThreadSanitizer, UdpStreamRefusedSends.AreErrorsNotMessages: it
#    forks the test process, whose board tasks are threads, and runs a board
#    in the child, which ThreadSanitizer does not support ("starting new
#    threads after multi-threaded fork").
skip="$skip|ConnServer\.PlacementsHonourTheAlignmentAndAreRefusedExactlyPastTheAreasEnd"
skip="$skip|Soak\.MixedRunsAgainstOneServer"
if [ "$mode" = thread ]; then
    skip="$skip|kernelTasks\.DeleteReachesATaskThatBlocksAgainAfterTheFirstSignal"
    skip="$skip|UdpServer\.StreamReceiveAfterTheHandlerClosedItsSocketEndsTheRunAndClosesItOnce"
    skip="$skip|UdpStreamRefusedSends\.AreErrorsNotMessages"
    skip="$skip|EveryTest/LinkCut\.BothSidesEndWithinTheBoundAndTheServerServesTheNext/.*"
fi

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" -E "^($skip)\$" || status=$?
if [ -n "$(ls "$logs")" ]; then
    for report in "$logs"/*; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    echo "sanitize: $(ls "$logs" | wc -l) sanitizer report(s), in $logs" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
