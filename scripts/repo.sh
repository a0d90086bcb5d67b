#!/usr/bin/env bash
# A signed apt repository in DIR from the packages of one version: ombrix
# (one package per architecture, the same in both releases) and ombrix-hub
# (one per architecture and release, built against that release's
# libraries), for Debian 12 (bookworm) and 13 (trixie):
#   DIR/ombrix-archive-keyring.gpg           the public key
#   DIR/pool/main/o/ombrix/*.deb             every package, once
#   DIR/dists/RELEASE/{Release,InRelease,Release.gpg}
#   DIR/dists/RELEASE/main/binary-ARCH/Packages{,.gz,.xz}
# The packages are built first (amd64 here, arm64 and armhf by
# scripts/cross.sh), unless --no-build takes those already built.
# The signing key is made once and kept outside the tree, in
# OMBRIX_REPO_GNUPGHOME (default: CACHE/repo-gnupg, CACHE as scripts/lib.sh
# says); OMBRIX_REPO_KEY picks one of its keys (default: the only one).
#   scripts/repo.sh DIR [--arch amd64|arm64|armhf]... [--version X.Y.Z] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage="usage : scripts/repo.sh DIR [--arch amd64|arm64|armhf]... [--version X.Y.Z] [--no-build]"
[ $# -ge 1 ] && [ "${1#-}" = "$1" ] || { echo "$usage" >&2; exit 2; }
out=$1
shift
archs=() version= build=1
while [ $# -gt 0 ]; do
    case $1 in
    --arch)
        case ${2:-} in amd64 | arm64 | armhf) archs+=("$2") ;;
        *) echo "repo.sh : architecture inconnue : ${2:-} (amd64, arm64 ou armhf)" >&2; exit 2 ;;
        esac
        shift 2 ;;
    --version)
        [[ ${2:-} =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
            { echo "repo.sh : version « ${2:-} » invalide (trois nombres, par exemple 1.0.1)" >&2; exit 2; }
        version=$2
        shift 2 ;;
    --no-build) build= && shift ;;
    *) echo "repo.sh : option inconnue : $1" >&2; echo "$usage" >&2; exit 2 ;;
    esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64 armhf)
releases=(bookworm trixie)

for tool in dpkg-scanpackages:dpkg-dev apt-ftparchive:apt-utils gpg:gpg xz:xz-utils; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "repo.sh : ${tool%%:*} manquant (paquet Debian ${tool#*:} : apt-get install ${tool#*:})" >&2; exit 2; }
done

# The version the build gives when none is asked for.
[ -n "$version" ] || version=$(sed -n 's/^set(ombrix_version \([0-9.]*\))$/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "repo.sh : version du projet introuvable dans CMakeLists.txt" >&2; exit 1; }

# Where each architecture's packages are built (scripts/cross.sh's dirs).
build_dir() { case $1 in amd64) echo build-pkg ;; arm64) echo build-aarch64 ;; armhf) echo build-armhf ;; esac; }
hub_dir() { case $1 in amd64) echo build-amd64 ;; *) build_dir "$1" ;; esac; }

# Each architecture's build, its output in LOG (shown when it fails).
build_packages() { # build_packages ARCH LOG
    local d
    d=$(build_dir "$1")
    exec >"$2" 2>&1
    case $1 in
    amd64)
        # As a user or a packager would: Release, no tests, warnings left
        # as warnings.
        cmake -S . -B "$d" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOMBRIX_WERROR=OFF >/dev/null
        cmake --build "$d" -j "$(jobs_count)"
        rm -f "$d"/ombrix_*.deb
        (cd "$d" && cpack)
        bash scripts/cross.sh amd64 ;;
    arm64) bash scripts/cross.sh aarch64 ;;
    armhf) bash scripts/cross.sh armhf ;;
    esac
}

