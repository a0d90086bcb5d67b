#!/usr/bin/env bash
# Cross build for ARM with the gpiod backend (libgpiod.a from Debian's
# libgpiod-dev of that architecture): static programs in build-ARCH/,
# which runs on a board or in the emulated Pi as is, and their .deb there
# (no dependency: it installs on Debian 12 and 13 alike), and with --test the
# test suite in build-ARCH-tests/ under qemu-user with the sim backend
# (dynamic, as the fault tests preload a library into the program).
# With --gpiod2, libgpiod 2.x from Debian 13 instead of Debian 12's 1.6,
# into build-ARCH-gpiod2/.
#   scripts/cross.sh aarch64|armhf [--gpiod2] [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

arch=${1:?usage: scripts/cross.sh aarch64|armhf [--gpiod2] [--test]}
shift
gpiod_rel=bookworm suffix= run_tests=
for a in "$@"; do
    case $a in
    --gpiod2) gpiod_rel=trixie suffix=-gpiod2 ;;
    --test) run_tests=--test ;;
    *) echo "option inconnue : $a" >&2; exit 2 ;;
    esac
done
case $arch in
aarch64) deb_arch=arm64 qemu=aarch64 triple=aarch64-linux-gnu ;;
armhf) deb_arch=armhf qemu=arm triple=arm-linux-gnueabihf ;;
*) echo "architecture inconnue : $arch (aarch64 ou armhf)" >&2; exit 2 ;;
esac
dir=$PWD/build-$arch$suffix
deps=$dir/deps
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-arm.cmake" -DOMBRIX_TARGET="$arch" -DOMBRIX_WERROR=ON)
# qemu-user looks for the target's shared libraries here first: the cross
# toolchain's libraries, plus the target's libfaketime for the tests that
# freeze the clock.
sysroot=$dir/sysroot
export QEMU_LD_PREFIX=$sysroot

# Debian (bookworm) package $1 of the target, unpacked into $2.
unpack_deb() { papt_unpack bookworm "$2" "$1:$deb_arch"; }

make_sysroot() {
    mkdir -p "$sysroot"
    ln -sfn "/usr/$triple/lib" "$sysroot/lib"
    [ -d "$sysroot/usr/lib/$triple/faketime" ] || unpack_deb libfaketime "$sysroot" ||
        echo "cross.sh : libfaketime:$deb_arch indisponible, les tests à horloge figée échoueront" >&2
}

# The target's static libraries and headers (libgpiod for the gpiod
# backend, libnova for ombrix-auto), unpacked from its Debian packages.
fetch_deps() {
    [ -f "$deps/usr/include/gpiod.h" ] || papt_unpack "$gpiod_rel" "$deps" "libgpiod-dev:$deb_arch" || return 1
    [ -f "$deps/usr/include/libnova/solar.h" ] || unpack_deb libnova-dev "$deps"
}

# GoogleTest for the target, from the sources libgtest-dev ships.
build_gtest() {
    [ -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
    cmake -S /usr/src/googletest -B "$dir/gtest-build" "${toolchain[@]}" \
        -DCMAKE_INSTALL_PREFIX="$dir/gtest" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir/gtest-build" -j "$(jobs_count)" >/dev/null
    cmake --install "$dir/gtest-build" >/dev/null
}

# Lets the kernel start the target's programs through qemu-user, as the
# tests start the program they test.
ensure_binfmt() {
    local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu
    [ -e "$entry" ] && return 0
    [ "$(id -u)" -eq 0 ] || return 1
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    [ -f "/usr/lib/binfmt.d/qemu-$qemu.conf" ] || return 1
    cat "/usr/lib/binfmt.d/qemu-$qemu.conf" >/proc/sys/fs/binfmt_misc/register
}

mkdir -p "$dir"
fetch_deps || { echo "cross.sh : bibliothèques $deb_arch indisponibles" >&2; exit 1; }
libs=(-DGPIOD_INCLUDE_DIR="$deps/usr/include" -DGPIOD_LIBRARY="$deps/usr/lib/$triple/libgpiod.a"
    -DNOVA_INCLUDE_DIR="$deps/usr/include" -DNOVA_LIBRARY="$deps/usr/lib/$triple/libnova.a")
cmake -S . -B "$dir" "${toolchain[@]}" -DOMBRIX_STATIC=ON -DOMBRIX_TESTS=OFF \
    "${libs[@]}" >/dev/null
if [ -n "$suffix" ] && ! grep -q '^OMBRIX_GPIOD_V2:INTERNAL=1$' "$dir/CMakeCache.txt"; then
    echo "cross.sh : la libgpiod de $gpiod_rel n'offre pas l'API 2.x" >&2
    exit 1
fi
cmake --build "$dir" -j "$(jobs_count)"
if [ -z "$suffix" ]; then
    rm -f "$dir"/ombrix_*.deb
    (cd "$dir" && cpack >/dev/null)
    ls "$dir"/ombrix_*.deb
fi
[ "$run_tests" = --test ] || exit 0

if ! ensure_binfmt; then
    skip "tests $arch" "qemu-$qemu non enregistré dans binfmt_misc (root requis)"
    exit 0
fi
build_gtest
make_sysroot
# qemu-user opens the loader and libraries under QEMU_LD_PREFIX as whoever
# runs the program, nobody included (a test drops root): a world-readable
# copy outside the checkout, whose parents may be closed to others (/root).
QEMU_LD_PREFIX=$(mktemp -d /tmp/ombrix-sysroot.XXXXXX)
trap 'rm -rf "$QEMU_LD_PREFIX"' EXIT
cp -a "$sysroot/." "$QEMU_LD_PREFIX/"
chmod -R a+rX "$QEMU_LD_PREFIX"
# Emulated, every test runs several times slower.
build "$dir-tests" "${toolchain[@]}" -DCMAKE_FIND_ROOT_PATH="$dir/gtest" \
    -DOMBRIX_TEST_TIMEOUT=300 -DOMBRIX_BENCH=OFF "${libs[@]}"
ctest_in "$dir-tests"
