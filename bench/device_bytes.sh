#!/usr/bin/env bash
# Bytes a command writes to the device, not to the page cache: config/ and
# the backup each on an ext4 file system of 4 KiB blocks on a loop device,
# every write the file system makes counted by the device (/sys/block/loopN/
# stat, sectors written), synced before and after. Root only (losetup).
#   bench/device_bytes.sh OMBRIX OMBRIX_HUB OUT COMMANDS
# Prints "RESULT command_bytes=... hub_config_bytes=... hub_backup_bytes=...":
# per `ombrix 1 up`, and per MQTT order to a hub with its backup on.
set -euo pipefail
ombrix=$1 hub=$2 out=$3 count=${4:-10}
mkdir -p "$out"
loops=() mounts=() pids=()
cleanup() {
    local p m l
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    for m in "${mounts[@]}"; do umount "$m" || true; done
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
}
trap cleanup EXIT

# fs NAME: an ext4 of 4 KiB blocks mounted at $out/NAME; its loop device's
# name in $device (not a subshell's output: cleanup must know them all).
fs() {
    local img=$out/$1.img dev
    truncate -s 128M "$img"
    mkfs.ext4 -q -F -b 4096 "$img"
    dev=$(losetup -f --show "$img")
    loops+=("$dev")
    mkdir -p "$out/$1"
    mount "$dev" "$out/$1"
    mounts+=("$out/$1")
    device=$(basename "$dev")
}
# Sectors written to the device so far, everything before synced.
written() {
    sync
    awk '{print $7}' "/sys/block/$1/stat"
}

fs config
cfg=$device
fs backup
bak=$device
cp "$ombrix" "$out/config/ombrix"
dir=$out/config/config
mkdir -p "$dir"
echo "volet1 1048577 0 0 1 0 30 15 450 990" >"$dir/1_config.txt"
echo -n 1000 >"$dir/1_RLC"
export OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual
"$out/config/ombrix" 1 up >/dev/null # the first write of a fresh file system aside
before=$(written "$cfg")
for ((i = 0; i < count; i++)); do
    "$out/config/ombrix" 1 up >/dev/null
done
command_bytes=$((($(written "$cfg") - before) * 512 / count))

# The hub: config/ and its state file on one device, the backup on the other.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' \
    "$port" >"$out/broker.conf"
mosquitto -c "$out/broker.conf" >"$out/broker.log" 2>&1 &
pids+=($!)
printf 'config = "%s"\nstate_file = "%s"\n[mqtt]\nport = %s\nnode = "banc"\n[backup]\ndir = "%s"\n' \
    "$dir" "$out/config/state.json" "$port" "$out/backup" >"$out/hub.toml"
sleep 0.5
OMBRIX_GPIO_CLOCK=real "$hub" --conf "$out/hub.toml" >"$out/hub.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
    grep -q connecté "$out/hub.log" && [ -e "$out/backup/1_RLC" ] && break
    sleep 0.1
done
sleep 7 # the first copy and the first save done
cb=$(written "$cfg") bb=$(written "$bak")
for ((i = 0; i < count; i++)); do
    word=OPEN
    ((i % 2)) && word=CLOSE
    mosquitto_pub -p "$port" -t ombrix/banc/1/set -m "$word" -q 1
    sleep 7 # the train, the state file's save, the backup's write gap
done
hub_config=$((($(written "$cfg") - cb) * 512 / count))
hub_backup=$((($(written "$bak") - bb) * 512 / count))
echo "counter $(cat "$dir/1_RLC"), backup $(cat "$out/backup/1_RLC" 2>/dev/null || echo absent)"
echo "RESULT command_bytes=$command_bytes hub_config_bytes=$hub_config hub_backup_bytes=$hub_backup"
