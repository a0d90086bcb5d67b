#!/usr/bin/env bash
# Demo on simulated pins: a shutter laid out beside the program, its summary,
# an "up" with the pin trace it produced, and what a radio decoder reads in it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# Only the program's build and rtl_433 (scripts/packages-demo.txt), in a
# build of its own: no tests, no hub, no scheduler.
install_packages --list scripts/packages-demo.txt
cmake -S . -B build-demo -DOMBRIX_TESTS=OFF -DOMBRIX_HUB=OFF -DOMBRIX_AUTO=OFF >/dev/null
cmake --build build-demo -j "$(jobs_count)" --target ombrix >/dev/null

demo=build-demo/demo
rm -rf "$demo"
mkdir -p "$demo/config"
cp build-demo/ombrix "$demo/"
printf 'cuisine 291 0 0 1 0 30 15 450 990' >"$demo/config/1_config.txt"
printf '42' >"$demo/config/1_RLC"

# Simulated pins on a virtual clock: the trace is exact to the microsecond.
export OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual

echo "=== $demo/ombrix 001 disp"
(cd "$demo" && ./ombrix 001 disp)

echo
echo "=== $demo/ombrix 1 up   (compteur avant : $(cat "$demo/config/1_RLC"))"
(cd "$demo" && OMBRIX_GPIO_TRACE=up.ook ./ombrix 1 up)
echo "compteur après : $(cat "$demo/config/1_RLC")"
echo "trace des impulsions : $demo/up.ook ($(grep -c '^[0-9]' "$demo/up.ook") impulsions)"

if ! command -v rtl_433 >/dev/null; then
    echo "rtl_433 absent : pas de décodage (apt-get install rtl-433)"
    exit 0
fi
if [ ! -f scripts/ook_rescale.py ] || ! grep -q '^[0-9]' "$demo/up.ook"; then
    echo "aucune trame radio émise : rien à décoder"
    exit 0
fi
echo
echo "=== décodage par rtl_433 (décodeur Somfy RTS)"
python3 scripts/ook_rescale.py "$demo/up.ook" "$demo/up-rtl433.ook"
decoder=$(rtl_433 -R help 2>&1 | sed -n 's/.*\[\([0-9]*\)\] *Somfy RTS$/\1/p')
decoded=$(rtl_433 -R "$decoder" -r "$demo/up-rtl433.ook" -F json 2>/dev/null)
echo "$decoded"
# rtl_433 gives the address bytes in reverse order as its id.
id=$(printf '%s\n' "$decoded" | sed -n 's/.*"id" : \([0-9]*\).*/\1/p' | head -n 1)
if [ -n "$id" ]; then
    echo "id $id = adresse $(( (id & 0xFF) << 16 | (id & 0xFF00) | (id >> 16 & 0xFF) )) (octets inversés)"
fi
