#!/usr/bin/env python3
"""Two runs of one benchmark side by side: this tree's and the reference's
(their last "RESULT key=value ..." lines), the ratio, and each target.
   compare.py TITLE OURS.txt REFERENCE.txt [KEY<LIMIT ...]
A LIMIT ending in "x" is that fraction of the reference's value in the same
run (KEY<0.5x: at most half of it). Exit 1 when a target is missed."""
import sys


def result(path):
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("RESULT "):
                fields = dict(kv.split("=", 1) for kv in line.split()[1:])
    return {k: float(v) for k, v in fields.items()}


def main():
    title, ours_path, ref_path = sys.argv[1:4]
    ours, ref = result(ours_path), result(ref_path)
    targets = {}
    for t in sys.argv[4:]:
        key, limit = t.split("<")
        if limit.endswith("x"):
            r = ref.get(key)
            fraction = float(limit[:-1])
            targets[key] = (fraction * r if r else None, f"{fraction:g}× la référence")
        else:
            targets[key] = (float(limit), limit)
    if not ours:
        print(f"ÉCHEC : {title} : pas de résultat ({ours_path})")
        return 1
    print(f"== {title} : ombrix · référence · rapport · objectif")
    missed = 0
    for key, v in ours.items():
        r = ref.get(key)
        ratio = f"{v / r:.3g}×" if r else "—"
        shown_ref = f"{r:g}" if r is not None else "—"
        line = f"  {key:<22} {v:>12g} · {shown_ref:>12} · {ratio:>8}"
        if key in targets:
            limit, shown = targets[key]
            if limit is None:
                ok, shown = False, f"{shown} (pas de référence)"
            else:
                ok = v < limit
            missed += not ok
            line += f" · < {shown} {'tenu' if ok else 'MANQUÉ'}"
        print(line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
