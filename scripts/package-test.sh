#!/usr/bin/env bash
# The install layout and the .deb packages for amd64 (this build), arm64 and
# armhf (scripts/cross.sh), each checked against Debian 12 and Debian 13:
# its dependencies resolved by apt against that release's package index for
# its architecture, then the package installed, upgraded and purged by dpkg
# in a scratch root holding that release's runtime libraries, where the
# installed program runs (ARM through qemu-user). config/ is created once
# and never touched again. ombrix-hub, a package of its own, likewise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
    skip paquet "root requis (capacités posées par setcap, programmes lancés par chroot dans les racines de test)"
    exit 0
fi

fails=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok : $what"; else echo "ÉCHEC : $what"; fails=$((fails + 1)); fi
}

# Built as a user or a packager would: Release, no tests, warnings left as
# warnings (another compiler's false positive must not stop a package).
dir=build-pkg
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOMBRIX_WERROR=OFF >/dev/null
cmake --build "$dir" -j "$(jobs_count)" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check "BUILD_TESTING=OFF : aucun test construit" \
    sh -c "! grep -q '^OMBRIX_TESTS:BOOL=ON' '$dir/CMakeCache.txt' && test ! -e '$dir/tests'"

cmake --install "$dir" --prefix "$tmp/prefix" >/dev/null
check "cmake --install : PREFIX/ombrix" test -x "$tmp/prefix/ombrix"
check "cmake --install : PREFIX/ombrix-hub et son unité" \
    test -x "$tmp/prefix/ombrix-hub" -a -f "$tmp/prefix/share/ombrix/ombrix-hub.service"
check "cmake --install : PREFIX/config/" test -d "$tmp/prefix/config"
printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$tmp/prefix/config/1_config.txt"
printf 42 >"$tmp/prefix/config/1_RLC"
check "le programme installé trouve config/ à côté de lui" \
    sh -c "OMBRIX_GPIO=sim '$tmp/prefix/ombrix' 1 disp | grep -q 'Nom du volet                 : salon'"
check "cmake --install : ombrix-verif à côté" test -x "$tmp/prefix/ombrix-verif"
# The capabilities of a train, and what they give an ordinary user: the
# installed ombrix-verif gets real-time priority as nobody.
if [ "$(id -u)" -eq 0 ] && command -v setcap >/dev/null; then
    for prog in ombrix ombrix-verif; do
        check "cmake --install : capacités de $prog" \
            sh -c "getcap '$tmp/prefix/$prog' | grep -q 'cap_ipc_lock,cap_sys_nice=p$'"
    done
    chmod 755 "$tmp" "$tmp/prefix"
    nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
    check "un utilisateur ordinaire a la priorité temps réel par les capacités" \
        sh -c "$nobody '$tmp/prefix/ombrix-verif' 1 | grep -q 'Priorité temps réel           : accordée'"
    check "un utilisateur ordinaire lance ombrix avec ses capacités" \
        sh -c "$nobody env OMBRIX_GPIO=sim '$tmp/prefix/ombrix' 1 disp | grep -q 'Nom du volet                 : salon'"
else
    echo "NON VÉRIFIÉ : capacités de cmake --install (il faut root et setcap)"
    fails=$((fails + 1))
fi

rm -f "$dir"/ombrix_*.deb
(cd "$dir" && cpack >/dev/null 2>&1)
bash scripts/cross.sh aarch64 >/dev/null
bash scripts/cross.sh armhf >/dev/null

# PACKAGE:ARCH of each package apt's simulation would install (ARCH may be
# "all").
installs() { sed -n 's/^Inst \([^ :]*\)[^[]*\[\([^]]*\)\].*/\1:\2/p'; }

