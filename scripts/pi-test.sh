#!/usr/bin/env bash
# ombrix against the real kernel GPIO driver: the static aarch64 build
# (gpiod backend) run by scripts/pi-guest.sh (which runs
# scripts/pi-guest-release.sh too) in an emulated Raspberry Pi 3B, booted by
# scripts/pi-run.sh.
#   scripts/pi-test.sh [BUILD_DIR]   (default build-aarch64; build-aarch64-gpiod2
#   for libgpiod 2.x; OMBRIX_PI_RELEASE picks the Debian kernel)
# Prints the timing of the guest's real-clock trace; the emulator is not a
# Pi, so that timing is shown, not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

dir=${1:-build-aarch64}
case $dir in
*-gpiod2) opt=--gpiod2 ;;
*) opt= ;;
esac
bash scripts/cross.sh aarch64 $opt >/dev/null # up to date with the sources
grep -q pinctrl-bcm2835 "$dir/ombrix" ||
    { echo "pi-test.sh : $dir/ombrix n'a pas le backend gpiod" >&2; exit 1; }

log=$dir/pi-run.log
rc=0
bash scripts/pi-run.sh --timeout 300 scripts/pi-guest.sh "$dir/ombrix" scripts/pi-guest-release.sh \
    </dev/null >"$log" || rc=$?
sed -n '/^=== VCD BEGIN/,/^=== VCD END/!p' "$log" | tr -d '\r'
sed -n '/^=== VCD BEGIN/,/^=== VCD END/{/^===/d;p}' "$log" | tr -d '\r' >"$dir/pi-up.vcd"
if [ -s "$dir/pi-up.vcd" ]; then
    echo "== Chronométrage de up dans le Pi émulé (backend gpiod, horloge réelle ; non vérifié)"
    python3 bench/pulse_stats.py "$dir/pi-up.vcd" || true
fi
exit "$rc"
