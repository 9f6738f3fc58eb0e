#!/bin/sh
# The module's files depend one way: the entries (ratebench, ratebenchd) on
# the tests (nettest_*), the tests on the library (netlib, netsh, getopt), the
# library on the platform layer (netlib_vxworks) and the kernel contract.
#   - an entry's header is included by its own source only;
#   - the library and the platform layer include no test header;
#   - the module includes the kernel only through vxkernel.h;
#   - no two of the module's files include each other's header (the options,
#     netsh, sit on the library, netlib, and not the other way).
#   check_layering.sh TARGET_DIR
set -eu
dir=${1:?usage: check_layering.sh TARGET_DIR}
bad=0
# Each "includer included" pair of stems, one a line.
uses=""
for file in "$dir"/*.cpp "$dir"/*.h; do
    name=$(basename "$file")
    stem=${name%.*}
    includes=$(sed -n 's/^#include "\(.*\)".*/\1/p' "$file")
    for header in $includes; do
        case $header in
            ratebench.h | ratebenchd.h)
                if [ "$header" != "$stem.h" ]; then
                    echo "$name includes the entry header $header"; bad=1
                fi ;;
            nettest_*.h)
                case $stem in
                    netlib | netlib_vxworks | netsh | getopt | run_state)
                        echo "$name (library) includes the test header $header"; bad=1 ;;
                esac ;;
        esac
        if [ ! -e "$dir/$header" ] && [ "$header" != vxkernel.h ]; then
            echo "$name includes $header, which is neither the module's nor the kernel contract"
            bad=1
        fi
        if [ "${header%.h}" != "$stem" ]; then
            uses="$uses$stem ${header%.h}
"
        fi
    done
done
for pair in $(printf '%s' "$uses" | sort -u | tr ' ' ':'); do
    one=${pair%%:*}
    other=${pair#*:}
    if [ "$one" \< "$other" ] && printf '%s' "$uses" | grep -qx "$other $one"; then
        echo "$one and $other include each other's header"; bad=1
    fi
done
exit $bad
