#!/usr/bin/env bash
# Timing benchmark, not a test: N commands (default 30) on the simulated
# pins with the real clock, sent as ombrix sends them and, in the same run,
# as the classic programs do (three frames, relative delays), for each row
# of the matrix: root, an ordinary user running the installed program (its
# file capabilities), an ordinary user running a copy without them; the
# machine idle, then every core busy (stress-ng --cpu $(nproc)). Figures and
# how to read them: docs/timing.md.
# The hub's costs at scale and the bytes each command writes are measured
# against a reference tree built in the same run (scale_and_reference, and
# only those: scripts/bench.sh scale [N]).
#   scripts/bench.sh [N]
#   scripts/bench.sh scale [N]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

only_scale=false
if [ "${1:-}" = scale ]; then
    only_scale=true
    shift
fi
n=${1:-30}
install_packages
build build
out=$(mktemp -d)
stress=
cleanup() {
    if [ -n "$stress" ]; then kill "$stress" 2>/dev/null || true; fi
    rm -rf "$out"
}
trap cleanup EXIT
chmod 755 "$out"
matrix=$out/matrix.md

# The driver as installed (capabilities permitted, as cmake --install and the
# .deb set them) and as a plain copy; nobody must be able to run both.
mkdir "$out/installed" "$out/copy"
cp build/bench/ombrix_bench "$out/installed/"
cp build/bench/ombrix_bench "$out/copy/"
chmod 755 "$out/installed" "$out/copy" "$out/installed/ombrix_bench" "$out/copy/ombrix_bench"
as_root=false
if [ "$(id -u)" -eq 0 ] && setcap cap_sys_nice,cap_ipc_lock+p "$out/installed/ombrix_bench"; then
    as_root=true
fi
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# row LABEL LOAD COMMAND...: both modes with COMMAND, the machine idle or busy.
row() {
    local label=$1 load=$2 dir
    shift 2
    dir=$(mktemp -d "$out/row.XXXX")
    chmod 777 "$dir"
    if [ "$load" = busy ]; then
        stress-ng --cpu "$(nproc)" --timeout 900 >/dev/null 2>&1 &
        stress=$!
        sleep 2
    fi
    echo "== $label : $n commandes par mode, charge $(cut -d' ' -f1-3 /proc/loadavg)"
    for mode in ours reference; do
        "$@" "$mode" "$n" "$dir"
    done
    if [ -n "$stress" ]; then
        kill "$stress"
        wait "$stress" 2>/dev/null || true
        stress=
    fi
    python3 bench/report.py "$dir" --row "$label" | tee "$dir/report.txt"
    tail -n 1 "$dir/report.txt" >>"$matrix"
}

# The reference: the tree before the hub's costs were made proportional,
# built once per commit (Release) from git's copy of it, in the user's own
# cache (a name under /tmp could be someone else's tree, built and run here).
REFERENCE_COMMIT=a60b7bd
reference_tree() {
    local ref=${OMBRIX_BENCH_CACHE:-$(cache_dir)/bench-ref}-$REFERENCE_COMMIT
    if [ ! -x "$ref/build/ombrix-hub" ] || [ ! -x "$ref/build/ombrix" ]; then
        if [ ! -f "$ref/src/CMakeLists.txt" ]; then
            rm -rf "$ref/src" && mkdir -p "$ref/src"
            git archive "$REFERENCE_COMMIT" | tar -x -C "$ref/src"
        fi
        cmake -S "$ref/src" -B "$ref/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$ref/build" -j "$(jobs_count)" --target ombrix-hub ombrix >/dev/null
    fi
    echo "$ref/build"
}