# The package's dependencies, resolved from nothing installed: apt's own
# simulation against RELEASE's index for ARCH, without the recommended
# packages (libcap2-bin's would pull in PAM and half a base system). Prints
# what it would install.
resolve() { # resolve RELEASE ARCH DEB...
    local rel=$1 arch=$2 debs=() d
    shift 2
    for d in "$@"; do debs+=("$PWD/$d"); done
    papt_update "$rel"
    PAPT_ARCH=$arch papt "$rel" apt-get install --simulate --no-install-recommends -o quiet=1 "${debs[@]}" 2>&1
}

# The runtime libraries the package pulls in, from RELEASE, unpacked into
# ROOT (unpacked rather than installed: their maintainer scripts need the
# system they belong to; dpkg is told to trust them).
runtime_into() { # runtime_into RELEASE ROOT PACKAGE:ARCH...
    local rel=$1 root=$2 p
    shift 2
    for p in "$@"; do
        case $p in ombrix:* | ombrix-hub:*) ;; *) papt_unpack "$rel" "$root" "$p" >/dev/null ;; esac
    done
    # Debian 13's C library ships only /usr/lib64 and /usr/lib: /lib64 and
    # /lib are merged /usr's (made before dpkg puts the units in /lib).
    [ ! -d "$root/usr/lib64" ] || [ -e "$root/lib64" ] || ln -s usr/lib64 "$root/lib64"
    [ -e "$root/lib" ] || ln -s usr/lib "$root/lib"
}

# One package on one release: install, run, upgrade, purge.
package_on() { # package_on DEB ARCH RELEASE
    local deb=$1 arch=$2 rel=$3 out root conf before run inst
    local what="$arch sur $rel"
    out=$(resolve "$rel" "$arch" "$deb") || true
    inst=$(printf '%s\n' "$out" | installs)
    check "$what : dépendances résolues par apt ($(echo $inst | tr ' ' ','))" \
        sh -c "printf '%s\n' '$inst' | grep -qx 'ombrix:$arch'"
    printf '%s\n' "$out" | grep -E '^E:|Depends:' | sed 's/^/    /' || true

    root=$tmp/root-$arch-$rel
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/share/man"
    : >"$root/var/lib/dpkg/status"
    # shellcheck disable=SC2086
    runtime_into "$rel" "$root" $inst
    dpkg_root() {
        dpkg --root="$root" --force-script-chrootless --force-not-root --force-depends --force-confdef --force-confold \
            --log=/dev/null "$@" >/dev/null 2>&1
    }
    [ "$arch" = amd64 ] || dpkg --root="$root" --add-architecture "$arch"
    conf=$root/opt/ombrix/config
    dpkg_root -i "$deb"
    check "$what : installé, config/ créé" test -d "$conf"
    check "$what : capacités de ombrix posées par le postinst" \
        sh -c "getcap '$root/opt/ombrix/ombrix' | grep -q 'cap_ipc_lock,cap_sys_nice=p$'"
    printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$conf/1_config.txt"
    printf 43 >"$conf/1_RLC"
    case $arch in
    amd64) run=(env OMBRIX_GPIO=sim chroot "$root" /opt/ombrix/ombrix 1 disp) ;; # that release's libraries
    arm64) run=(env OMBRIX_GPIO=sim qemu-aarch64-static "$root/opt/ombrix/ombrix" 1 disp) ;;
    armhf) run=(env OMBRIX_GPIO=sim qemu-arm-static "$root/opt/ombrix/ombrix" 1 disp) ;;
    esac
    check "$what : le programme installé tourne et lit config/" \
        sh -c '"$@" 2>&1 | grep -q "Nom du volet                 : salon"' sh "${run[@]}"
    chmod 700 "$conf"
    before=$(cd "$conf" && stat -c '%n %a %u %g %s %Y' . *)
    dpkg_root -i "$deb" # the upgrade path: configure with the old version
    check "$what : mise à jour, config/ et ses fichiers intacts" \
        test "$(cd "$conf" && stat -c '%n %a %u %g %s %Y' . *)" = "$before"
    check "$what : mise à jour, capacités reposées" \
        sh -c "getcap '$root/opt/ombrix/ombrix-verif' | grep -q 'cap_ipc_lock,cap_sys_nice=p$'"
    hub_on "$rel" "$arch"
    local rlc
    rlc=$(cat "$conf/1_RLC") # 44 when the hub's OPEN went out
    dpkg_root -P ombrix
    check "$what : purge, le programme est retiré" test ! -e "$root/opt/ombrix/ombrix"
    check "$what : purge, les fichiers des volets restent" test "$(cat "$conf/1_RLC")" = "$rlc"
}

