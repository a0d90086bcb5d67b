#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one.
#   scripts/fuzz.sh [SECONDS [TARGET...]]   (default: 600 s each, every target)
# Seeds come from fuzz/corpus/TARGET (left untouched); new inputs go to
# build-fuzz/corpus/TARGET and crashes to build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds=${1:-600}
shift || true
install_packages

CLANGXX=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$CLANGXX" ]; then
    echo "clang++ introuvable : fuzzing impossible" >&2
    exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*_fuzz.cpp; do
        t=$(basename "$src" .cpp)
        targets+=("${t%_fuzz}")
    done
fi
# The fuzz targets only: the programs and tests are built by the other stages;
# line tables are all a crash report needs, as for the ASan build.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$CLANGXX" -DOMBRIX_FUZZ=ON -DOMBRIX_TESTS=OFF \
    -DOMBRIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    >/dev/null
cmake --build build-fuzz -j "$(jobs_count)" --target "${targets[@]/%/_fuzz}"

mkdir -p build-fuzz/crashes
# Each target runs for its own SECONDS; the cores share them, as many targets
# at a time as OMBRIX_JOBS allows.
fuzz_one() {
    local t=$1
    mkdir -p "build-fuzz/corpus/$t"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/${t}-" \
        "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1
}
echo "fuzz : ${#targets[@]} cibles de ${seconds} s, $(jobs_count) à la fois"
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(jobs_count)" ]; do wait -n || true; done
    rm -f "build-fuzz/$t.status"
    (
        rc=0
        fuzz_one "$t" || rc=$?
        echo "$rc" >"build-fuzz/$t.status"
    ) &
done
wait
status=0
for t in "${targets[@]}"; do
    if [ "$(cat "build-fuzz/$t.status" 2>/dev/null)" != 0 ]; then
        echo "fuzz $t : ÉCHEC (build-fuzz/$t.log)"
        tail -n 40 "build-fuzz/$t.log"
        status=1
    else
        grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/$t.log" |
            sed "s/^/  $t /"
    fi
done
exit $status
