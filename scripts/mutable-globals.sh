#!/usr/bin/env bash
# Mutable file-scope and static-local objects of the bottom layers: the
# symbols their static libraries place in a writable data section (.bss,
# .data, not .data.rel.ro, which holds constant tables of pointers), without
# the compiler's guard variables of function-local statics.
#   scripts/mutable-globals.sh [BUILD_DIR] [LAYER...]
set -euo pipefail
build=${1:-build}
shift || true
layers=${*:-gpio records rts commands}
total=0
for l in $layers; do
    syms=$(objdump -t "$build/libombrix_$l.a" | c++filt |
        awk '$0 ~ /^[0-9a-f]+ / && ($4 ~ /^\.(bss|data)/) && $4 !~ /^\.data\.rel\.ro/ && $3 == "O" {
                 name = ""; for (i = 6; i <= NF; ++i) name = name (i > 6 ? " " : "") $i; print name }' |
        { grep -v -e '^guard variable' -e 'DW\.ref\.' || true; } | sort -u)
    n=$(printf '%s' "$syms" | grep -c . || true)
    echo "== $l: $n"
    if [ -n "$syms" ]; then printf "%s\n" "$syms" | sed "s/^/   /"; fi
    total=$((total + n))
done
echo "total: $total"
