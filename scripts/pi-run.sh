#!/usr/bin/env bash
# Boots an emulated Raspberry Pi 3B (QEMU's raspi3b: 4 Cortex-A53, 1 GiB)
# on Debian's own arm64 kernel and the upstream bcm2837-rpi-3-b device tree,
# with a busybox initramfs that runs GUEST_SCRIPT as root, and exits with
# that script's status. The kernel's real gpiolib and pinctrl-bcm2835 driver
# sit behind /dev/gpiochip0, over QEMU's model of the GPIO registers (no
# external pins: read the kernel's view in /sys/kernel/debug/gpio).
#   scripts/pi-run.sh [--timeout S] GUEST_SCRIPT [FILE...]
# FILEs go into the guest: executables (static aarch64) to /bin, the rest to
# /opt; the guest script runs from /opt with proc, sysfs, devtmpfs, debugfs
# and a tmpfs /tmp mounted. Kernel and busybox come from Debian's packages
# (OMBRIX_PI_RELEASE, default bookworm) through the private apt setup of
# scripts/lib.sh; what they give is cached in ~/.cache/ombrix/pi.
# Status: the guest's, 124 on timeout, 125 if the guest ended without one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

timeout_s=300
if [ "${1:-}" = --timeout ]; then timeout_s=$2; shift 2; fi
guest=${1:?usage: scripts/pi-run.sh [--timeout S] GUEST_SCRIPT [FILE...]}
shift
rel=${OMBRIX_PI_RELEASE:-bookworm}
for p in qemu-system-arm cpio xz-utils; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || install_packages "$p"
done

# The kernel package behind linux-image-arm64, unsigned flavour where there
# is one (the same Image without the EFI signature), and busybox-static.
kernel_pkg() {
    local dep
    papt_update "$rel"
    dep=$(papt "$rel" apt-cache depends linux-image-arm64:arm64 |
        sed -n 's/^ *Depends: *\(linux-image-[^:]*\).*/\1/p' | head -n1)
    [ -n "$dep" ] || { echo "pi-run.sh : pas de noyau arm64 dans $rel" >&2; return 1; }
    if papt "$rel" apt-cache show "$dep-unsigned:arm64" >/dev/null 2>&1; then dep=$dep-unsigned; fi
    echo "$dep"
}

cache=$(cache_dir)/pi/$rel
mkdir -p "$cache"
# Runs started together (other checkouts, other stages) unpack in turn.
exec 8>"$cache/lock"
flock 8
kdeb=$(papt_deb "$rel" "$(kernel_pkg):arm64")
kdir=$cache/$(basename "$kdeb" .deb)
if [ ! -f "$kdir/Image" ]; then
    tmp=$(mktemp -d "$cache/tmp.XXXXXX")
    dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' \
        './usr/lib/linux-image-*/broadcom/bcm2837-rpi-3-b.dtb' '*/bcm2835_wdt.ko*'
    mkdir -p "$tmp/out"
    vmlinuz=$(ls "$tmp"/boot/vmlinuz-*)
    # QEMU boots the plain arm64 Image; some kernels ship it gzipped.
    if [ "$(head -c2 "$vmlinuz" | od -An -tx1 | tr -d ' ')" = 1f8b ]; then
        gzip -dc "$vmlinuz" >"$tmp/out/Image"
    else
        cp "$vmlinuz" "$tmp/out/Image"
    fi
    cp "$tmp"/usr/lib/linux-image-*/broadcom/bcm2837-rpi-3-b.dtb "$tmp/out/"
    # The watchdog's power-off handler is what lets poweroff end QEMU.
    wdt=$(find "$tmp" -name 'bcm2835_wdt.ko*' | head -n1)
    case $wdt in
    *.xz) xz -dc "$wdt" >"$tmp/out/bcm2835_wdt.ko" ;;
    *.zst) zstd -qdc "$wdt" >"$tmp/out/bcm2835_wdt.ko" ;;
    *.ko) cp "$wdt" "$tmp/out/" ;;
    esac
    rm -rf "$kdir"
    mv "$tmp/out" "$kdir"
    rm -rf "$tmp"
fi
bdeb=$(papt_deb "$rel" busybox-static:arm64)
busybox=$cache/$(basename "$bdeb" .deb)-busybox
if [ ! -x "$busybox" ]; then
    tmp=$(mktemp -d "$cache/tmp.XXXXXX")
    dpkg-deb -x "$bdeb" "$tmp"
    if [ -f "$tmp/bin/busybox" ]; then mv "$tmp/bin/busybox" "$busybox"; else mv "$tmp/usr/bin/busybox" "$busybox"; fi
    rm -rf "$tmp"
fi

exec 8>&- # the lock goes with its only descriptor
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-pi.XXXXXX")
qpid=
cleanup() {
    [ -z "$qpid" ] || kill "$qpid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,opt,root,lib/modules}
cp "$busybox" "$root/bin/busybox"
[ ! -f "$kdir/bcm2835_wdt.ko" ] || cp "$kdir/bcm2835_wdt.ko" "$root/lib/modules/"
cp "$guest" "$root/opt/guest.sh"
for f in "$@"; do
    if [ -f "$f" ] && [ -x "$f" ]; then cp "$f" "$root/bin/"; else cp -r "$f" "$root/opt/"; fi
done
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/opt HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
[ ! -f /lib/modules/bcm2835_wdt.ko ] || insmod /lib/modules/bcm2835_wdt.ko
cd /opt
/bin/sh /opt/guest.sh
rc=$?
echo
echo "GUEST-EXIT=$rc"
sync
poweroff -f
INIT
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# A kernel panic reboots, which ends QEMU (-no-reboot). One host thread for
# the four cores: on a 2-core host, one thread per core
# took minutes to boot where this takes seconds.
log=$work/console.log
: >"$log"
start=$(date +%s)
qemu-system-aarch64 -M raspi3b -m 1G -accel tcg,thread=single \
    -kernel "$kdir/Image" -dtb "$kdir/bcm2837-rpi-3-b.dtb" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init panic=1 quiet loglevel=3" \
    -display none -monitor none -serial file:"$log" -no-reboot </dev/null >"$work/qemu.out" 2>&1 &
qpid=$!
tail -n +1 -f --pid="$qpid" "$log" &
ended=
while kill -0 "$qpid" 2>/dev/null; do
    now=$(date +%s)
    if [ -z "$ended" ] && grep -aq '^GUEST-EXIT=' "$log"; then ended=$now; fi
    # poweroff ends QEMU at once; never wait long after the guest is done
    if [ -n "$ended" ] && [ $((now - ended)) -gt 10 ]; then break; fi
    if [ $((now - start)) -ge "$timeout_s" ]; then break; fi
    sleep 0.2
done
kill "$qpid" 2>/dev/null || true
wait "$qpid" 2>/dev/null || true
qpid=
sleep 0.3 # tail's last lines
rc=$(tr -d '\r' <"$log" | sed -n 's/^GUEST-EXIT=\([0-9]*\)$/\1/p' | tail -n1)
echo "pi-run.sh : noyau $(basename "$kdir"), $(($(date +%s) - start)) s" >&2
if [ -n "$rc" ]; then exit "$rc"; fi
sed 's/^/qemu : /' "$work/qemu.out" >&2
if [ $(($(date +%s) - start)) -ge "$timeout_s" ]; then
    echo "pi-run.sh : délai de $timeout_s s dépassé" >&2
    exit 124
fi
echo "pi-run.sh : le Pi émulé s'est arrêté sans statut" >&2
exit 125