# The hub at a large house's scale and with 10 shutters idle and with every
# core busy, this tree against the reference in the same run. Targets: the
# announce under 1 s of CPU, 0.0 % at rest, an order's p99 under 20 ms at
# 2,000 shutters and under 10 ms with 10 on a busy machine, half the
# reference's device bytes per command or less.
scale_and_reference() {
    local ref tree rc=0
    ref=$(reference_tree)
    echo "== ombrix-hub à l'échelle, référence $REFERENCE_COMMIT ($ref)"
    for tree in ours reference; do
        local bin=build/ombrix-hub
        [ "$tree" = reference ] && bin=$ref/ombrix-hub
        build/bench/scale_bench "$bin" "$out/scale-$tree" scale 75 65 >"$out/scale-$tree.txt" || true
        build/bench/scale_bench "$bin" "$out/small-$tree" small "$n" >"$out/small-$tree.txt" || true
        stress-ng --cpu "$(nproc)" --timeout 900 >/dev/null 2>&1 &
        stress=$!
        sleep 2
        build/bench/scale_bench "$bin" "$out/busy-$tree" small "$n" >"$out/busy-$tree.txt" || true
        kill "$stress"
        wait "$stress" 2>/dev/null || true
        stress=
    done
    # Bytes per command on the device (root: loop devices), both trees.
    if [ "$(id -u)" -eq 0 ]; then
        bash bench/device_bytes.sh build/ombrix build/ombrix-hub "$out/bytes-ours" 10 \
            >"$out/bytes-ours.txt" || true
        bash bench/device_bytes.sh "$ref/ombrix" "$ref/ombrix-hub" "$out/bytes-reference" 10 \
            >"$out/bytes-reference.txt" || true
        python3 bench/compare.py "octets écrits sur le périphérique par commande" \
            "$out/bytes-ours.txt" "$out/bytes-reference.txt" \
            "command_bytes<0.5x" "hub_config_bytes<0.5x" "hub_backup_bytes<0.5x" || rc=1
    else
        echo "NON MESURÉ : les octets écrits par commande demandent root (losetup, mount)"
    fi
    python3 bench/compare.py "2 000 volets, 100 groupes" "$out/scale-ours.txt" \
        "$out/scale-reference.txt" "announce_cpu_s<1" "idle_cpu_pct<0.05" "p99_ms<20" || rc=1
    python3 bench/compare.py "10 volets, repos" "$out/small-ours.txt" "$out/small-reference.txt" || rc=1
    python3 bench/compare.py "10 volets, tous les cœurs occupés" "$out/busy-ours.txt" \
        "$out/busy-reference.txt" "p99_ms<10" || rc=1
    return $rc
}

if $only_scale; then
    scale_and_reference
    exit
fi

echo "== $(nproc) cœurs, $(uname -r), $(rtl_433 -V 2>&1 | head -n 1 | cut -d' ' -f1,3)"
{
    echo "| qui, charge | ombrix : commandes avec une trame juste et décodée (dans les 3 premières) · erreur p50 / p99 · trames justes · répétitions en plus · durée | référence : commandes · erreur p50 / p99 · trames justes · durée |"
    echo "|---|---|---|"
} >"$matrix"
for load in idle busy; do
    what=$([ "$load" = idle ] && echo "repos" || echo "tous les cœurs occupés")
    if $as_root; then
        row "root, $what" "$load" build/bench/ombrix_bench
        row "utilisateur ordinaire, ombrix installé, $what" "$load" "${nobody[@]}" "$out/installed/ombrix_bench"
        row "utilisateur ordinaire, copie sans capacités, $what" "$load" "${nobody[@]}" "$out/copy/ombrix_bench"
    else
        row "$(id -un), $what" "$load" build/bench/ombrix_bench
    fi
done
$as_root || echo "NON MESURÉ : les lignes root et utilisateur ordinaire demandent root (setcap, setpriv)"
echo
cat "$matrix"

# ombrix-hub: MQTT publish to the first edge on pin 29, and a burst of 100
# commands over 10 shutters (a real mosquitto on loopback, simulated pins).
if [ -x build/bench/hub_bench ]; then
    echo "== ombrix-hub"
    build/bench/hub_bench "$out/hub" "$n"
    ref=$(reference_tree)
    echo "== ombrix-hub de référence ($REFERENCE_COMMIT), le même banc"
    OMBRIX_BENCH_HUB=$ref/ombrix-hub build/bench/hub_bench "$out/hub-reference" "$n"
    # The web page: POST to the first edge on pin 29, with no page open and
    # with 100 event streams open; the owner's POSTs with the token alone and
    # beside 50 addresses of 80 slow connections.
    build/bench/web_bench "$out/web" 30
    echo "== page web de référence ($REFERENCE_COMMIT), le même banc"
    OMBRIX_BENCH_HUB=$ref/ombrix-hub build/bench/web_bench "$out/web-reference" 30
    # The MQTT link: reconnection and CPU over TCP and TLS.
    mkdir -p "$out/link"
    build/bench/link_bench "$out/link" 3
    # Home Assistant's births flooded: memory, CPU and an order's time, with
    # the same hub at rest for reference.
    build/bench/flood_bench "$out/flood" 10000 1000
    # What the radio heard: the ring's memory at 200 frames.
    build/bench/radio_bench 100000
    scale_and_reference
else
    echo "ombrix-hub absent de cette construction : banc du hub non lancé"
fi
