#!/usr/bin/env python3
"""Report of scripts/bench.sh: ombrix_bench's output in DIR, for each mode.

usage: report.py DIR

For each of "ours" and "reference": segment error p50, p99 and max (µs);
the share of frames whose every segment is within 10 %, the share that
rtl_433's Somfy RTS decoder reads back (counter, address and command, after
the rescaling of scripts/ook_rescale.py) and the share with both; wall and
CPU time per command. The last line is the p99 ratio reference / ours.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_stats  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTOCOL_MS = 502.755
RTS_UP = 2


def somfy_decoder():
    help_text = subprocess.run(["rtl_433", "-R", "help"], capture_output=True, text=True)
    for line in (help_text.stdout + help_text.stderr).splitlines():
        if line.rstrip().endswith("]  Somfy RTS") or line.strip().endswith("Somfy RTS"):
            return line.split("[")[1].split("]")[0].strip()
    return None


def ook_text(lengths):
    """A frame's pulse data; a frame cut before its closing gap gets a nominal one."""
    if len(lengths) % 2:
        lengths = lengths + [pulse_stats.GAP_US]
    pairs = [(round(lengths[i]), round(lengths[i + 1])) for i in range(0, len(lengths), 2)]
    body = "".join("%d %d\n" % p for p in pairs)
    return ";pulse data\n;version 1\n;timescale 1us\n;ook %d pulses\n%s;end\n" % (len(pairs), body)


def decodes(decoder, lengths, counter, address, tmp):
    raw, scaled = os.path.join(tmp, "f.ook"), os.path.join(tmp, "s.ook")
    with open(raw, "w", encoding="ascii") as f:
        f.write(ook_text(lengths))
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "ook_rescale.py"), raw, scaled],
                   check=True)
    out = subprocess.run(["rtl_433", "-R", decoder, "-r", scaled, "-F", "json"],
                         capture_output=True, text=True).stdout
    # rtl_433 prints the address bytes in reverse order as its id.
    want_id = (address & 0xFF) << 16 | (address & 0xFF00) | (address >> 16 & 0xFF)
    msgs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    msgs = [m for m in msgs if m.get("model") == "Somfy-RTS"]
    return len(msgs) == 1 and msgs[0].get("counter") == counter and msgs[0].get("id") == want_id \
        and "(%d)" % RTS_UP in str(msgs[0].get("control"))


def mode_report(directory, mode, decoder):
    frames, meta = [], []
    with open(os.path.join(directory, mode + ".frames"), encoding="ascii") as f:
        for line in f:
            hexbytes, counter, address = line.split()
            frames.append(bytes.fromhex(hexbytes))
            meta.append((int(counter), int(address)))
    commands = []
    for c in range(len(frames)):
        vcd = os.path.join(directory, "%s-%03d.vcd" % (mode, c))
        commands += pulse_stats.split_commands(pulse_stats.segments(pulse_stats.read_vcd(vcd)))
    errors, rows = pulse_stats.against_frames(commands, frames)
    errors.sort()
    within = decoded = both = 0
    with tempfile.TemporaryDirectory() as tmp:
        for c, _, ok, lengths in rows:
            read = decoder is not None and decodes(decoder, lengths, *meta[c], tmp)
            within += ok
            decoded += read
            both += ok and read
    walls, cpus, realtime = [], [], "?"
    with open(os.path.join(directory, mode + ".times"), encoding="ascii") as f:
        for line in f:
            if line.startswith("# realtime"):
                realtime = line.split()[2]
                continue
            wall, cpu = line.split()
            walls.append(int(wall) / 1e6)
            cpus.append(int(cpu) / 1e6)
    wall = sum(walls) / len(walls)
    cpu = sum(cpus) / len(cpus)
    p99 = pulse_stats.percentile(errors, 99)
    print("%-9s  erreur de segment (µs) : p50 %6.2f  p99 %6.2f  max %7.2f   (%d segments, ordonnancement %s)" % (
        mode, pulse_stats.percentile(errors, 50), p99, errors[-1], len(errors), realtime))
    share = lambda k: "%d/%d (%.1f %%)" % (k, len(rows), 100 * k / len(rows))
    print("%-9s  trames : dans ±10 %% %s, décodées par rtl_433 %s, les deux %s%s" % (
        mode, share(within), share(decoded), share(both), "" if decoder else "  [rtl_433 absent]"))
    print("%-9s  par commande : durée %.3f ms (protocole %.3f ms, %+.2f %%), CPU %.1f ms (%.1f %% de la durée)" % (
        mode, wall, PROTOCOL_MS, 100 * (wall - PROTOCOL_MS) / PROTOCOL_MS, cpu, 100 * cpu / wall))
    return p99


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    decoder = somfy_decoder()
    ours = mode_report(argv[1], "ours", decoder)
    reference = mode_report(argv[1], "reference", decoder)
    print("rapport p99 référence/ombrix : %.1f" % (reference / ours if ours > 0 else float("inf")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
