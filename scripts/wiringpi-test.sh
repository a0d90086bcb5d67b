#!/usr/bin/env bash
# The wiringPi backend compiled and linked against the real library:
# wiringPi's own sources (3.14, see below) built into build-wiringpi/,
# ombrix built with it, then run on this machine, which is no Raspberry Pi: simulated pins work, and wiringPi asked
# for is refused in French before the library could end the process. Also
# checks that a static build says when it cannot include wiringPi, and
# includes a static libwiringPi.a when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# The sources are asked for by OMBRIX_WIRINGPI_SRC (a release tarball, e.g.
# GitHub's WiringPi-3.14.tar.gz, or an unpacked tree), or lie beside the
# checkout as wiringpi-3.14.tar.xz or WiringPi-3.14.tar.gz (also in
# shared/vendor/ beside it or one level up, as on the development machines).
given=${OMBRIX_WIRINGPI_SRC:-}
if [ -z "$given" ]; then
    for d in .. ../shared/vendor ../../shared/vendor; do
        for f in "$d"/wiringpi-3.14.tar.* "$d"/WiringPi-3.14.tar.*; do
            [ -n "$given" ] || [ ! -f "$f" ] || given=$(cd "$(dirname "$f")" && pwd)/$(basename "$f")
        done
    done
fi
if [ -z "$given" ]; then
    skip --outside wiringpi "sources de wiringPi non données (OMBRIX_WIRINGPI_SRC, ou WiringPi-3.14.tar.gz à côté du dépôt : voir le README)"
    exit 0
fi
[ -e "$given" ] || { echo "OMBRIX_WIRINGPI_SRC=$given : introuvable" >&2; exit 1; }

top=$PWD/build-wiringpi
src=$top/src
rm -rf "$src"
mkdir -p "$src"
if [ -d "$given" ]; then
    cp -r "$given/." "$src/"
else
    tar -xf "$given" -C "$src" --strip-components=1
fi
[ -f "$src/wiringPi/wiringPi.h" ] || { echo "$given : pas les sources de wiringPi (wiringPi/wiringPi.h)" >&2; exit 1; }
echo "== wiringPi $(cat "$src/VERSION") : bibliothèque partagée"
make -s -C "$src/wiringPi" -j "$(jobs_count)" >"$top/make.log" 2>&1 ||
    { cat "$top/make.log"; exit 1; }
lib=$(ls "$src"/wiringPi/libwiringPi.so.* | head -n1)
ln -sf "$(basename "$lib")" "$src/wiringPi/libwiringPi.so" # its soname, found through the rpath

fails=0
fail() { echo "ECHEC : $*" >&2; fails=$((fails + 1)); }

echo "== ombrix avec wiringPi"
cmake -S . -B "$top/ombrix" -DOMBRIX_TESTS=OFF -DOMBRIX_WIRINGPI=ON \
    -DWIRINGPI_INCLUDE_DIR="$src/wiringPi" -DWIRINGPI_LIBRARY="$src/wiringPi/libwiringPi.so" \
    >"$top/cmake.log" || { cat "$top/cmake.log"; exit 1; }
grep "wiringpi backend" "$top/cmake.log"
cmake --build "$top/ombrix" -j "$(jobs_count)" --target ombrix >/dev/null
ldd "$top/ombrix/ombrix" | grep -q "libwiringPi.so => $src/wiringPi/" ||
    fail "ombrix n'est pas lié à la bibliothèque construite : $(ldd "$top/ombrix/ombrix" | grep -i wiring)"

inst=$(mktemp -d)
trap 'rm -rf "$inst"' EXIT
mkdir "$inst/config"
cp "$top/ombrix/ombrix" "$inst/ombrix"
echo "salon 291 0 0 1 0 -30 15 480 1260" >"$inst/config/1_config.txt"
printf 42 >"$inst/config/1_RLC"
echo "garage 4 1 0 0 0 0 0 0 0" >"$inst/config/2_config.txt"
printf 5 >"$inst/config/2_RLC"
printf 'Raspberry Pi 4 Model B Rev 1.4\0' >"$inst/pi-model"

# run NAME=VALUE... -- ARGS: the installed program with only these OMBRIX_ variables.
run() {
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    rc=0
    (cd "$inst" && env $(env | sed -n 's/^\(OMBRIX_[^=]*\)=.*/-u \1/p') "${vars[@]}" \
        ./ombrix "$@" >"$inst/out" 2>"$inst/err") || rc=$?
}

run OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual -- 1 disp
[ $rc = 0 ] || fail "disp (sim) : statut $rc : $(cat "$inst/err")"
grep -q "Nom du volet                 : salon" "$inst/out" || fail "disp (sim) : pas de résumé"
[ -s "$inst/err" ] && fail "disp (sim) : sortie d'erreur : $(cat "$inst/err")"

run OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual -- 2 up
[ $rc = 0 ] || fail "up filaire (sim) : statut $rc"

# No board here: the simulation, never wiringPi, when nothing is asked for.
run OMBRIX_DT_MODEL="$inst/none" OMBRIX_GPIO_CLOCK=virtual -- 1 disp
[ $rc = 0 ] || fail "disp sans OMBRIX_GPIO : statut $rc : $(cat "$inst/err")"
grep -q "les broches sont simulées" "$inst/err" || fail "disp sans OMBRIX_GPIO : $(cat "$inst/err")"

for model in "$inst/none" "$inst/pi-model"; do
    run OMBRIX_GPIO=wiringpi OMBRIX_DT_MODEL="$model" -- 1 up
    echo "OMBRIX_GPIO=wiringpi, modèle ${model##*/} : statut $rc : $(cat "$inst/err")"
    [ $rc = 1 ] || fail "wiringpi hors d'un Pi : statut $rc, attendu 1"
    grep -q "^ombrix : GPIO indisponible : wiringPi n'identifierait pas cette carte (" "$inst/err" ||
        fail "wiringpi hors d'un Pi : message"
    grep -q Oops "$inst/err" && fail "wiringpi hors d'un Pi : wiringPi a parlé"
    [ -s "$inst/out" ] && fail "wiringpi hors d'un Pi : sortie standard non vide"
    [ "$(cat "$inst/config/1_RLC")" = 42 ] || fail "wiringpi hors d'un Pi : compteur touché"
done

# A static build cannot take the shared library: it says so, and fails when
# wiringPi was required.
echo "== construction statique"
static=(-DOMBRIX_TESTS=OFF -DOMBRIX_STATIC=ON -DWIRINGPI_INCLUDE_DIR="$src/wiringPi"
    -DCMAKE_LIBRARY_PATH="$src/wiringPi")
rm -rf "$top/static-on" "$top/static-auto"
if cmake -S . -B "$top/static-on" "${static[@]}" -DOMBRIX_WIRINGPI=ON >"$top/static-on.log" 2>&1; then
    fail "OMBRIX_STATIC=ON OMBRIX_WIRINGPI=ON configuré sans libwiringPi.a"
fi
grep -A2 "OMBRIX_WIRINGPI=ON" "$top/static-on.log" | grep -q "libwiringPi.a" ||
    fail "statique, wiringPi exigé : message absent : $(cat "$top/static-on.log")"
cmake -S . -B "$top/static-auto" "${static[@]}" >"$top/static-auto.log" 2>&1 ||
    fail "statique sans wiringPi exigé : la configuration échoue"
grep -q "no wiringpi backend: this static build needs libwiringPi.a" "$top/static-auto.log" ||
    fail "statique : wiringPi laissé de côté sans le dire"
grep -h "wiringpi backend" "$top/static-on.log" "$top/static-auto.log" | sed 's/^/  /'

# With a static library (upstream has no target for one: its own objects in
# an archive), the static build takes it and the libraries it needs.
echo "== construction statique avec libwiringPi.a"
mkdir -p "$top/static-lib"
rm -f "$top/static-lib/libwiringPi.a"
ar rcs "$top/static-lib/libwiringPi.a" "$src"/wiringPi/*.o
cmake -S . -B "$top/static-a" -DOMBRIX_TESTS=OFF -DOMBRIX_AUTO=OFF -DOMBRIX_STATIC=ON \
    -DOMBRIX_WIRINGPI=ON -DWIRINGPI_INCLUDE_DIR="$src/wiringPi" \
    -DWIRINGPI_LIBRARY="$top/static-lib/libwiringPi.a" >"$top/static-a.log" 2>&1 ||
    { cat "$top/static-a.log"; exit 1; }
cmake --build "$top/static-a" -j "$(jobs_count)" --target ombrix >/dev/null
readelf -d "$top/static-a/ombrix" | grep -q NEEDED && fail "ombrix statique lié à des bibliothèques partagées"
cp "$top/static-a/ombrix" "$inst/ombrix"
run OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual -- 1 disp
[ $rc = 0 ] || fail "statique, disp (sim) : statut $rc"
run OMBRIX_GPIO=wiringpi OMBRIX_DT_MODEL="$inst/none" -- 1 disp
[ $rc = 1 ] && grep -q "wiringPi n'identifierait pas cette carte" "$inst/err" ||
    fail "statique, wiringpi hors d'un Pi : statut $rc : $(cat "$inst/err")"

echo "== $fails échec(s)"
[ $fails = 0 ]
