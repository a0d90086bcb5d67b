#!/usr/bin/env bash
# Timing benchmark, not a test: N commands (default 50) on the simulated
# pins with the real clock, timed by ombrix's deadline delays and, in the
# same run, by a reference delay built as the classic library's. Figures
# and how to read them: docs/timing.md.
#   scripts/bench.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

n=${1:-50}
install_packages
build build
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== $n commandes par mode, $(nproc) cœurs, charge $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"
for mode in ours reference; do
    build/bench/ombrix_bench "$mode" "$n" "$out"
done
python3 bench/report.py "$out"

# ombrix-hub: MQTT publish to the first edge on pin 29, and a burst of 100
# commands over 10 shutters (a real mosquitto on loopback, simulated pins).
if [ -x build/bench/hub_bench ]; then
    echo "== ombrix-hub"
    build/bench/hub_bench "$out/hub" "$n"
    # The web page: POST to the first edge on pin 29, with no page open and
    # with 100 event streams open.
    build/bench/web_bench "$out/web" 30
else
    echo "ombrix-hub absent de cette construction : banc du hub non lancé"
fi
