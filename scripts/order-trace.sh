#!/usr/bin/env bash
# The cost of one order: ombrix-hub carries out one MQTT OPEN of a radio
# shutter (simulated pins, virtual clock, a local mosquitto), and this prints
#  - the files it opens meanwhile (strace -f -e trace=openat, and the
#    datagrams it sends), from the order to the end of its train;
#  - the calls from the MQTT message to the first pin write, counted in a
#    build of the hub instrumented at each function entry of this tree
#    (-finstrument-functions -fno-inline: every function of ours counts,
#    the libraries' none), with the functions and files crossed.
#   scripts/order-trace.sh [SOURCE_TREE] [WORK_DIR]
# SOURCE_TREE defaults to this checkout: give another tree (git archive of an
# older commit) to compare.
set -euo pipefail
src=$(realpath "${1:-$(dirname "$0")/..}")
work=$(realpath -m "${2:-/tmp/ombrix-order-trace}")
mkdir -p "$work"
for tool in mosquitto mosquitto_pub strace addr2line python3; do
    command -v "$tool" >/dev/null || { echo "order-trace: $tool missing" >&2; exit 1; }
done

cat > "$work/hook.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
static int fd = -2;
static __thread int depth;
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *site)
{
    (void)site;
    if (fd == -2) {
        const char *p = getenv("OMBRIX_PROF");
        fd = p ? open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (fd < 0)
        return;
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%ld %d %lx\n", (long)syscall(SYS_gettid), depth++,
                     (unsigned long)fn);
    (void)!write(fd, buf, (size_t)n);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *site)
{
    (void)fn;
    (void)site;
    if (fd >= 0)
        --depth;
}
EOF
cc -O2 -c "$work/hook.c" -o "$work/hook.o"
cmake -S "$src" -B "$work/build" -DOMBRIX_TESTS=OFF -DOMBRIX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-finstrument-functions -finstrument-functions-exclude-file-list=/usr/,toml,nlohmann,/c++/ -fno-inline -fno-pie" \
    "-DCMAKE_EXE_LINKER_FLAGS=-no-pie $work/hook.o" >/dev/null
cmake --build "$work/build" -j "${OMBRIX_JOBS:-4}" --target ombrix-hub >"$work/build.log"

# run WRAPPER...: one order through the hub started under WRAPPER.
run() {
    local w port mpid hpid
    w=$(mktemp -d "$work/run.XXXX")
    mkdir -p "$w/bin/config"
    cp "$work/build/ombrix-hub" "$w/bin/"
    printf 'Salon 291 0 0 0 0 0 0 0 0' >"$w/bin/config/1_config.txt"
    printf '42' >"$w/bin/config/1_RLC"
    port=$((20000 + RANDOM % 20000))
    printf 'listener %d 127.0.0.1\nallow_anonymous true\n' "$port" >"$w/mosq.conf"
    mosquitto -c "$w/mosq.conf" >/dev/null 2>&1 &
    mpid=$!
    printf 'config = "%s"\n[mqtt]\nhost = "127.0.0.1"\nport = %d\nnode = "m"\n' "$w/bin/config/" "$port" >"$w/hub.toml"
    sleep 0.5
    OMBRIX_PROF=$w/prof OMBRIX_GPIO=sim OMBRIX_GPIO_CLOCK=virtual "$@" "$w/bin/ombrix-hub" --conf "$w/hub.toml" >"$w/hub.out" 2>&1 &
    hpid=$!
    sleep 1.5
    date +%T.%N >"$w/order-at"
    mosquitto_pub -h 127.0.0.1 -p "$port" -t ombrix/m/1/set -m OPEN
    sleep 1.5
    kill -TERM "$(cat "/proc/$hpid/task/$hpid/children" 2>/dev/null || echo "$hpid")" 2>/dev/null || kill -TERM "$hpid"
    wait "$hpid" || true
    kill "$mpid"
    wait "$mpid" 2>/dev/null || true
    echo "$w"
}

w=$(run strace -f -tt -e trace=openat,sendto -o "$work/strace.txt")
at=$(cat "$w/order-at")
echo "== files opened from the order on (strace):"
awk -v at="$at" '$2 >= at' "$work/strace.txt" | grep -E 'openat|sendto' |
    sed -E 's/^[0-9]+ [0-9:.]+ //; s/\.tmp[0-9a-f]+/.tmpXXXX/; s/ = [0-9]+$//; s|"/[^"]*/config/?"|"config/"|; s|"/[^"]*/bin"|"bin"|' |
    sort | uniq -c | sort -rn
w=$(run env)
python3 - "$work/build/ombrix-hub" "$w/prof" <<'EOF'
import collections, re, subprocess, sys
exe, prof = sys.argv[1], sys.argv[2]
rows = [l.split() for l in open(prof)]
addrs = sorted({r[2] for r in rows})
out = subprocess.run(['addr2line', '-f', '-C', '-e', exe] + ['0x' + a for a in addrs],
                     capture_output=True, text=True).stdout.split('\n')
sym = {}
for i, a in enumerate(addrs):
    f = out[2 * i + 1].split(':')[0]
    # Named without their layer's namespace (ombrix::hub::, ombrix::gpio::...).
    sym[a] = (re.sub(r'\bombrix::\w+::', '', out[2 * i]), f[f.find('/src/') + 1:] if '/src/' in f else f)
rows = [(int(t), int(d), sym[a]) for t, d, a in rows]

def window(start, stop):
    """Entries of the first call to start whose tree holds on_command (MQTT)
    or stop: from it to its return, or to the first entry of stop."""
    for i, (t, d, s) in enumerate(rows):
        if not s[0].startswith(start):
            continue
        got = []
        for t2, d2, s2 in rows[i:]:
            if t2 != t:
                continue
            if got and d2 <= d:
                break
            got.append(s2)
            if stop and s2[0].startswith(stop):
                return got
        if not stop and any('on_command' in g[0] for g in got):
            return got
    return []

mqtt = window('mqtt_link::impl::on_message', None)
worker = window('hub_worker::run_order', 'gpio_write')
for name, w in (('MQTT thread, the message', mqtt), ('worker, the order to the first pin write', worker)):
    fns = list(collections.OrderedDict((s, 1) for s in w))
    print(f'== {name}: {len(w)} calls, {len(fns)} functions, {len({f for _, f in fns})} files')
    for fn, f in fns:
        print(f'   {f}  {fn.replace("(anonymous namespace)::", "").split("(")[0]}')
both = list(collections.OrderedDict((s, 1) for s in mqtt + worker))
print(f'== the order, MQTT to the pin: {len(mqtt) + len(worker)} calls, {len(both)} functions, '
      f'{len({f for _, f in both})} files, 2 threads')
EOF
