#!/usr/bin/env bash
# The tree built and its suite run against Debian 13's development packages:
# a trixie root made by mmdebstrap with the packages of
# scripts/packages-build.txt (kept under the cache dir, made again when that
# list changes), this checkout mounted in it at /src, then the plain build and
# ctest inside, in build-trixie/. Root only (mounts, chroot).
#   scripts/trixie.sh [CMAKE OPTION...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

if [ "${1:-}" = --inside ]; then
    shift
    build build-trixie "${NO_DEBUG_INFO[@]}" "$@"
    grep -q '^OMBRIX_GPIOD_V2:INTERNAL=1$' build-trixie/CMakeCache.txt ||
        { echo "libgpiod de trixie : API 2.x non reconnue" >&2; exit 1; }
    ctest_wide build-trixie
    exit
fi
if [ "$(id -u)" -ne 0 ]; then
    skip trixie "racine Debian 13 non construite : root requis (mmdebstrap, montages, chroot)"
    exit 0
fi
command -v mmdebstrap >/dev/null || install_packages mmdebstrap

rel=trixie
mapfile -t pkgs < <(package_list scripts/packages-build.txt "$rel")
key=$( (echo "$rel" && printf '%s\n' "${pkgs[@]}") | sha256sum | cut -c1-16)
roots=$(cache_dir)/roots
root=$roots/$rel-$key
mkdir -p "$roots"
# Runs started together make the root once.
exec 9>"$roots/lock"
flock 9
if [ ! -f "$root/.ombrix-ready" ]; then
    rm -rf "$root" "$root.new"
    echo "racine $rel : mmdebstrap, ${#pkgs[@]} paquets"
    mirror=http://deb.debian.org/debian
    mmdebstrap --quiet --variant=apt --mode=root --include="$(IFS=, && echo "${pkgs[*]}")" "$rel" \
        "$root.new" "deb $mirror $rel main" "deb $mirror $rel-updates main" \
        "deb http://deb.debian.org/debian-security $rel-security main" </dev/null
    touch "$root.new/.ombrix-ready"
    mv "$root.new" "$root"
    find "$roots" -mindepth 1 -maxdepth 1 -name "$rel-*" ! -name "$rel-$key" -exec rm -rf {} +
fi
exec 9>&-

# A mount namespace of its own: nothing mounted here outlives the stage, and
# the root itself is only read, so the next run starts from it as it was made.
mkdir -p build-trixie
rm -f build-trixie/skips
rc=0
unshare --mount --pid --fork --kill-child -- bash -c '
    set -e
    root=$1 src=$2
    shift 2
    mkdir -p "$root/src"
    mount --bind "$src" "$root/src"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        TERM=dumb CI="${CI:-}" OMBRIX_JOBS="$OMBRIX_JOBS" OMBRIX_SKIPS=/src/build-trixie/skips \
        bash /src/scripts/trixie.sh --inside "$@"
' trixie "$root" "$PWD" "$@" </dev/null || rc=$?
# What did not run inside is listed with the rest.
if [ -s build-trixie/skips ] && [ -n "${OMBRIX_SKIPS:-}" ]; then
    awk -F'\t' -v OFS='\t' '{ $2 = "trixie : " $2; print }' build-trixie/skips >>"$OMBRIX_SKIPS"
fi
exit "$rc"
