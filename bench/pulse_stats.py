#!/usr/bin/env python3
"""Segment timing of ombrix transmitter traces (the .vcd of pin wpi29).

usage: pulse_stats.py TRACE.vcd [FRAMES [OUT.tsv]]

FRAMES holds one line per command sent ("<7 hex bytes> <counter> <address>
[<frames>]", as ombrix_bench writes it); each command's segments are then
compared with the train its frame must produce, three frames (or the count
given, when extra repeats went out), edge to edge. Without it,
each segment is compared with the nearest length the protocol has (enough
for a trace whose frames are unknown, such as the emulated Pi's).

Prints the absolute segment error p50, p99 and max in microseconds, and
the share of frames whose every segment is within 10 %. With OUT.tsv, also
writes one line per frame: command, frame, ok (0/1), then its pulse/gap
pairs in microseconds, for the decoder check of scripts/bench.sh.
"""
import sys

WAKEUP = [(1, 9415), (0, 89565)]
HW_SYNC = [(1, 2560), (0, 2560)]
SW_SYNC = [(1, 4550), (0, 640)]
HALF_US = 640
GAP_US = 30415
NOMINAL_US = [640, 1280, 2560, 4550, 9415, 89565, GAP_US, GAP_US + HALF_US]
# Commands are sent with an idle pin in between, far longer than any segment.
IDLE_US = 150000


def read_vcd(path, wire="wpi29"):
    """(t_ns, level) of each change of the wire."""
    ident, edges, t, level = None, [], 0, None
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "$var" and len(words) >= 5 and words[4] == wire:
                ident = words[3]
            elif line.startswith("#"):
                t = int(line[1:])
            elif ident is not None and line[0] in "01" and line[1:].strip() == ident:
                value = int(line[0])
                if value != level:
                    edges.append((t, value))
                    level = value
    return edges


def segments(edges):
    """(level, length_ns) between consecutive edges."""
    return [(edges[i][1], edges[i + 1][0] - edges[i][0]) for i in range(len(edges) - 1)]


def merge(parts):
    out = []
    for level, us in parts:
        if out and out[-1][0] == level:
            out[-1] = (level, out[-1][1] + us)
        else:
            out.append((level, us))
    return out


def expected_frame(data, first):
    parts = list(WAKEUP) if first else []
    parts += HW_SYNC * (2 if first else 7) + SW_SYNC
    for byte in data:
        for bit in range(7, -1, -1):
            one = (byte >> bit) & 1
            parts += [(0, HALF_US), (1, HALF_US)] if one else [(1, HALF_US), (0, HALF_US)]
    parts.append((0, GAP_US))
    return merge(parts)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(p / 100 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[i]


def split_commands(segs):
    """Lists of segments, one per command, cut at the idle pin between them."""
    commands, current = [], []
    for level, ns in segs:
        if level == 0 and ns > IDLE_US * 1000:
            if current:
                commands.append(current)
            current = []
        elif current or level == 1:
            current.append((level, ns))
    if current:
        commands.append(current)
    return commands


def against_frames(commands, frames, counts=None):
    """Errors (µs) and per-frame rows (ok, pulses) of each command's segments
    against the frame it sent, counts[c] times (three without counts)."""
    errors, rows = [], []
    counts = counts or [3] * len(frames)
    for c, (data, measured) in enumerate(zip(frames, commands)):
        want = [expected_frame(data, k == 0) for k in range(counts[c])]
        at = 0
        for k, frame in enumerate(want):
            # The last gap of a command has no closing edge.
            frame = frame[:-1] if k == len(want) - 1 else frame
            got = measured[at:at + len(frame)]
            at += len(frame)
            ok = len(got) == len(frame) and all(g[0] == w[0] for g, w in zip(got, frame))
            if ok:
                for (_, ns), (_, us) in zip(got, frame):
                    err = ns / 1000 - us
                    errors.append(abs(err))
                    ok = ok and abs(err) <= 0.1 * us
            rows.append((c, k, ok, [ns / 1000 for _, ns in got]))
    for c in range(len(commands), len(frames)):
        for k in range(counts[c]):
            rows.append((c, k, False, []))
    return errors, rows


def against_nominal(segs):
    errors = []
    for command in split_commands(segs):
        for _, ns in command:
            us = ns / 1000
            errors.append(abs(us - min(NOMINAL_US, key=lambda n: abs(n - us))))
    return errors


def main(argv):
    if len(argv) not in (2, 3, 4):
        sys.stderr.write(__doc__)
        return 2
    segs = segments(read_vcd(argv[1]))
    if len(argv) == 2:
        errors = sorted(against_nominal(segs))
        rows = None
    else:
        with open(argv[2], encoding="ascii") as f:
            lines = [line.split() for line in f if line.strip()]
        frames = [bytes.fromhex(words[0]) for words in lines]
        counts = [int(words[3]) if len(words) > 3 else 3 for words in lines]
        errors, rows = against_frames(split_commands(segs), frames, counts)
        errors.sort()
    print("segments %d  erreur |µs| : p50 %.2f  p99 %.2f  max %.2f" % (
        len(errors), percentile(errors, 50), percentile(errors, 99), errors[-1] if errors else float("nan")))
    if rows is not None:
        ok = sum(1 for r in rows if r[2])
        print("trames dans ±10 %% : %d/%d (%.1f %%)" % (ok, len(rows), 100 * ok / max(1, len(rows))))
        if len(argv) == 4:
            with open(argv[3], "w", encoding="ascii") as out:
                for c, k, good, lengths in rows:
                    out.write("%d\t%d\t%d\t%s\n" % (c, k, int(good), " ".join("%.0f" % x for x in lengths)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
