#!/usr/bin/env python3
"""Report of scripts/bench.sh: ombrix_bench's output in DIR, for each mode.

usage: report.py DIR [--row LABEL]

For each of "ours" and "reference": segment error p50, p99 and max (µs);
the share of frames whose every segment is within 10 %, the share that
rtl_433's Somfy RTS decoder reads back (counter, address and command, after
the rescaling of scripts/ook_rescale.py) and the share with both; the share
of commands with at least one such frame (for ours, also among its first
three frames only); the extra repeats; wall and CPU time per command. Then
the p99 ratio reference / ours and, with --row, the matrix line of the run.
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
    frames, meta, counts = [], [], []
    with open(os.path.join(directory, mode + ".frames"), encoding="ascii") as f:
        for line in f:
            words = line.split()
            frames.append(bytes.fromhex(words[0]))
            meta.append((int(words[1]), int(words[2])))
            counts.append(int(words[3]) if len(words) > 3 else 3)
    commands = []
    for c in range(len(frames)):
        vcd = os.path.join(directory, "%s-%03d.vcd" % (mode, c))
        commands += pulse_stats.split_commands(pulse_stats.segments(pulse_stats.read_vcd(vcd)))
    errors, rows = pulse_stats.against_frames(commands, frames, counts)
    errors.sort()
    within = decoded = both = 0
    good_command = [False] * len(frames)     # a frame within ±10 % and decoded
    good_in_three = [False] * len(frames)    # the same among the first three frames
    with tempfile.TemporaryDirectory() as tmp:
        for c, k, ok, lengths in rows:
            read = decoder is not None and decodes(decoder, lengths, *meta[c], tmp)
            within += ok
            decoded += read
            both += ok and read
            good_command[c] |= ok and read
            good_in_three[c] |= ok and read and k < 3
    walls, cpus, extras, realtime = [], [], [], "?"
    with open(os.path.join(directory, mode + ".times"), encoding="ascii") as f:
        for line in f:
            if line.startswith("# realtime"):
                realtime = line.split()[2]
                continue
            words = line.split()
            walls.append(int(words[0]) / 1e6)
            cpus.append(int(words[1]) / 1e6)
            extras.append(int(words[2]) if len(words) > 2 else 0)
    n = len(frames)
    wall = sum(walls) / len(walls)
    cpu = sum(cpus) / len(cpus)
    p50, p99 = pulse_stats.percentile(errors, 50), pulse_stats.percentile(errors, 99)
    print("%-9s  erreur de segment (µs) : p50 %6.2f  p99 %7.2f  max %8.2f   (%d segments, ordonnancement %s)" % (
        mode, p50, p99, errors[-1], len(errors), realtime))
    share = lambda k, of: "%d/%d (%.1f %%)" % (k, of, 100 * k / of)
    print("%-9s  trames : dans ±10 %% %s, décodées par rtl_433 %s, les deux %s%s" % (
        mode, share(within, len(rows)), share(decoded, len(rows)), share(both, len(rows)),
        "" if decoder else "  [rtl_433 absent]"))
    print("%-9s  commandes avec une trame dans ±10 %% et décodée : %s (parmi les trois premières : %s)" % (
        mode, share(sum(good_command), n), share(sum(good_in_three), n)))
    print("%-9s  répétitions en plus : %d en tout, %d commande(s) sur %d, au plus %d" % (
        mode, sum(extras), sum(1 for e in extras if e), n, max(extras)))
    print("%-9s  par commande : durée %.3f ms en moyenne, %.3f ms au plus (protocole %.3f ms), CPU %.1f ms (%.1f %% de la durée)" % (
        mode, wall, max(walls), PROTOCOL_MS, cpu, 100 * cpu / wall))
    return {"mode": mode, "realtime": realtime, "p50": p50, "p99": p99,
            "frames_ok": 100 * both / len(rows), "commands_ok": 100 * sum(good_command) / n,
            "in_three": 100 * sum(good_in_three) / n, "extra": sum(extras), "n": n,
            "wall": wall, "wall_max": max(walls)}


def row(label, ours, reference):
    """One line of the matrix of scripts/bench.sh."""
    cell = lambda r: "%.1f %% (%.1f %% en 3 trames) · p50 %.2f / p99 %.1f µs · trames %.0f %% · +%d rép. · %.0f ms (max %.0f)" % (
        r["commands_ok"], r["in_three"], r["p50"], r["p99"], r["frames_ok"], r["extra"], r["wall"], r["wall_max"])
    ref = "%.1f %% · p50 %.2f / p99 %.1f µs · trames %.0f %% · %.0f ms" % (
        reference["commands_ok"], reference["p50"], reference["p99"], reference["frames_ok"], reference["wall"])
    return "| %s (%s) | %s | %s |" % (label, ours["realtime"], cell(ours), ref)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--row"):
        sys.stderr.write(__doc__)
        return 2
    decoder = somfy_decoder()
    ours = mode_report(argv[1], "ours", decoder)
    reference = mode_report(argv[1], "reference", decoder)
    print("rapport p99 référence/ombrix : %.1f" % (reference["p99"] / ours["p99"] if ours["p99"] > 0 else float("inf")))
    if len(argv) == 4:
        print(row(argv[3], ours, reference))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