# A mosquitto on this machine's loopback for the hubs of the scratch roots
# (anonymous clients: the link is tested, not the broker's accounts):
# broker_start of scripts/lib.sh.
mqtt_get() { # mqtt_get TOPIC: its retained payload, within 20 s
    mosquitto_sub -p "$broker_port" -t "$1" -C 1 -W 20 2>/dev/null
}

# ombrix-hub installed in the scratch root, run there with one shutter
# against the broker: discovery seen, OPEN advancing the counter, SIGTERM
# publishing offline; then upgraded and purged, config/ and the state kept.
hub_run() { # hub_run ARCH, inside hub_on
    local node=paquet-$1-$rel_num conf=$root/etc/ombrix/hub.toml state run pid rc
    mkdir -p "$root/etc/ombrix"
    # Paths as the program sees them: inside the chroot for amd64, the
    # scratch root's own under qemu-user (its libraries by QEMU_LD_PREFIX).
    local inside=
    [ "$1" = amd64 ] || inside=$root
    printf 'config = "%s/opt/ombrix/config"\n[mqtt]\nport = %s\nnode = "%s"\n' \
        "$inside" "$broker_port" "$node" >"$conf"
    case $1 in
    amd64) run=(chroot "$root" /opt/ombrix/ombrix-hub --conf /etc/ombrix/hub.toml) ;;
    arm64) run=(qemu-aarch64-static "$root/opt/ombrix/ombrix-hub" --conf "$conf") ;;
    armhf) run=(qemu-arm-static "$root/opt/ombrix/ombrix-hub" --conf "$conf") ;;
    esac
    [ -e "$root/lib" ] || ln -s usr/lib "$root/lib" # the ELF interpreter's path
    QEMU_LD_PREFIX=$root OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual "${run[@]}" >"$tmp/hub.log" 2>&1 &
    pid=$!
    check "$what : ombrix-hub annonce le volet (découverte)" \
        sh -c "mosquitto_sub -p $broker_port -t homeassistant/cover/$node/volet1/config -C 1 -W 30 | grep -q '\"unique_id\"'"
    mosquitto_pub -p "$broker_port" -t "ombrix/$node/1/set" -m OPEN -q 1
    for _ in $(seq 100); do [ "$(cat "$conf_dir/1_RLC")" = 44 ] && break; sleep 0.1; done
    check "$what : OPEN par MQTT avance le compteur" test "$(cat "$conf_dir/1_RLC")" = 44
    # A hub already ended shows its journal below; its pid, reaped, may be
    # another process's by now.
    if jobs -rp | grep -qx "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
    rc=0
    wait "$pid" || rc=$?
    check "$what : SIGTERM, code 0" test "$rc" = 0
    check "$what : SIGTERM publie offline" test "$(mqtt_get "ombrix/$node/status")" = offline
    grep -v '^$' "$tmp/hub.log" | sed 's/^/    /' | head -8
    mosquitto_pub -p "$broker_port" -t "ombrix/$node/status" -r -n # leaves the broker clean
}

