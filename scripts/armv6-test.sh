#!/usr/bin/env bash
# The armhf packages on a Pi Zero's or Pi 1's core: qemu-arm -cpu arm1176
# (ARMv6KZ: an ARMv7 instruction is an illegal instruction there, as a
# program of Debian's armhf toolchain shows first). ombrix from its package,
# with the simulated pins on the virtual clock, sends the very trace the
# native build sends; ombrix-hub of each release, unpacked with its own
# libraries, announces a shutter to a mosquitto on this machine, carries out
# an OPEN and stops cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

qemu=$(command -v qemu-arm-static || command -v qemu-arm || true)
if [ -z "$qemu" ]; then
    skip armv6 "qemu-arm absent (paquet qemu-user-static)"
    exit 0
fi
if ! command -v arm-linux-gnueabi-g++ >/dev/null; then
    skip armv6 "chaîne armel absente (paquet g++-arm-linux-gnueabi, ou scripts/cross.sh armhf en root)"
    exit 0
fi
run6() { "$qemu" -cpu arm1176 "$@"; }

fails=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok : $what"; else echo "ÉCHEC : $what"; fails=$((fails + 1)); fi
}

bash scripts/cross.sh armhf >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The emulated core refuses ARMv7.
if command -v arm-linux-gnueabihf-gcc >/dev/null; then
    echo 'int main(void) { volatile double x = 1.5; return (int)(x * 2) - 3; }' >"$tmp/v7.c"
    arm-linux-gnueabihf-gcc -O2 -static "$tmp/v7.c" -o "$tmp/v7"
    refused() { ! run6 "$tmp/v7" 2>/dev/null && "$qemu" "$tmp/v7"; }
    check "arm1176 : un programme ARMv7 (armhf de Debian) y est une instruction illégale" refused
fi

# Our own code, as built: ARMv6 and Thumb-1 at most.
v6_only() {
    local a
    a=$(readelf -A "$1")
    grep -Eq 'Tag_CPU_arch: v(4|5|6)' <<<"$a" && ! grep -q 'Thumb-2' <<<"$a"
}

version=$(sed -n 's/^set(ombrix_version \([0-9.]*\))$/\1/p' CMakeLists.txt)
root=$tmp/ombrix
dpkg-deb -x "build-armhf/ombrix_${version}_armhf.deb" "$root"
for p in ombrix ombrix-verif ombrix-auto; do
    [ -e "$root/opt/ombrix/$p" ] || continue
    check "$p : code ARMv6 (attributs ELF)" v6_only "$root/opt/ombrix/$p"
done

# One shutter up, in the package's program and in the native build, on the
# virtual clock: the same pin trace.
trace() { # trace PROGRAM OUT [EMULATOR]
    local d=$tmp/run-$RANDOM prog=$1 out=$2
    shift 2
    mkdir -p "$d/config"
    printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$d/config/1_config.txt"
    printf 42 >"$d/config/1_RLC"
    cp "$prog" "$d/ombrix"
    (cd "$d" && export OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual OMBRIX_GPIO_TRACE="$out" &&
        "$@" ./ombrix 1 up >"$d/out" 2>&1) || { cat "$d/out"; return 1; }
    [ "$(cat "$d/config/1_RLC")" = 43 ]
}
check "ombrix 1 up sous arm1176 : code tournant avancé" trace "$root/opt/ombrix/ombrix" "$tmp/v6.vcd" run6
native=
for b in build build-pkg; do [ -x "$b/ombrix" ] && native=$b/ombrix && break; done
if [ -n "$native" ]; then
    trace "$native" "$tmp/native.vcd"
    check "ombrix 1 up sous arm1176 : la trace des broches est celle du programme natif" \
        cmp -s "$tmp/v6.vcd" "$tmp/native.vcd"
else
    echo "NON VÉRIFIÉ : trace native (aucun build/ombrix)"
    fails=$((fails + 1))
fi
verif() { run6 "$root/opt/ombrix/ombrix-verif" 1 2>&1 | grep -q 'Priorité temps réel'; }
check "ombrix-verif sous arm1176" verif

broker_start "$tmp" || { echo "armv6-test.sh : mosquitto ne démarre pas" >&2; exit 1; }
hub_pid=
trap '[ -z "$hub_pid" ] || { kill "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; } || true
    broker_stop
    rm -rf "$tmp"' EXIT

hub_run() { # hub_run RELEASE_NUMBER
    local n=$1 r=$tmp/hub-$1 node=armv6-$1 pid rc
    local what="ombrix-hub +deb$n sous arm1176"
    dpkg-deb -x "build-armhf/ombrix_${version}_armhf.deb" "$r"
    dpkg-deb -x "build-armhf-hub-$([ "$n" = 12 ] && echo bookworm || echo trixie)/ombrix-hub_${version}+deb${n}_armhf.deb" "$r"
    check "$what : le hub lui-même est ARMv6" v6_only "$r/opt/ombrix/ombrix-hub"
    mkdir -p "$r/opt/ombrix/config" "$r/var/lib/ombrix"
    printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$r/opt/ombrix/config/1_config.txt"
    printf 43 >"$r/opt/ombrix/config/1_RLC"
    printf 'config = "%s"\nstate_file = "%s"\n[mqtt]\nport = %s\nnode = "%s"\n' "$r/opt/ombrix/config" \
        "$r/var/lib/ombrix/ombrix-hub.state" "$broker_port" "$node" >"$r/hub.toml"
    # Its loader and libraries are found under the unpacked root, as
    # /opt/ombrix/lib on a board.
    QEMU_LD_PREFIX=$r OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual \
        "$qemu" -cpu arm1176 "$r/opt/ombrix/ombrix-hub" --conf "$r/hub.toml" >"$r/hub.log" 2>&1 &
    pid=$!
    hub_pid=$pid
    announced() {
        mosquitto_sub -p "$broker_port" -t "homeassistant/cover/$node/volet1/config" -C 1 -W 60 | grep -q '"unique_id"'
    }
    check "$what : annonce le volet au broker" announced
    mosquitto_pub -p "$broker_port" -t "ombrix/$node/1/set" -m OPEN -q 1
    for _ in $(seq 300); do [ "$(cat "$r/opt/ombrix/config/1_RLC")" = 44 ] && break; sleep 0.1; done
    check "$what : OPEN par MQTT avance le code tournant" test "$(cat "$r/opt/ombrix/config/1_RLC")" = 44
    kill -TERM "$pid"
    rc=0 # the hub's own status: qemu-user exits with it
    wait "$pid" || rc=$?
    check "$what : SIGTERM, code 0 (reçu : $rc)" test "$rc" = 0
    check "$what : positions enregistrées" test -s "$r/var/lib/ombrix/ombrix-hub.state"
    [ "$rc" = 0 ] || sed 's/^/    /' "$r/hub.log" | head -20
    mosquitto_pub -p "$broker_port" -t "ombrix/$node/status" -r -n
}
hub_run 12
hub_run 13

[ "$fails" -eq 0 ] || { echo "$fails échec(s) ARMv6"; exit 1; }
echo "ARMv6 : tout est bon."