# The signing key: made on first use, never inside the tree.
gnupg=${OMBRIX_REPO_GNUPGHOME:-$(cache_dir)/repo-gnupg}
sign_key() {
    local keys
    if [ -n "${OMBRIX_REPO_KEY:-}" ]; then
        echo "$OMBRIX_REPO_KEY"
        return
    fi
    keys=$(GNUPGHOME=$gnupg gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    if [ -z "$keys" ]; then
        echo "repo.sh : création de la clé de signature de l'archive dans $gnupg" >&2
        GNUPGHOME=$gnupg gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
            --quick-gen-key "Archive apt d'ombrix" ed25519 sign never 2>/dev/null
        keys=$(GNUPGHOME=$gnupg gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    fi
    echo "$keys"
}

export OMBRIX_VERSION=$version
if [ -n "$build" ]; then
    for a in "${archs[@]}"; do
        echo "repo.sh : paquets $a $version"
        log=$(mktemp)
        if ! (build_packages "$a" "$log"); then
            tail -30 "$log" >&2
            echo "repo.sh : les paquets $a ne se construisent pas" >&2
            rm -f "$log"
            exit 1
        fi
        rm -f "$log"
    done
fi

# Every package of this version, checked before anything is written.
debs=()
for a in "${archs[@]}"; do
    f=$(build_dir "$a")/ombrix_${version}_$a.deb
    [ -f "$f" ] || { echo "repo.sh : $f manquant (construit par scripts/repo.sh sans --no-build)" >&2; exit 1; }
    debs+=("$f")
    for n in 12 13; do
        f=$(hub_dir "$a")-hub-$([ $n = 12 ] && echo bookworm || echo trixie)/ombrix-hub_${version}+deb${n}_$a.deb
        [ -f "$f" ] || { echo "repo.sh : $f manquant (construit par scripts/repo.sh sans --no-build)" >&2; exit 1; }
        debs+=("$f")
    done
done

# One run at a time signs with the key (two first runs make one key), and
# the agent gpg starts for it ends with the run, unless the key is the
# user's own (OMBRIX_REPO_GNUPGHOME).
mkdir -p "$gnupg"
chmod 700 "$gnupg"
exec 8>"$gnupg/.lock"
flock 8
key=$(sign_key)
new=$(mktemp -d "$(dirname "$out")/.$(basename "$out").XXXXXX" 2>/dev/null) ||
    { mkdir -p "$(dirname "$out")" && new=$(mktemp -d "$(dirname "$out")/.$(basename "$out").XXXXXX"); }
trap 'rm -rf "$new"; [ -n "${OMBRIX_REPO_GNUPGHOME:-}" ] || GNUPGHOME=$gnupg gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
pool=pool/main/o/ombrix
mkdir -p "$new/$pool"
cp "${debs[@]}" "$new/$pool/"
GNUPGHOME=$gnupg gpg --batch --export "$key" >"$new/ombrix-archive-keyring.gpg"
[ -s "$new/ombrix-archive-keyring.gpg" ] || { echo "repo.sh : clé $key introuvable dans $gnupg" >&2; exit 1; }

for rel in "${releases[@]}"; do
    case $rel in bookworm) n=12 ;; trixie) n=13 ;; esac
    # The release's packages, seen by dpkg-scanpackages through links laid
    # out as the pool is, so that each entry names the pool's file.
    stage=$new/.scan-$rel
    mkdir -p "$stage/$pool"
    for a in "${archs[@]}"; do
        ln -s "$new/$pool/ombrix_${version}_$a.deb" "$stage/$pool/"
        ln -s "$new/$pool/ombrix-hub_${version}+deb${n}_$a.deb" "$stage/$pool/"
    done
    for a in "${archs[@]}"; do
        bin=$new/dists/$rel/main/binary-$a
        mkdir -p "$bin"
        (cd "$stage" && dpkg-scanpackages --arch "$a" pool 2>/dev/null) >"$bin/Packages"
        [ "$(grep -c '^Package:' "$bin/Packages")" = 2 ] ||
            { echo "repo.sh : index $rel $a incomplet" >&2; exit 1; }
        gzip -9nk "$bin/Packages"
        xz -k "$bin/Packages"
    done
    rm -rf "$stage"
    (cd "$new/dists/$rel" && apt-ftparchive \
        -o APT::FTPArchive::Release::Origin=ombrix -o APT::FTPArchive::Release::Label=ombrix \
        -o APT::FTPArchive::Release::Suite="$rel" -o APT::FTPArchive::Release::Codename="$rel" \
        -o APT::FTPArchive::Release::Architectures="${archs[*]}" \
        -o APT::FTPArchive::Release::Components=main \
        -o APT::FTPArchive::Release::Description="ombrix $version pour Debian $n" \
        release . >"$new/Release.$rel")
    mv "$new/Release.$rel" "$new/dists/$rel/Release"
    gpgs=(env GNUPGHOME="$gnupg" gpg --batch --yes --quiet --pinentry-mode loopback --passphrase ''
        --local-user "$key" --digest-algo SHA512)
    "${gpgs[@]}" --clearsign -o "$new/dists/$rel/InRelease" "$new/dists/$rel/Release"
    "${gpgs[@]}" --armor --detach-sign -o "$new/dists/$rel/Release.gpg" "$new/dists/$rel/Release"
done

# In place of the previous contents: a version replaces the one before.
chmod -R a+rX "$new"
mkdir -p "$out"
for part in pool dists ombrix-archive-keyring.gpg; do
    rm -rf "${out:?}/$part"
    mv "$new/$part" "$out/$part"
done
echo "repo.sh : dépôt ombrix $version (${archs[*]} ; ${releases[*]}) dans $out"
