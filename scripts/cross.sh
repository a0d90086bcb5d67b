#!/usr/bin/env bash
# Cross build for ARM with the gpiod backend (libgpiod.a from Debian's
# libgpiod-dev of that architecture): static programs in build-ARCH/,
# which runs on a board or in the emulated Pi as is, and their .deb there
# (no dependency: it installs on Debian 12 and 13 alike), and with --test the
# test suite in build-ARCH-tests/ under qemu-user with the sim backend
# (dynamic, as the fault tests preload a library into the program).
# With --gpiod2, libgpiod 2.x from Debian 13 instead of Debian 12's 1.6,
# into build-ARCH-gpiod2/.
# Then ombrix-hub, whose libraries are shared and named differently from one
# release to the next: for Debian 12 and 13 each, linked against that
# release's libraries of the target (unpacked into build-ARCH-hub-REL/sysroot)
# and packaged as ombrix-hub_VERSION+debNN_ARCH.deb, depending on them by
# name. amd64 builds these two hub packages only (ombrix's own is native).
# armhf is built for ARMv6 from Debian's armel toolchain and libraries
# (cmake/toolchain-arm.cmake), so that one armhf package serves Debian's
# armhf and Raspberry Pi OS's, Pi Zero and Pi 1 included: ombrix static as
# the others, ombrix-hub carrying that release's armel libraries and their
# loader in /opt/ombrix/lib (the system's armhf ones are ARMv7 on Debian,
# and of the other calling convention).
# As root it installs the Debian packages it needs (the cross compiler,
# cmake...); otherwise it names them and exits 2.
#   scripts/cross.sh aarch64|armhf|amd64 [--gpiod2] [--test] [--no-hub]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

arch=${1:?usage: scripts/cross.sh aarch64|armhf|amd64 [--gpiod2] [--test] [--no-hub]}
shift
gpiod_rel=bookworm suffix= run_tests= with_hub=1
for a in "$@"; do
    case $a in
    --gpiod2) gpiod_rel=trixie suffix=-gpiod2 with_hub= ;;
    --test) run_tests=--test ;;
    --no-hub) with_hub= ;;
    *) echo "option inconnue : $a" >&2; exit 2 ;;
    esac
