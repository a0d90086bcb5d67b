#!/usr/bin/env bash
# The file opens a command costs the hub with [backup] on: N shutters in a
# fresh config/, K commands sent by ombrix itself (outside the hub, as
# ombrix-auto's are), the hub under strace; the same wait without commands
# is the idle reference, counted in the same run.
#   scripts/backup-openat.sh BUILD_DIR [COMMANDS] [SHUTTERS]
set -euo pipefail
build=${1:?répertoire de build}
k=${2:-20}
n=${3:-10}
command -v strace >/dev/null || { echo "strace introuvable (paquet strace)" >&2; exit 1; }
root=$(mktemp -d /tmp/ombrix-openat-XXXXXX)
trap 'rm -rf "$root"' EXIT
cp "$build/ombrix" "$root/ombrix"
mkdir "$root/config" "$root/cle"
for i in $(seq 1 "$n"); do
    printf 'volet %d 0 0 1 0 30 15 450 990' $((0x123400 + i)) >"$root/config/${i}_config.txt"
    printf 100 >"$root/config/${i}_RLC"
done
# A broker that is not there: the hub runs on, reconnecting.
printf 'config = "%s/config/"\nstate_file = "%s/etat.json"\n[mqtt]\nnode = "essai"\nport = 1\n[backup]\ndir = "%s/cle/"\n' \
    "$root" "$root" "$root" >"$root/hub.toml"
export OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual
strace -f -qq -e trace=openat -o "$root/trace" "$build/ombrix-hub" --conf "$root/hub.toml" \
    >"$root/hub.log" 2>&1 &
tracer=$!
sleep 3 # started, first copy made
count() { wc -l <"$root/trace"; }
before=$(count)
for i in $(seq 1 "$k"); do
    (cd "$root" && ./ombrix $(((i % n) + 1)) up >/dev/null)
    sleep 0.3
done
sleep 3 # the last write gap
during=$(($(count) - before))
before=$(count)
sleep "$(awk "BEGIN { print $k * 0.3 + 3 }")"
idle=$(($(count) - before))
hub=$(pgrep -P "$tracer" ombrix-hub || true)
kill -TERM "${hub:-$tracer}" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
awk -v k="$k" -v n="$n" -v d="$during" -v i="$idle" 'BEGIN {
    printf "%d commandes, %d volets : %.1f openat par commande (%.1f sans ceux du repos, %d openat au repos pendant le même temps)\n",
        k, n, d / k, (d - i) / k, i }'
