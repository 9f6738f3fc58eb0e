#!/bin/sh
# needs_only_libc.sh READELF PROGRAM - passes when the program's only
# run-time dependency is the C library.
needed=$("$1" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "$2 needs:" $needed >&2
    exit 1
fi