done
# deb_arch: the packages'; lib_arch: the Debian libraries built with.
case $arch in
aarch64) deb_arch=arm64 lib_arch=arm64 qemu=aarch64 triple=aarch64-linux-gnu ;;
armhf) deb_arch=armhf lib_arch=armel qemu=arm triple=arm-linux-gnueabi ;;
amd64) deb_arch=amd64 lib_arch=amd64 triple=x86_64-linux-gnu ;;
*) echo "architecture inconnue : $arch (aarch64, armhf ou amd64)" >&2; exit 2 ;;
esac
# What the build needs from Debian, by command: installed here as root,
# named otherwise.
need=(cmake:cmake pkg-config:pkg-config objdump:binutils file:file dpkg-shlibdeps:dpkg-dev)
case $arch in
aarch64) need+=(aarch64-linux-gnu-g++:g++-aarch64-linux-gnu) ;;
armhf) need+=(arm-linux-gnueabi-g++:g++-arm-linux-gnueabi) ;;
amd64) need+=(g++:g++) ;;
esac
[ -z "$run_tests" ] || [ "$arch" = amd64 ] || need+=("qemu-$qemu-static:qemu-user-static" /usr/src/googletest:libgtest-dev)
missing=()
for n in "${need[@]}"; do
    t=${n%%:*}
    if [ "${t#/}" = "$t" ]; then command -v "$t" >/dev/null && continue; else [ -e "$t" ] && continue; fi
    missing+=("${n#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "cross.sh : il manque des paquets Debian pour construire ($arch) : ${missing[*]}" >&2
        echo "cross.sh : en root : apt-get install ${missing[*]} (ou relancer ce script en root, qui les installe)" >&2
        exit 2
    fi
    echo "cross.sh : installation des paquets Debian nécessaires ($arch) : ${missing[*]}"
    install_packages "${missing[@]}" || { echo "cross.sh : installation impossible de : ${missing[*]}" >&2; exit 1; }
fi

dir=$PWD/build-$arch$suffix
deps=$dir/deps-$lib_arch
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-arm.cmake" -DOMBRIX_TARGET="$arch" -DOMBRIX_WERROR=ON)
# qemu-user looks for the target's shared libraries here first: the cross
# toolchain's libraries, plus the target's libfaketime for the tests that
# freeze the clock.
sysroot=$dir/sysroot
export QEMU_LD_PREFIX=$sysroot

# Debian (bookworm) package $1 of the target, unpacked into $2.
unpack_deb() { papt_unpack bookworm "$2" "$1:$lib_arch"; }

make_sysroot() {
    mkdir -p "$sysroot"
    ln -sfn "/usr/$triple/lib" "$sysroot/lib"
    [ -d "$sysroot/usr/lib/$triple/faketime" ] || unpack_deb libfaketime "$sysroot" ||
        echo "cross.sh : libfaketime:$lib_arch indisponible, les tests à horloge figée échoueront" >&2
}

# The target's static libraries and headers (libgpiod for the gpiod
# backend, libnova for ombrix-auto), unpacked from its Debian packages.
fetch_deps() {
    [ -f "$deps/usr/include/gpiod.h" ] || papt_unpack "$gpiod_rel" "$deps" "libgpiod-dev:$lib_arch" || return 1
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

# The hub's libraries in each release: the -dev packages for the headers,
# pkg-config files and link names, the runtime ones they point to.
# libmicrohttpd is the web server's (GnuTLS with it).
hub_dev="libmosquitto-dev libtomlplusplus-dev libssl-dev zlib1g-dev
    libbrotli-dev libmicrohttpd-dev libgnutls28-dev nettle-dev libtasn1-6-dev libidn2-dev
    libp11-kit-dev libsystemd-dev"
hub_runtime_bookworm="libmosquitto1 libtomlplusplus3 libssl3 zlib1g
    libbrotli1 libmicrohttpd12 libgnutls30 libsystemd0"
hub_runtime_trixie="libmosquitto1 libtomlplusplus3t64 libssl3t64 zlib1g
    libbrotli1 libmicrohttpd12t64 libgnutls30t64 libsystemd0"

# The packages providing the program's libraries, by name: each NEEDED
# soname looked up in the runtime packages unpacked; the C and C++ runtimes
# at the versions the program's symbols ask for.
hub_depends() { # hub_depends PROGRAM RELEASE
    local prog=$1 rel=$2 so p deps=() glibc runtime
    runtime=hub_runtime_$rel
    for so in $(objdump -p "$prog" | awk '$1 == "NEEDED" { print $2 }'); do
        case $so in
        libc.so.* | libm.so.* | ld-linux*) continue ;;
        libstdc++.so.*) deps+=("libstdc++6 (>= 12)") && continue ;;
        libgcc_s.so.*) deps+=("libgcc-s1 (>= 3.0)") && continue ;;
        esac
        for p in ${!runtime}; do
            if dpkg-deb -c "$(papt_deb "$rel" "$p:$lib_arch")" | grep -qE "/$so( |\$)"; then
                deps+=("$p")
                continue 2
            fi
        done
        echo "cross.sh : $so introuvable dans les paquets de $rel" >&2
        return 1
    done
    glibc=$(objdump -T "$prog" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
    deps=("libc6 (>= $glibc)" "${deps[@]}")
    local IFS=,
    echo "${deps[*]}" | sed 's/,/, /g'
}

# armhf's hub carries its libraries: the packages the runtime ones need,
# down to the C library, as apt would install them from nothing.
bundle_prefix=/opt/ombrix/lib
armv6_flags=$(sed -n 's/^ *set(CMAKE_CXX_FLAGS_INIT "\(.*\)")$/\1/p' cmake/toolchain-arm.cmake)
bundle_packages() { # bundle_packages RELEASE PACKAGE...
    local rel=$1
    shift
    [ "$arch" = armhf ] || return 0
    papt_update "$rel"
    PAPT_ARCH=$lib_arch papt "$rel" apt-get install --simulate --no-install-recommends \
        "${@/%/:$lib_arch}" | sed -n 's/^Inst \([^ :]*\).*/\1/p' | sort -u
}