hub_on() { # hub_on RELEASE ARCH, inside package_on
    local out inst rel_num state_before conf_before
    local what="ombrix-hub $2 sur $1" conf_dir=$root/opt/ombrix/config
    case $1 in bookworm) rel_num=12 ;; trixie) rel_num=13 ;; esac
    local hub
    hub=$(ls "$hub_dir"-hub-"$1"/ombrix-hub_*+deb"$rel_num"_"$2".deb 2>/dev/null || true)
    if [ -z "$hub" ]; then
        check "$what : paquet construit" false
        return 0
    fi
    echo "== $hub : Depends: $(dpkg-deb -f "$hub" Depends)"
    check "$what : le paquet contient le programme et son unité systemd" sh -c \
        "dpkg-deb -c '$hub' | grep ' ./opt/ombrix/ombrix-hub$' >/dev/null &&
         dpkg-deb -c '$hub' | grep ' ./opt/ombrix/share/ombrix/ombrix-hub.service$' >/dev/null"
    out=$(resolve "$1" "$2" "$deb" "$hub") || true
    inst=$(printf '%s\n' "$out" | installs)
    check "$what : dépendances résolues par apt ($(echo $inst | tr ' ' ','))" \
        sh -c "printf '%s\n' '$inst' | grep -qx 'ombrix-hub:$2'"
    printf '%s\n' "$out" | grep -E '^E:|Depends:' | sed 's/^/    /' || true
    # shellcheck disable=SC2086
    runtime_into "$1" "$root" $inst
    dpkg_root -i "$hub"
    check "$what : installé" test -x "$root/opt/ombrix/ombrix-hub"
    hub_run "$2"
    state_before=$(cat "$root/opt/ombrix/ombrix-hub.state" 2>/dev/null || echo absent)
    check "$what : positions enregistrées" test "$state_before" != absent
    conf_before=$(cd "$conf_dir" && stat -c '%n %a %s %Y' . *)
    dpkg_root -i "$hub"
    check "$what : mise à jour, config/ et l'état intacts" sh -c \
        "test \"\$(cd '$conf_dir' && stat -c '%n %a %s %Y' . *)\" = '$conf_before' &&
         test \"\$(cat '$root/opt/ombrix/ombrix-hub.state')\" = '$state_before'"
    dpkg_root -P ombrix-hub
    check "$what : purge, le programme est retiré" test ! -e "$root/opt/ombrix/ombrix-hub"
    check "$what : purge, config/ et l'état restent" sh -c \
        "test -f '$conf_dir/1_config.txt' && test -f '$root/opt/ombrix/ombrix-hub.state'"
}

broker_start "$tmp" || { echo "package-test.sh : mosquitto ne démarre pas" >&2; exit 1; }
booted=() # the booted roots' nspawn processes and mounts, for the exit
ours_ns=$(readlink /proc/self/ns/pid)
boot_cleanup() {
    local b
    for b in "${booted[@]}"; do
        set -- $b
        kill "$1" 2>/dev/null || true
        for _ in $(seq 60); do kill -0 "$1" 2>/dev/null || break; sleep 0.5; done
        if kill -0 "$1" 2>/dev/null; then
            kill -KILL "$1" 2>/dev/null || true
            # A killed nspawn leaves its container running: its init goes
            # too, if that pid is still one of another namespace's (pids
            # come round again fast on a busy machine).
            [ -z "${3:-}" ] || [ "$(readlink "/proc/$3/ns/pid" 2>/dev/null || echo "$ours_ns")" = "$ours_ns" ] ||
                kill -KILL "$3" 2>/dev/null || true
        fi
        wait "$1" 2>/dev/null || true
        umount -l "$2" 2>/dev/null || true
    done
    booted=()
}
trap 'boot_cleanup; kill "$broker_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
bash scripts/cross.sh amd64 >/dev/null

