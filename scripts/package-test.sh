#!/usr/bin/env bash
# The install layout and the .deb: cmake --install puts PREFIX/ombrix beside
# PREFIX/config/; the package, installed, upgraded and removed in a scratch
# root by dpkg itself, creates config/ once and never touches it again.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

fails=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok : $what"; else echo "ÉCHEC : $what"; fails=$((fails + 1)); fi
}

dir=build-pkg
build "$dir" -DOMBRIX_TESTS=OFF >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$dir" --prefix "$tmp/prefix" >/dev/null
check "cmake --install : PREFIX/ombrix" test -x "$tmp/prefix/ombrix"
check "cmake --install : PREFIX/ombrix-hub et son unité" \
    test -x "$tmp/prefix/ombrix-hub" -a -f "$tmp/prefix/share/ombrix/ombrix-hub.service"
check "cmake --install : PREFIX/config/" test -d "$tmp/prefix/config"
printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$tmp/prefix/config/1_config.txt"
printf 42 >"$tmp/prefix/config/1_RLC"
check "le programme installé trouve config/ à côté de lui" \
    sh -c "OMBRIX_GPIO=sim '$tmp/prefix/ombrix' 1 disp | grep -q 'Nom du volet                 : salon'"

rm -f "$dir"/ombrix_*.deb
(cd "$dir" && cpack >/dev/null 2>&1)
deb=$(ls "$dir"/ombrix_*.deb)
check "le paquet contient /opt/ombrix/ombrix" sh -c "dpkg-deb -c '$deb' 2>/dev/null | grep -q ' ./opt/ombrix/ombrix$'"
check "le paquet contient ombrix-hub et son unité systemd" sh -c \
    "dpkg-deb -c '$deb' 2>/dev/null | grep -q ' ./opt/ombrix/ombrix-hub$' &&
     dpkg-deb -c '$deb' 2>/dev/null | grep -q ' ./opt/ombrix/share/ombrix/ombrix-hub.service$'"
check "le paquet ne contient pas config/" sh -c "! dpkg-deb -c '$deb' 2>/dev/null | grep -q config"

root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/share/man"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
    dpkg --root="$root" --force-script-chrootless --force-not-root --force-depends \
        --log=/dev/null "$@" >/dev/null 2>&1
}
conf=$root/opt/ombrix/config
dpkg_root -i "$deb"
check "installation : config/ créé" test -d "$conf"
printf 'salon 291 0 0 1 0 -30 15 480 1260' >"$conf/1_config.txt"
printf 43 >"$conf/1_RLC"
chmod 700 "$conf"
before=$(cd "$conf" && stat -c '%n %a %u %g %s %Y' . *)
dpkg_root -i "$deb" # the upgrade path: configure with the old version
check "mise à jour : config/ et ses fichiers intacts" \
    test "$(cd "$conf" && stat -c '%n %a %u %g %s %Y' . *)" = "$before"
check "mise à jour : compteur intact" test "$(cat "$conf/1_RLC")" = 43
dpkg_root -P ombrix
check "purge : le programme est retiré" test ! -e "$root/opt/ombrix/ombrix"
check "purge : les fichiers des volets restent" test "$(cat "$conf/1_RLC")" = 43

[ "$fails" -eq 0 ] || { echo "$fails échec(s) du paquet"; exit 1; }
echo "Paquet : tout est bon."