# The libraries PROGRAM loads, found in SYSROOT and copied into DIR under
# their sonames, each one's own needs followed, with the C library's loader.
bundle() { # bundle PROGRAM SYSROOT DIR
    local prog=$1 sys=$2 dir=$3 todo so f done_=" " interp
    rm -rf "$dir"
    mkdir -p "$dir"
    interp=$(find "$sys/lib" "$sys/usr/lib" -name ld-linux.so.3 2>/dev/null | head -1)
    [ -n "$interp" ] || { echo "cross.sh : chargeur ld-linux.so.3 introuvable dans $sys" >&2; return 1; }
    cp -L "$interp" "$dir/ld-linux.so.3"
    todo=$(objdump -p "$prog" | awk '$1 == "NEEDED" { print $2 }')
    while [ -n "$todo" ]; do
        set -- $todo
        so=$1
        shift
        todo="$*"
        case $done_ in *" $so "*) continue ;; esac
        done_+="$so "
        [ "$so" != ld-linux.so.3 ] || continue
        f=$(find "$sys/lib/$triple" "$sys/usr/lib/$triple" -maxdepth 1 -name "$so" 2>/dev/null | head -1)
        [ -n "$f" ] || { echo "cross.sh : $so introuvable dans $sys (bibliothèques du hub)" >&2; return 1; }
        cp -L "$f" "$dir/$so"
        todo="$todo $(objdump -p "$f" | awk '$1 == "NEEDED" { print $2 }')"
    done
    chmod 644 "$dir"/*
    chmod 755 "$dir/ld-linux.so.3"
}

# A build directory configured with another compiler (armhf was once
# Debian's armhf toolchain) starts afresh.
fresh_cache() { # fresh_cache DIR
    local c=$1/CMakeCache.txt
    [ ! -f "$c" ] || [ "$arch" = amd64 ] || grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$triple-g++\$" "$c" ||
        rm -rf "$c" "$1/CMakeFiles"
}

build_hub() { # build_hub RELEASE
    local rel=$1 hdir=$PWD/build-$arch-hub-$rel num runtime p
    local sys=$hdir/sysroot
    fresh_cache "$hdir"
    # armhf's hubs carry Debian 12's armel libraries for both releases:
    # they need none of the system's, and this mirror serves only part of
    # Debian 13's armel files (a 404 for libc6 and zlib1g among others).
    [ "$arch" != armhf ] || rel=bookworm
    runtime=hub_runtime_$rel
    case $1 in bookworm) num=12 ;; trixie) num=13 ;; esac
    # Unpacked again when the list changes.
    if [ "$(cat "$sys/.complete" 2>/dev/null)" != "$(echo $lib_arch $hub_dev ${!runtime})" ]; then
        rm -rf "$sys"
        for p in $hub_dev ${!runtime} $(bundle_packages "$rel" ${!runtime}); do
            papt_unpack "$rel" "$sys" "$p:$lib_arch" ||
                { echo "cross.sh : $p:$lib_arch ($rel) indisponible" >&2; return 1; }
        done
        papt_unpack "$rel" "$sys" nlohmann-json3-dev:all || return 1
        [ "$arch" = amd64 ] || cp -a "$deps/usr/include/." "$sys/usr/include/" # libgpiod's, libnova's
        [ "$arch" = amd64 ] || cp -a "$deps/usr/lib/$triple/." "$sys/usr/lib/$triple/"
        echo $lib_arch $hub_dev ${!runtime} >"$sys/.complete"
    fi
    # 32-bit ARM: large files always (readdir fails with EOVERFLOW on a
    # filesystem with 64-bit inode numbers otherwise), and the 64-bit
    # time_t with which Debian 13 built its armhf libraries.
    local flags="-isystem $sys/usr/include/$triple" ldflags=
    if [ "$arch" = armhf ]; then
        # The toolchain's CPU flags, which CMAKE_CXX_FLAGS given here replaces.
        flags+=" $armv6_flags"
        ldflags="-Wl,--dynamic-linker=$bundle_prefix/ld-linux.so.3 -Wl,-rpath,$bundle_prefix -Wl,--disable-new-dtags"
        flags+=" -D_FILE_OFFSET_BITS=64"
        [ "$rel" = bookworm ] || flags+=" -D_TIME_BITS=64"
    fi
    local cross=() gpiod=()
    if [ "$arch" != amd64 ]; then
        cross=("${toolchain[@]}" -DCMAKE_FIND_ROOT_PATH="$sys")
        gpiod=("${libs[@]}")
    else
        cross=(-DCMAKE_PREFIX_PATH="$sys/usr")
    fi
    # The libraries' own dependencies are the release's business at run
    # time: they are not all unpacked here.
    PKG_CONFIG_LIBDIR="$sys/usr/lib/$triple/pkgconfig:$sys/usr/share/pkgconfig" \
        PKG_CONFIG_SYSROOT_DIR="$sys" \
        cmake -S . -B "$hdir" "${cross[@]}" "${NO_DEBUG_INFO[@]}" -DOMBRIX_STATIC=OFF -DOMBRIX_TESTS=OFF \
        -DOMBRIX_HUB_PAGE=ON \
        "${gpiod[@]}" -DOMBRIX_HUB_RELEASE="deb$num" -DOMBRIX_HUB_DEPENDS=placeholder \
        -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-Wl,--allow-shlib-undefined -Wl,-rpath-link,$sys/usr/lib/$triple $ldflags" \
        -DOMBRIX_HUB_BUNDLE= >/dev/null
    if ! cmake --build "$hdir" -j "$(jobs_count)" --target ombrix-hub >"$hdir/build.log" 2>&1; then
        tail -40 "$hdir/build.log" >&2
        echo "cross.sh : ombrix-hub pour $1 ($arch) ne se construit pas ($hdir/build.log)" >&2
        return 1
    fi
    local depends
    if [ "$arch" = armhf ]; then
        bundle "$hdir/ombrix-hub" "$sys" "$hdir/bundle" || return 1
        cmake "$hdir" -DOMBRIX_HUB_DEPENDS= -DOMBRIX_HUB_BUNDLE="$hdir/bundle" >/dev/null
    else
        depends=$(hub_depends "$hdir/ombrix-hub" "$rel") || return 1
        cmake "$hdir" -DOMBRIX_HUB_DEPENDS="$depends" >/dev/null
    fi
    rm -f "$hdir"/ombrix-hub_*.deb
    (cd "$hdir" && cpack >/dev/null)
    ls "$hdir"/ombrix-hub_*.deb
}

if [ "$arch" = amd64 ]; then
    toolchain=() libs=()
    for rel in bookworm trixie; do build_hub "$rel"; done
    exit 0
fi

mkdir -p "$dir"
fetch_deps || { echo "cross.sh : bibliothèques $deb_arch indisponibles" >&2; exit 1; }
fresh_cache "$dir"
libs=(-DGPIOD_INCLUDE_DIR="$deps/usr/include" -DGPIOD_LIBRARY="$deps/usr/lib/$triple/libgpiod.a"
    -DNOVA_INCLUDE_DIR="$deps/usr/include" -DNOVA_LIBRARY="$deps/usr/lib/$triple/libnova.a")
cmake -S . -B "$dir" "${toolchain[@]}" "${NO_DEBUG_INFO[@]}" -DOMBRIX_STATIC=ON -DOMBRIX_TESTS=OFF \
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
if [ -n "$with_hub" ]; then
    for rel in bookworm trixie; do build_hub "$rel"; done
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
# Emulated, every test runs several times slower. The hub's tests need a
# broker and clients of the target: not here.
fresh_cache "$dir-tests"
build "$dir-tests" "${toolchain[@]}" "${NO_DEBUG_INFO[@]}" -DCMAKE_FIND_ROOT_PATH="$dir/gtest" \
    -DOMBRIX_TEST_TIMEOUT=300 -DOMBRIX_BENCH=OFF "${libs[@]}" -DOMBRIX_HUB=OFF
ctest_in "$dir-tests"
