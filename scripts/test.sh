#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: a plain
# build, an ASan+UBSan build, a ThreadSanitizer build, fuzzing, the ARM builds and the emulated Pi,
# Debian 13's packages, the packages. Ends with the list of the stages and
# tests that did not run, if any, with their reasons (under CI=true that fails
# the run); each stage is bounded in time (OMBRIX_STAGE_LIMIT, docs/ci.md).
#   scripts/test.sh [--quick] [STAGE...]
#     --quick   the everyday loop: the plain build and its tests only
#     STAGE     run only the stages named (see the "=== NAME" headers)
# OMBRIX_JOBS sets the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

quick=
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
stages_begin "$@"

asan_ctest() {
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_wide build-asan
}

# The hub's tests (its web server and MQTT link among them, label hub) and
# the concurrent callers of ombrix, every program they start built with
# ThreadSanitizer too. A report stops its program (exit 66) and is written
# to a file of its own, so that one a test does not look at still fails the
# stage. No suppressions: none of the libraries has reported.
tsan_stage() {
    local cxx logs rc=0
    cxx=$(command -v clang++-19 || command -v clang++-14 || command -v clang++ || true)
    if [ -z "$cxx" ]; then
        skip tsan "clang++ introuvable (paquet clang)"
        return 0
    fi
    build build-tsan -DCMAKE_CXX_COMPILER="$cxx" -DOMBRIX_TSAN=ON -DOMBRIX_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
    logs=$(mktemp -d)
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$logs/tsan"
    ctest_wide build-tsan -L hub || rc=$?
    [ "$rc" -ne 0 ] || ctest_wide build-tsan -R '^Callers\.' || rc=$?
    if [ -n "$(ls -A "$logs")" ]; then
        cat "$logs"/* >&2
        echo "ÉCHEC : ThreadSanitizer : $(ls "$logs" | wc -l) rapport(s)" >&2
        rc=1
    fi
    rm -rf "$logs"
    return "$rc"
}

# libgpiod 2.x on the emulated Pi: Debian 13's kernel, the static aarch64
# build against trixie's arm64 libgpiod.a.
pi_gpiod2() {
    bash scripts/cross.sh aarch64 --gpiod2
    OMBRIX_PI_RELEASE=trixie bash scripts/pi-test.sh build-aarch64-gpiod2
}

if [ -n "$quick" ]; then
    stage paquets install_packages --list scripts/packages-build.txt
else
    stage paquets install_packages
fi
stage build build build
stage ctest ctest_wide build
if [ -n "$quick" ]; then stages_end "Build et tests rapides passés."; exit; fi

# The hub's page in headless chromium, its driver from npm.
stage navigateur bash tests/browser/run.sh build

# -O1 and line tables only, as the sanitizers' own documentation advises: the
# same checks and symbolised reports, in well under half the compile time.
stage asan build build-asan -DOMBRIX_SANITIZE=ON -DOMBRIX_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
stage asan-ctest asan_ctest

# ThreadSanitizer on the programs whose threads share state: clang's build,
# where -Wthread-safety -Werror also checks the lock annotations.
stage tsan tsan_stage

# Bounded fuzzing of the parsers and input streams; scripts/fuzz.sh runs longer.
stage fuzz bash scripts/fuzz.sh 30

# ARM: static cross builds, the suite under qemu-user for aarch64, and the
# program against the real kernel GPIO driver in an emulated Pi 3B, on
# Debian 12's stack (kernel 6.1, libgpiod 1.6) and Debian 13's (6.12, 2.2).
stage armhf bash scripts/cross.sh armhf
# The armhf packages on the Pi Zero's and Pi 1's ARMv6 core (qemu-arm -cpu
# arm1176): ombrix's trace, the hub of each release with its own libraries.
stage armv6 bash scripts/armv6-test.sh
stage aarch64 bash scripts/cross.sh aarch64 --test
stage pi bash scripts/pi-test.sh
stage pi-gpiod2 pi_gpiod2

# The plain build and its suite against Debian 13's development packages, in
# a trixie root: libgpiod 2.2 among them, as Debian 13 and Raspberry Pi OS
# trixie have it (OMBRIX_TRIXIE_CMAKE: more cmake options there).
# shellcheck disable=SC2086
stage trixie bash scripts/trixie.sh ${OMBRIX_TRIXIE_CMAKE:-}

# The wiringPi backend built against wiringPi's own sources and run here.
stage wiringpi bash scripts/wiringpi-test.sh

# cmake --install layout and the .deb for amd64, arm64 and armhf: dependencies
# resolved against Debian 12's and 13's indexes, installed, run, upgraded and
# purged in scratch roots of each release; lintian; then the daemon in Debian
# 12 and 13 roots booted with systemd, installed from the signed repository.
# Its Debian 12 and 13 roots (scratch and booted) to build first on a new machine: 10 min
# on 8 cores with warm caches, so on 2 cold ones it gets 45 min.
stage --limit 2700 paquet bash scripts/package-test.sh

# The signed apt repository (scripts/repo.sh) on fresh Debian 12 and 13 roots:
# apt install ombrix-hub from it, an altered Release refused, apt upgrade to
# the next version keeping the house's files.
stage dépôt bash scripts/repo-test.sh

stages_end
