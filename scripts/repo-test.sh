#!/usr/bin/env bash
# The apt repository of scripts/repo.sh as a user meets it, on fresh amd64
# Debian 12 and 13 roots (mmdebstrap, nothing but apt; Debian's own mirror
# for the libraries): the key and the sources line as the README gives them,
# apt update and apt install ombrix-hub; a repository whose Release was
# altered is refused; then the next version published in the same place, and
# apt upgrade keeps config/, the rolling codes, /etc/ombrix/hub.toml and the
# hub's state. Without systemd (scripts/package-test.sh boots its roots).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
    skip dépôt "racines Debian fraîches non construites : root requis (mmdebstrap, chroot)"
    exit 0
fi
for t in mmdebstrap:mmdebstrap apt-ftparchive:apt-utils gpg:gpg dpkg-scanpackages:dpkg-dev; do
    command -v "${t%%:*}" >/dev/null || install_packages "${t#*:}"
done

fails=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok : $what"; else echo "ÉCHEC : $what"; fails=$((fails + 1)); fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo=$tmp/repo
v1=$(sed -n 's/^set(ombrix_version \([0-9.]*\))$/\1/p' CMakeLists.txt)
v2=${v1%.*}.$((${v1##*.} + 1)) # the next patch version
bash scripts/repo.sh "$repo" --arch amd64
cp -a "$repo" "$tmp/repo-v1"
bash scripts/repo.sh "$repo" --arch amd64 --version "$v2"

# A root of RELEASE as mmdebstrap makes it, kept as a tarball and unpacked
# afresh for each run.
fresh_root() { # fresh_root RELEASE DIR
    local tar roots mirror=http://deb.debian.org/debian
    roots=$(cache_dir)/roots
    tar=$roots/fresh-$1.tar
    mkdir -p "$roots"
    (
        flock 9
        # Remade monthly: apt update in the root brings it up to date anyway.
        if [ -z "$(find "$tar" -mtime -30 2>/dev/null)" ]; then
            echo "racine fraîche $1 : mmdebstrap"
            mmdebstrap --quiet --variant=apt --mode=root "$1" "$tar.new.tar" "deb $mirror $1 main" \
                "deb $mirror $1-updates main" "deb http://deb.debian.org/debian-security $1-security main" \
                </dev/null
            mv "$tar.new.tar" "$tar"
        fi
    ) 9>"$roots/lock-fresh-$1"
    mkdir -p "$2"
    tar -C "$2" -xf "$tar"
    cp /etc/resolv.conf "$2/etc/resolv.conf"
}

in_root() { # in_root COMMAND...: COMMAND as root of $root, /proc and /dev mounted
    unshare --mount --fork -- sh -c 'r=$1; shift; mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" &&
        exec chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@" </dev/null
}

# What a web server would serve, copied into the root.
publish() { rm -rf "$root/srv/ombrix" && mkdir -p "$root/srv" && cp -a "$1" "$root/srv/ombrix"; }

# The house's files: their contents, modes and owners.
house() {
    in_root sh -c 'cd / && find opt/ombrix/config etc/ombrix var/lib/ombrix opt/ombrix/ombrix-hub.state \
        -type f 2>/dev/null | sort | while read -r f; do stat -c "%n %a %U %G" "$f"; sha256sum "$f"; done'
}

no_list() { ! ls "$root/var/lib/apt/lists/" | grep -q "$1"; }
clean_update() { grep -q "file:/srv/ombrix $rel InRelease" "$1" && ! grep -E '^(W|E|Err):' "$1"; }
hub_libraries() {
    local l
    l=$(in_root ldd /opt/ombrix/ombrix-hub)
    grep -q libmosquitto <<<"$l" && ! grep 'not found' <<<"$l"
}
hub_starts() { in_root /opt/ombrix/ombrix-hub --help 2>&1 | grep -q "usage : ombrix-hub"; }
reads_config() {
    in_root env OMBRIX_GPIO=sim /opt/ombrix/ombrix 1 disp | grep -q "Nom du volet                 : salon"
}
listed() { # listed HOUSE: the codes, the settings and the state are in it
    local f
    for f in config/1_RLC config/2_RLC etc/ombrix/hub.toml ombrix-hub.state; do
        grep -q "$f " <<<"$1" || return 1
    done
}
version() { in_root dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

for rel in bookworm trixie; do
    case $rel in bookworm) n=12 ;; trixie) n=13 ;; esac
    what="dépôt sur Debian $n"
    root=$tmp/root-$rel
    fresh_root "$rel" "$root"
    publish "$tmp/repo-v1"
    list=/etc/apt/sources.list.d/ombrix.list
    keyring=/usr/share/keyrings/ombrix-archive-keyring.gpg
    # The README's three commands, the key taken from the published copy.
    in_root install -m 644 /srv/ombrix/ombrix-archive-keyring.gpg "$keyring"
    in_root sh -c "echo 'deb [signed-by=$keyring] file:/srv/ombrix $rel main' >$list"

    # Altered after signing: apt refuses it and installs nothing from it.
    cp -a "$root/srv/ombrix" "$root/srv/altered"
    sed -i 's/^Description: .*/Description: autre/' "$root/srv/altered/dists/$rel/InRelease"
    in_root sh -c "echo 'deb [signed-by=$keyring] file:/srv/altered $rel main' >/etc/apt/sources.list.d/altered.list"
    in_root apt-get update >"$tmp/altered.log" 2>&1 || true
    check "$what : un Release modifié après signature est refusé" \
        grep -Eq "^(E|W|Err):.*/srv/altered.*($rel|InRelease)" "$tmp/altered.log"
    check "$what : rien n'est pris du dépôt modifié" no_list altered
    grep -E "/srv/altered" "$tmp/altered.log" | grep -Ei 'sign|NOSPLIT|invalid|hash' | head -2 | sed 's/^/    /' || true
    rm -rf "$root/srv/altered" "$root/etc/apt/sources.list.d/altered.list"

    out=$tmp/update-$rel.log
    in_root apt-get update >"$out" 2>&1 || true
    check "$what : apt update accepte le dépôt signé, sans avertissement" clean_update "$out"
    in_root apt-get install -y ombrix-hub >"$tmp/install-$rel.log" 2>&1 || tail -20 "$tmp/install-$rel.log"
    check "$what : apt install ombrix-hub installe ombrix $v1" test "$(version ombrix)" = "$v1"
    check "$what : et ombrix-hub $v1+deb$n" test "$(version ombrix-hub)" = "$v1+deb$n"
    check "$what : les bibliothèques du hub sont là" hub_libraries
    check "$what : ombrix-hub se lance" hub_starts

    # The house: two shutters and their codes, the hub's settings edited,
    # its state.
    in_root sh -c 'printf "salon 291 0 0 1 0 -30 15 480 1260" >/opt/ombrix/config/1_config.txt &&
        printf "cuisine 292 0 0 1 0 -30 15 480 1260" >/opt/ombrix/config/2_config.txt &&
        printf 43 >/opt/ombrix/config/1_RLC && printf 7 >/opt/ombrix/config/2_RLC &&
        mkdir -p /etc/ombrix && echo "# réglé pour la maison" >>/etc/ombrix/hub.toml &&
        if [ -d /var/lib/ombrix ]; then s=/var/lib/ombrix/ombrix-hub.state; else s=/opt/ombrix/ombrix-hub.state; fi &&
        printf "1 100\n2 0\n" >"$s"'
    check "$what : ombrix lit config/" reads_config
    before=$(house)
    check "$what : les fichiers de la maison relevés" listed "$before"

    publish "$repo"
    in_root apt-get update >"$out" 2>&1 || true
    in_root apt-get upgrade -y >"$tmp/upgrade-$rel.log" 2>&1 || tail -20 "$tmp/upgrade-$rel.log"
    check "$what : apt upgrade passe à ombrix $v2" test "$(version ombrix)" = "$v2"
    check "$what : et à ombrix-hub $v2+deb$n" test "$(version ombrix-hub)" = "$v2+deb$n"
    check "$what : config/, les codes tournants, hub.toml et l'état gardés" test "$(house)" = "$before"
    check "$what : ombrix lit encore config/" reads_config
    rm -rf "$root"
done

[ "$fails" -eq 0 ] || { echo "$fails échec(s) du dépôt"; exit 1; }
echo "Dépôt : tout est bon."
