#!/usr/bin/env bash
# Fresh amd64 Debian roots that boot with systemd (systemd-nspawn --boot),
# with mosquitto and the hub's runtime libraries already in them: the
# package test installs ombrix there from its own repository, with no
# network, and runs that release's lintian on its packages. Kept under the cache dir, made again when the list changes.
#   scripts/booted.sh RELEASE   prints the root's path
# shellcheck shell=bash
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

rel=$1
pkgs=(systemd systemd-sysv dbus mosquitto mosquitto-clients libcap2-bin libsystemd0 libmosquitto1 lintian)
case $rel in
bookworm) pkgs+=(libtomlplusplus3 libmicrohttpd12 libgnutls30) ;;
trixie) pkgs+=(libtomlplusplus3t64 libmicrohttpd12t64 libgnutls30t64) ;;
*) echo "booted.sh : version de Debian inconnue : $rel" >&2; exit 2 ;;
esac
command -v mmdebstrap >/dev/null || install_packages mmdebstrap
key=$( (echo "booted $rel" && printf '%s\n' "${pkgs[@]}") | sha256sum | cut -c1-16)
roots=$(cache_dir)/roots
root=$roots/booted-$rel-$key
mkdir -p "$roots"
exec 9>"$roots/lock"
flock 9
if [ ! -f "$root/.ombrix-ready" ]; then
    rm -rf "$root" "$root.new"
    echo "racine démarrable $rel : mmdebstrap, ${#pkgs[@]} paquets" >&2
    mirror=http://deb.debian.org/debian
    mmdebstrap --quiet --variant=apt --mode=root --include="$(IFS=, && echo "${pkgs[*]}")" "$rel" \
        "$root.new" "deb $mirror $rel main" "deb $mirror $rel-updates main" \
        "deb http://deb.debian.org/debian-security $rel-security main" </dev/null >&2
    touch "$root.new/.ombrix-ready"
    mv "$root.new" "$root"
    find "$roots" -mindepth 1 -maxdepth 1 -name "booted-$rel-*" ! -name "booted-$rel-$key" -exec rm -rf {} +
fi
echo "$root"