# lintian on every package: no error and no warning; what the project's
# layout makes lintian warn about is overridden in the package, with why.
command -v lintian >/dev/null || install_packages lintian || true
if command -v lintian >/dev/null; then
    for deb in "$dir"/ombrix_*_amd64.deb build-aarch64/ombrix_*.deb build-armhf/ombrix_*.deb \
        build-amd64-hub-*/ombrix-hub_*.deb build-aarch64-hub-*/ombrix-hub_*.deb build-armhf-hub-*/ombrix-hub_*.deb; do
        [ -f "$deb" ] || continue
        out=$(lintian "$deb" 2>&1 | grep -E '^[EW]: ' || true)
        check "lintian $(basename "$deb") : 0 erreur, 0 avertissement" test -z "$out"
        [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /'
    done
else
    echo "NON VÉRIFIÉ : lintian absent (paquet lintian)"
    fails=$((fails + 1))
fi

for target in "$dir amd64" "build-aarch64 arm64" "build-armhf armhf"; do
    set -- $target
    deb=$(ls "$1"/ombrix_*_"$2".deb)
    echo "== $deb : Depends: $(dpkg-deb -f "$deb" Depends)"
    check "$2 : architecture du paquet" test "$(dpkg-deb -f "$deb" Architecture)" = "$2"
    check "$2 : le paquet contient /opt/ombrix/ombrix" sh -c "dpkg-deb -c '$deb' | grep ' ./opt/ombrix/ombrix$' >/dev/null"
    check "$2 : le paquet ne contient pas config/" sh -c "! dpkg-deb -c '$deb' | grep config >/dev/null"
    check "$2 : le paquet contient ombrix-verif" sh -c "dpkg-deb -c '$deb' | grep ' ./opt/ombrix/ombrix-verif$' >/dev/null"
    check "$2 : le paquet dépend de libcap2-bin (setcap)" sh -c "dpkg-deb -f '$deb' Depends | grep libcap2-bin >/dev/null"
    # The hub's packages, one per release (scripts/cross.sh).
    case $2 in amd64) hub_dir=build-amd64 ;; *) hub_dir=$1 ;; esac
    for rel in bookworm trixie; do package_on "$deb" "$2" "$rel"; done
done

