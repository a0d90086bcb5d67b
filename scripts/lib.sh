# Shared by the scripts: package installation, the build, and the stages of
# scripts/test.sh with the list of what could not run.
# shellcheck shell=bash

OMBRIX_ONLY=()
# This directory, for the functions that a stage runs in a shell of its own.
OMBRIX_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export OMBRIX_SCRIPTS

# skip [--outside] NAME REASON: records that NAME did not run, and why.
# --outside marks a stage whose input lies outside the repository and was
# not given (tolerated under CI, still listed). The list goes to the file
# $OMBRIX_SKIPS that scripts/test.sh sets; run alone, a script prints it.
skip() {
    if [ "$1" = --outside ]; then
        shift
        skip_as outside "$@"
    else
        skip_as repo "$@"
    fi
}

# skip_as KIND NAME REASON. KIND: repo (a part of the suite did not run),
# outside (see skip), covered (not run here, run by another stage).
skip_as() {
    echo "NON LANCÉ : $2 : $3" >&2
    [ -z "${OMBRIX_SKIPS:-}" ] || printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$OMBRIX_SKIPS"
}

# stage [--limit SECONDS] NAME COMMAND...: runs COMMAND as one stage of the
# suite, timed and bounded (default OMBRIX_STAGE_LIMIT, 20 minutes): a stage
# that outlives its bound is stopped with everything it started and fails. A
# failure ends the whole run with its status. With names given to
# scripts/test.sh, only those stages run.
stage() {
    local limit=${OMBRIX_STAGE_LIMIT:-1200} name rc t0 pid
    if [ "$1" = --limit ]; then
        limit=$2
        shift 2
    fi
    name=$1
    shift
    if [ ${#OMBRIX_ONLY[@]} -gt 0 ] && ! printf '%s\n' "${OMBRIX_ONLY[@]}" | grep -qx -- "$name"; then
        return 0
    fi
    echo "=== $name"
    t0=$(date +%s)
    cpu_now
    c0=$CPU
    # timeout(1) runs the stage in a process group of its own, so that the
    # bound reaches every process it started; Ctrl-C is passed on to it.
    export -f $(compgen -A function)
    timeout -k 30 "$limit" bash -c 'set -euo pipefail; "$@"' "$name" "$@" &
    pid=$!
    trap 'kill -INT -- -$pid 2>/dev/null || true' INT
    trap 'kill -TERM -- -$pid 2>/dev/null || true' TERM
    rc=0
    while :; do
        wait "$pid" && rc=0 || rc=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    trap - INT TERM
    cpu_now
    printf '%s\t%s\t%s\n' "$name" $(($(date +%s) - t0)) $((CPU - c0)) >>"$OMBRIX_TIMES"
    if [ "$rc" -ne 0 ]; then
        times_table
        [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] ||
            echo "ÉCHEC : étape $name arrêtée après $limit s (borne de l'étape)" >&2
        echo "ÉCHEC : étape $name (statut $rc)" >&2
        exit "$rc"
    fi
}

# Sets up the bookkeeping of stage and skip; arguments are stage names to
# run alone (default: all of them).
stages_begin() {
    OMBRIX_ONLY=("$@")
    OMBRIX_SKIPS=$(mktemp)
    OMBRIX_TIMES=$(mktemp)
    OMBRIX_T0=$(date +%s)
    export OMBRIX_SKIPS
    trap 'rm -f "$OMBRIX_SKIPS" "$OMBRIX_TIMES" "$OMBRIX_TIMES.cpu"' EXIT
}

# CPU to the CPU seconds (user + system) used so far by the finished
# children ("times" run by this shell itself: a subshell starts from zero).
cpu_now() {
    times >"$OMBRIX_TIMES.cpu"
    CPU=$(sed -n 2p "$OMBRIX_TIMES.cpu" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%d\n", t }')
}

# Wall and CPU time of each stage: the CPU time tells what a machine with
# fewer cores would take (about CPU / cores where the stage is parallel).
times_table() {
    echo "--- durée des étapes (s) : temps réel, temps CPU"
    awk -F'\t' -v wall=$(($(date +%s) - OMBRIX_T0)) '{ printf "%-14s %5d %6d\n", $1, $2, $3; c += $3 }
        END { printf "%-14s %5d %6d\n", "total", wall, c }' "$OMBRIX_TIMES"
}

# Ends the run: the success line when every part of the suite ran, then a
# line for each stage whose input from outside the repository was not given
# and for the tests left to another stage; otherwise the list of what did
# not run, which fails under CI.
stages_end() {
    local n
    times_table
    for n in "${OMBRIX_ONLY[@]}"; do
        cut -f1 "$OMBRIX_TIMES" | grep -qx -- "$n" || { echo "étape inconnue : $n" >&2; return 2; }
    done
    if ! grep -q '^repo' "$OMBRIX_SKIPS"; then
        if [ ${#OMBRIX_ONLY[@]} -gt 0 ]; then
            echo "Étapes passées : ${OMBRIX_ONLY[*]}"
        else
            echo "${1:-Tous les tests sont passés.}"
        fi
        awk -F'\t' '$1 == "outside" { printf "Étape %s non demandée : %s\n", $2, $3 }
            $1 == "covered" { printf "Non lancé ici : %s : %s\n", $2, $3 }' "$OMBRIX_SKIPS"
        return 0
    fi
    echo "Étapes ou parties non lancées :"
    awk -F'\t' '{ printf "  - %s : %s%s\n", $2, $3, ($1 == "outside" ? " (non demandée)" : "") }' "$OMBRIX_SKIPS"
    if [ "${CI:-}" = true ]; then
        echo "ÉCHEC : en CI, aucune étape ne doit manquer" >&2
        return 1
    fi
    return 0
}

# The codename of the running Debian release (bookworm, trixie...).
debian_release() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }

# package_list FILE [RELEASE]: the packages a list names for RELEASE
# (default: this system's), its "include FILE" lines followed; a line
# "NAME RELEASE..." counts only on those releases.
package_list() {
    local file=$1 rel=${2:-$(debian_release)} dir
    dir=$(dirname "$file")
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$file" | while read -r name rels; do
        if [ "$name" = include ]; then
            package_list "$dir/$rels" "$rel"
        elif [ -z "$rels" ] || printf '%s\n' $rels | grep -qx -- "$rel"; then
            echo "$name"
        fi
    done
}

# install_packages [--list FILE | PACKAGE...]: installs what is missing of
# those packages (default: the whole suite's, scripts/packages.txt); root only.
install_packages() {
    local list=() missing=() p file=$OMBRIX_SCRIPTS/packages.txt
    if [ "${1:-}" = --list ]; then
        file=$2
    elif [ $# -gt 0 ]; then
        file=
        list=("$@")
    fi
    if [ -n "$file" ]; then
        [ -f "$file" ] || { echo "liste de paquets $file introuvable" >&2; return 1; }
        mapfile -t list < <(package_list "$file")
    fi
    for p in "${list[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        skip paquets "manquants, à installer en root : ${missing[*]}"
        return 0
    fi
    echo "Installation de : ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# Debug information costs a third of the compile time and changes no code
# (GCC's output does not depend on -g): the builds that are packaged (and
# stripped) or only tested compile without it. The build developers debug,
# and those whose reports need line numbers (sanitizers, fuzzers), keep it.
NO_DEBUG_INFO=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")

# build DIR [cmake options...]: warnings are errors here, unlike a user's build.
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DOMBRIX_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$(jobs_count)"
}

# ctest_in DIR [ctest options...]: ctest, OMBRIX_CTEST_JOBS tests at once
# (default: the job count); the tests that did not run (GoogleTest's
# own skips included) go to the list of what did not run, with their reason.
ctest_in() {
    local dir=$1 log rc=0
    shift
    log=$(mktemp)
    (cd "$dir" && ctest --output-on-failure -j "${OMBRIX_CTEST_JOBS:-$(jobs_count)}" "$@") |
        tee "$log" || rc=$?
    ctest_skips "$dir" "$log"
    rm -f "$log"
    return "$rc"
}

# ctest_skips DIR CTEST_OUTPUT: a skip per test ctest says did not run, with
# the reason its output gave (the line after GoogleTest's "Skipped"). Under
# OMBRIX_SKIP_COVERED=STAGE:REGEX, the tests whose names match REGEX are
# ones that STAGE runs.
ctest_skips() {
    local dir=$1 name why kind note
    sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' "$2" |
        while read -r name; do
            kind=repo note=
            if [ -n "${OMBRIX_SKIP_COVERED:-}" ] && printf '%s\n' "$name" | grep -Eq -- "${OMBRIX_SKIP_COVERED#*:}"; then
                kind=covered
                note=" ; lancé par l'étape ${OMBRIX_SKIP_COVERED%%:*}"
            fi
            why=$(awk -v t="$name" '
                $0 ~ /^[0-9]+\/[0-9]+ Test: / { cur = substr($0, index($0, "Test: ") + 6); next }
                cur == t && grab { print; exit }
                cur == t && /: Skipped$/ { grab = 1 }' "$dir/Testing/Temporary/LastTest.log")
            skip_as "$kind" "test $name ($dir)" "${why:-sans raison donnée}$note"
        done
}

jobs_count() { echo "${OMBRIX_JOBS:-$(nproc)}"; }

# ctest_wide DIR [ctest options...]: ctest_in with four tests to a core (at
# most 32): most tests wait (on their programs, sockets, the broker) far more
# than they compute, under ASan too; those that need the CPU take more slots
# (tests/cpu_tests.cmake). Not for a suite under emulation, where every test
# computes. OMBRIX_CTEST_JOBS sets the count.
ctest_wide() {
    local j=$(($(jobs_count) * 4))
    OMBRIX_CTEST_JOBS=${OMBRIX_CTEST_JOBS:-$((j > 32 ? 32 : j))} ctest_in "$@"
}

# Downloads (package lists, .deb files, the emulated Pi's kernel) are kept
# here between runs; a fresh machine fills it again.
cache_dir() { echo "${OMBRIX_CACHE:-$HOME/.cache/ombrix}"; }

# papt RELEASE apt-get|apt-cache ARGS...: apt with a private configuration
# for Debian RELEASE (bookworm or trixie) and the architectures a Pi has,
# beside the host's: its own sources list, package lists, cache and an
# empty package status, so the system's apt setup is read for its options
# only and never changed.
papt() {
    local rel=$1 tool=$2 d
    shift 2
    d=$(cache_dir)/apt/$rel
    if [ ! -f "$d/sources.list" ]; then
        mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/debs"
        : >"$d/status"
        local key=/usr/share/keyrings/debian-archive-keyring.gpg
        {
            echo "deb [signed-by=$key] http://deb.debian.org/debian $rel main"
            echo "deb [signed-by=$key] http://deb.debian.org/debian $rel-updates main"
            echo "deb [signed-by=$key] http://deb.debian.org/debian-security $rel-security main"
        } >"$d/sources.list.new"
        mv "$d/sources.list.new" "$d/sources.list"
    fi
    "$tool" -o Dir::Etc::sourcelist="$d/sources.list" -o Dir::Etc::sourceparts=- \
        -o Dir::State::Lists="$d/lists" -o Dir::Cache="$d/cache" -o Dir::State::status="$d/status" \
        -o APT::Architecture="${PAPT_ARCH:-amd64}" -o APT::Architectures::=amd64 \
        -o APT::Architectures::=arm64 -o APT::Architectures::=armhf -o APT::Architectures::=armel \
        -o APT::Sandbox::User=root -o Acquire::Languages=none \
        -o Dir::Cache::pkgcache=pkgcache.bin -o Dir::Cache::srcpkgcache=srcpkgcache.bin -qq "$@" </dev/null
}

# papt_update RELEASE [--force]: fetches RELEASE's package lists unless
# fetched less than a day ago.
papt_update() {
    local d
    d=$(cache_dir)/apt/$1
    if [ "${2:-}" != --force ] && [ -n "$(find "$d/lists" -maxdepth 1 -name '*_InRelease' -mmin -1440 2>/dev/null)" ]; then
        return 0
    fi
    papt "$1" true # lays out the directory
    if ! (flock 9 && papt "$1" apt-get update) 9>"$d/lock"; then
        # Lists fetched before still name packages that the cache may hold.
        [ -n "$(find "$d/lists" -maxdepth 1 -name '*_InRelease' 2>/dev/null)" ] || return 1
        echo "listes de paquets $1 non mises à jour, anciennes listes gardées" >&2
    fi
}

# papt_deb RELEASE PACKAGE:ARCH: prints the path of that package's .deb,
# downloaded into the cache unless already there.
papt_deb() {
    local rel=$1 d f
    d=$(cache_dir)/apt/$rel
    papt_update "$rel"
    f=$(papt_debname "$rel" "$2")
    if [ -z "$f" ]; then
        papt_update "$rel" --force
        f=$(papt_debname "$rel" "$2")
    fi
    [ -n "$f" ] || { echo "paquet $2 introuvable dans $rel" >&2; return 1; }
    if [ ! -s "$d/debs/$f" ] && ! papt_download "$rel" "$2"; then
        # The mirror may have moved on since the lists were fetched.
        papt_update "$rel" --force
        f=$(papt_debname "$rel" "$2")
        [ -s "$d/debs/$f" ] || papt_download "$rel" "$2" || return 1
    fi
    f=$d/debs/$f
    [ -s "$f" ] || { echo "téléchargement de $2 ($rel) sans fichier $f" >&2; return 1; }
    echo "$f"
}

papt_download() { # papt_download RELEASE PACKAGE:ARCH, into the cache
    local d
    d=$(cache_dir)/apt/$1
    (cd "$d/debs" && flock 9 && papt "$1" apt-get download "$2") 9>"$d/lock" >&2
}

# The file name apt-get download gives the candidate of PACKAGE:ARCH.
papt_debname() {
    papt "$1" apt-cache show --no-all-versions "$2" 2>/dev/null |
        awk '/^Package:/ { p = $2 } /^Version:/ { v = $2; sub(":", "%3a", v) }
             /^Architecture:/ { a = $2 } /^$/ { exit } END { if (p != "") print p "_" v "_" a ".deb" }'
}

# papt_unpack RELEASE DIR PACKAGE:ARCH...: unpacks those packages into DIR.
papt_unpack() {
    local rel=$1 dir=$2 deb
    shift 2
    mkdir -p "$dir"
    for p in "$@"; do
        deb=$(papt_deb "$rel" "$p") || return 1
        dpkg-deb -x "$deb" "$dir"
    done
}

# broker_start DIR: a mosquitto on this machine's loopback for programs
# under test, anonymous clients (the link is tested, not the broker's
# accounts), its files in DIR; sets broker_port and broker_pid. broker_stop
# ends it.
broker_start() {
    broker_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
        "$broker_port" "$(id -un)" >"$1/mosquitto.conf"
    mosquitto -c "$1/mosquitto.conf" >"$1/mosquitto.log" 2>&1 &
    broker_pid=$!
    for _ in $(seq 50); do
        mosquitto_pub -p "$broker_port" -t ombrix-test/ping -m 1 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# Waited for: a directory it still writes in cannot be removed.
broker_stop() {
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
}
