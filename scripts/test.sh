#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice:
# a plain build and an ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_packages

build build
(cd build && ctest --output-on-failure -j "$(nproc)")

build build-asan -DOMBRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)")

# Bounded fuzzing of the parsers and input streams; scripts/fuzz.sh runs longer.
bash scripts/fuzz.sh 30

# ARM: static cross builds, the suite under qemu-user for aarch64, and the
# program against the real kernel GPIO driver in an emulated Pi 3B.
bash scripts/cross.sh armhf
bash scripts/cross.sh aarch64 --test
bash scripts/pi-test.sh

# cmake --install layout and the .deb, installed and upgraded by dpkg in a scratch root.
bash scripts/package-test.sh

echo "Tous les tests sont passés."