# --- The packages in a system booted with systemd ---------------------------
# Each fresh amd64 root (scripts/booted.sh) booted by systemd-nspawn, on a
# network of its own (its mosquitto on its own 127.0.0.1:1883, as on a
# board), installs from a repository as a user would, then shows the
# daemon: active, READY and sandboxed as its own user, discovery and an order
# on its broker, a killed hub and a stuck one restarted without a code lost,
# a refused configuration that does not loop, a reinstall restarting it, and
# a purge that leaves the house's files.
exposure() { # exposure UNIT, in the root: systemd-analyze's figure
    in_root systemd-analyze security "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
unit_is() { # unit_is PROPERTY VALUE: within 60 s
    local v
    for _ in $(seq 120); do
        v=$(in_root systemctl show -p "$1" --value ombrix-hub)
        [ "$v" = "$2" ] && return 0
        sleep 0.5
    done
    echo "    ombrix-hub : $1=$v, attendu $2" >&2
    return 1
}
counter_is() { # counter_is N: shutter 1's counter within 30 s
    for _ in $(seq 60); do
        [ "$(cat "$top/root/opt/ombrix/config/1_RLC" 2>/dev/null)" = "$1" ] && return 0
        sleep 0.5
    done
    return 1
}
order() { in_root mosquitto_pub -h 127.0.0.1 -t "ombrix/$node/1/set" -m "$1" -q 1; }
# The root installs from the signed repository scripts/repo.sh makes of
# this build's amd64 packages, as a user adds it (README).
repo_into() { # repo_into RELEASE DIR: prints apt's source line
    bash scripts/repo.sh "$2" --arch amd64 --no-build >"$tmp/repo.log" 2>&1 || { cat "$tmp/repo.log" >&2; return 1; }
    echo "deb [signed-by=/srv/ombrix/ombrix-archive-keyring.gpg] file:/srv/ombrix $1 main"
}
# nspawn's first child only sets the root up and exits once it has cloned
# the container's init, in a PID namespace of its own: that one is wanted.
container_init() { # container_init NSPAWN_PID: within 60 s
    local c
    for _ in $(seq 600); do
        kill -0 "$1" 2>/dev/null || return 1
        for c in $(ps -o pid= --ppid "$1"); do
            [ "$(readlink "/proc/$c/ns/pid" 2>/dev/null)" != "$ours_ns" ] || continue
            [ -n "$(readlink "/proc/$c/ns/pid" 2>/dev/null)" ] && echo "$c" && return 0
        done
        sleep 0.1
    done
    return 1
}
system_up() { # system_up INIT_PID: running or degraded within 180 s
    local s
    [ -n "$1" ] || return 1
    for _ in $(seq 360); do
        kill -0 "$1" 2>/dev/null || return 1
        s=$(nsenter -t "$1" -a systemctl is-system-running 2>/dev/null) || true
        case $s in running | degraded) return 0 ;; esac
        sleep 0.5
    done
    return 1
}
booted_on() { # booted_on RELEASE NUM
    local rel=$1 num=$2 lower source rlc state before pid n u
    local what="démarré $rel"
    top=$tmp/boot-$rel
    if ! lower=$(bash scripts/booted.sh "$rel"); then
        check "$what : racine démarrable construite" false
        return 0
    fi
    mkdir -p "$top/up" "$top/work" "$top/root"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$top/up,workdir=$top/work" "$top/root"
    # That release's lintian (the host's is bookworm's), on what it installs.
    mkdir -p "$top/root/tmp/debs"
    cp "$dir"/ombrix_*_amd64.deb build-amd64-hub-"$rel"/ombrix-hub_*.deb "$top/root/tmp/debs/"
    for deb in "$top"/root/tmp/debs/*.deb; do
        out=$(chroot "$top/root" lintian "/tmp/debs/${deb##*/}" 2>&1 | grep -E '^[EW]: ' || true)
        check "$what : lintian de $rel, ${deb##*/} : 0 erreur, 0 avertissement" test -z "$out"
        [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /'
    done
    rm -rf "$top/root/tmp/debs"
    source=$(repo_into "$rel" "$top/root/srv/ombrix") || true
    rm -f "$top/root/etc/apt/sources.list"
    echo "$source" >"$top/root/etc/apt/sources.list.d/ombrix.list"
    # CAP_IPC_LOCK, which nspawn leaves out by default, as a board has it.
    systemd-nspawn --boot --register=no --keep-unit --private-network --capability=CAP_IPC_LOCK \
        -D "$top/root" >"$top/console.log" 2>&1 </dev/null &
    local np=$!
    P=$(container_init "$np") || true
    booted+=("$np $top/root $P")
    in_root() { nsenter -t "$P" -a "$@"; }
    if ! system_up "$P"; then
        check "$what : systemd démarré dans la racine" false
        echo "    fin de la console de la racine :"
        tail -n 25 "$top/console.log" | sed 's/^/    /'
        boot_cleanup
        return 0
    fi
    check "$what : systemd démarré dans la racine" true
    in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ombrix-hub' \
        >"$top/apt.log" 2>&1 || true
    check "$what : apt install ombrix-hub depuis le dépôt ($source)" sh -c \
        "nsenter -t '$P' -a dpkg-query -W -f='\${Status}' ombrix-hub ombrix | grep -q '^install ok installedinstall ok installed$'"
    check "$what : ombrix-hub actif" unit_is ActiveState active
    check "$what : ombrix-hub prêt (READY), état lisible" sh -c \
        "nsenter -t '$P' -a systemctl show -p StatusText --value ombrix-hub | grep -q '^en service : 0 volet(s) de /opt/ombrix/config/ ; courtier MQTT 127.0.0.1:1883'"
    check "$what : ombrix-auto actif" sh -c \
        "test \"\$(nsenter -t '$P' -a systemctl is-active ombrix-auto)\" = active"
    pid=$(in_root systemctl show -p MainPID --value ombrix-hub)
    check "$what : le hub tourne sous l'utilisateur ombrix" \
        test "$(in_root stat -c %U "/proc/$pid")" = ombrix
    for u in ombrix-hub ombrix-auto; do
        n=$(exposure "$u.service")
        echo "    exposition de $u.service ($rel) : ${n:-?}"
        check "$what : exposition de $u.service ≤ 2.5 (${n:-?})" \
            awk -v n="${n:-99}" 'BEGIN { exit !(n <= 2.5) }'
    done
    cp scripts/sandboxed.sh "$top/root/root/sandboxed.sh"
    check "$what : ombrix-verif dans le bac à sable de l'unité : priorité temps réel et mémoire verrouillée" sh -c \
        "nsenter -t '$P' -a bash /root/sandboxed.sh ombrix-hub.service /opt/ombrix/ombrix-verif 1 >'$top/verif.log' 2>&1;
         grep -q 'Priorité temps réel           : accordée' '$top/verif.log' &&
         grep -q 'Mémoire verrouillée           : oui' '$top/verif.log'"
    grep -E 'Priorité|Mémoire|Verdict|rror|chec' "$top/verif.log" | sed 's/^/    /' || true
    node=$(in_root hostname)
    # A shutter as ombrix would leave it, written by root (the hub's user
    # writes its counter anyway: config/ is gpio's, setgid).
    printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$top/root/opt/ombrix/config/1_config.txt"
    printf 43 >"$top/root/opt/ombrix/config/1_RLC"
    check "$what : découverte sur le courtier (homeassistant/#)" sh -c \
        "nsenter -t '$P' -a mosquitto_sub -h 127.0.0.1 -t 'homeassistant/#' -v -W 30 2>/dev/null |
         grep -m1 -q '^homeassistant/cover/$node/volet1/config .*\"unique_id\"'"
    order OPEN
    check "$what : OPEN par MQTT avance le compteur de config/" counter_is 44
    check "$what : positions dans /var/lib/ombrix" sh -c \
        "for i in \$(seq 60); do grep -q '\"1\"' '$top/root/var/lib/ombrix/ombrix-hub.state' 2>/dev/null && exit 0; sleep 0.5; done; exit 1"
    in_root systemctl kill -s KILL ombrix-hub
    check "$what : systemctl kill -s KILL, relancé par systemd" unit_is NRestarts 1
    check "$what : relancé, prêt de nouveau" unit_is ActiveState active
    order CLOSE
    check "$what : après le SIGKILL, aucun code perdu ni repris (44 puis 45)" counter_is 45
    # The watchdog on a short interval, for the test only.
    mkdir -p "$top/root/etc/systemd/system/ombrix-hub.service.d"
    printf '[Service]\nWatchdogSec=3s\nRestartSec=1s\n' >"$top/root/etc/systemd/system/ombrix-hub.service.d/test.conf"
    in_root systemctl daemon-reload
    in_root systemctl restart ombrix-hub
    unit_is ActiveState active || true
    before=$(in_root systemctl show -p NRestarts --value ombrix-hub)
    pid=$(in_root systemctl show -p MainPID --value ombrix-hub)
    check "$what : le watchdog est armé (3 s)" test "$(in_root systemctl show -p WatchdogUSec --value ombrix-hub)" = 3s
    in_root sh -c "kill -STOP $pid"
    check "$what : hub arrêté (SIGSTOP) relancé par le watchdog" unit_is NRestarts $((before + 1))
    check "$what : le journal dit « Watchdog timeout »" sh -c \
        "nsenter -t '$P' -a journalctl -u ombrix-hub --no-pager | grep -q 'Watchdog timeout'"
    check "$what : relancé après le watchdog, actif" unit_is ActiveState active
    order OPEN
    check "$what : après le watchdog, le compteur suit (46)" counter_is 46
    # A refused configuration: one French line, status 2, no restart loop.
    cp "$top/root/etc/ombrix/hub.toml" "$top/hub.toml.orig"
    printf '[mqtt]\nport = 0\n' >"$top/root/etc/ombrix/hub.toml"
    in_root systemctl restart ombrix-hub 2>/dev/null || true
    sleep 3 # three times its RestartSec under the test's drop-in
    # NRestarts counts the restarts systemd made since this one asked for.
    check "$what : configuration refusée, statut 2, pas de relance en boucle" sh -c \
        "test \"\$(nsenter -t '$P' -a systemctl show -p ExecMainStatus --value ombrix-hub)\" = 2 &&
         test \"\$(nsenter -t '$P' -a systemctl show -p NRestarts --value ombrix-hub)\" = 0 &&
         test \"\$(nsenter -t '$P' -a systemctl is-active ombrix-hub)\" = failed"
    check "$what : configuration refusée, la ligne française dans systemctl status" sh -c \
        "nsenter -t '$P' -a systemctl status ombrix-hub --no-pager -n 5 2>&1 | grep -q 'ombrix-hub : /etc/ombrix/hub.toml : port 0 hors de 1 à 65535'"
    in_root systemctl show -p ActiveState,Result,ExecMainStatus,NRestarts,StatusText ombrix-hub |
        sed 's/^/    /' || true
    cp "$top/hub.toml.orig" "$top/root/etc/ombrix/hub.toml"
    rm -f "$top/root/etc/systemd/system/ombrix-hub.service.d/test.conf"
    # The test's starts came faster than systemd's start limit lets a unit
    # (5 in 10 s): counted from here.
    in_root systemctl reset-failed ombrix-hub
    in_root systemctl daemon-reload
    in_root systemctl restart ombrix-hub || true
    check "$what : configuration remise, actif" unit_is ActiveState active
    # A reinstall runs the postinst's upgrade path: restarted, files kept.
    pid=$(in_root systemctl show -p MainPID --value ombrix-hub)
    rlc=$(cat "$top/root/opt/ombrix/config/1_RLC")
    in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall ombrix-hub ombrix' >>"$top/apt.log" 2>&1 || true
    check "$what : mise à jour (réinstallation) : hub relancé et prêt" sh -c \
        "for i in \$(seq 120); do
             test \"\$(nsenter -t '$P' -a systemctl show -p MainPID --value ombrix-hub)\" != '$pid' &&
             nsenter -t '$P' -a systemctl show -p StatusText --value ombrix-hub | grep -q '^en service : 1 volet(s)' &&
             exit 0
             sleep 0.5
         done
         nsenter -t '$P' -a systemctl show -p MainPID,StatusText,ActiveState,Result ombrix-hub >&2; exit 1"
    check "$what : mise à jour, compteur intact" test "$(cat "$top/root/opt/ombrix/config/1_RLC")" = "$rlc"
    state=$(cat "$top/root/var/lib/ombrix/ombrix-hub.state")
    in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ombrix-hub ombrix' >>"$top/apt.log" 2>&1 || true
    check "$what : apt purge : programmes et unités retirés" sh -c \
        "test ! -e '$top/root/opt/ombrix/ombrix-hub' && test ! -e '$top/root/usr/lib/systemd/system/ombrix-hub.service' &&
         test \"\$(nsenter -t '$P' -a systemctl show -p LoadState --value ombrix-hub)\" = not-found"
    check "$what : apt purge : config/ et ses fichiers restent" sh -c \
        "test \"\$(cat '$top/root/opt/ombrix/config/1_RLC')\" = '$rlc' && test -f '$top/root/opt/ombrix/config/1_config.txt'"
    check "$what : apt purge : les positions restent" \
        test "$(cat "$top/root/var/lib/ombrix/ombrix-hub.state" 2>/dev/null)" = "$state"
    boot_cleanup
}
if ! command -v systemd-nspawn >/dev/null || ! command -v apt-ftparchive >/dev/null; then
    install_packages systemd-container apt-utils gpg || true
fi
if command -v systemd-nspawn >/dev/null && command -v apt-ftparchive >/dev/null; then
    booted_on bookworm 12
    booted_on trixie 13
else
    skip "paquet démarré" "systemd-nspawn ou apt-ftparchive absent (paquets systemd-container, apt-utils)"
fi

[ "$fails" -eq 0 ] || { echo "$fails échec(s) des paquets"; exit 1; }
echo "Paquets : tout est bon."
