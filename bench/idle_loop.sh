#!/bin/sh
# Shows the idle task's loop as compiled: only the flag test and the
# increment are on its common path.
set -eu
bin=${1:-build/bin/rbshell}
objdump -d --no-show-raw-insn -C "$bin" | awk '/<tIdle\(\)>:$/,/^$/'
