#!/usr/bin/env bash
# ombrix against the real kernel GPIO driver: the static aarch64 build
# (gpiod backend) run by scripts/pi-guest.sh in an emulated Raspberry Pi 3B,
# booted by the shared qemu-pi tool that sits beside the repository.
# Prints the timing of the guest's real-clock trace; the emulator is not a
# Pi, so that timing is shown, not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

qemu_pi=$PWD/../shared/tools/qemu-pi/run.sh
if [ ! -f "$qemu_pi" ]; then
    echo "pi-test.sh : $qemu_pi absent, essai sur Pi émulé non lancé"
    exit 0
fi
[ -x build-aarch64/ombrix ] || bash scripts/cross.sh aarch64
grep -q pinctrl-bcm2835 build-aarch64/ombrix ||
    { echo "pi-test.sh : build-aarch64/ombrix n'a pas le backend gpiod" >&2; exit 1; }

log=build-aarch64/pi-run.log
rc=0
bash "$qemu_pi" --timeout 300 scripts/pi-guest.sh build-aarch64/ombrix </dev/null >"$log" || rc=$?
sed -n '/^=== VCD BEGIN/,/^=== VCD END/!p' "$log" | tr -d '\r'
sed -n '/^=== VCD BEGIN/,/^=== VCD END/{/^===/d;p}' "$log" | tr -d '\r' >build-aarch64/pi-up.vcd
if [ -s build-aarch64/pi-up.vcd ]; then
    echo "== Chronométrage de up dans le Pi émulé (backend gpiod, horloge réelle ; non vérifié)"
    python3 bench/pulse_stats.py build-aarch64/pi-up.vcd || true
fi
exit "$rc"
