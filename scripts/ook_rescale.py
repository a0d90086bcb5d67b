#!/usr/bin/env python3
"""Rescales a copy of an ombrix transmitter trace (.ook) for rtl_433.

usage: ook_rescale.py IN.ook OUT.ook

rtl_433's Somfy RTS decoder counts in units of about 604 us (the half-bit of
real remotes) and re-estimates the unit from the data, so the transmitter's
640 us halves make some frames decode to nothing, depending only on their
bits, and the 4550 us software sync sits at the edge of its 8-unit bin.
Each pulse and gap is matched to the nearest length the transmitter
produces; halves and hardware syncs are scaled by 604/640, the software
sync becomes 8 units, wake-up and inter-frame gaps stay as they are, and the
measured deviation from the nominal length is kept. The bits and checksum
are then the decoder's to judge; the timing itself is checked elsewhere,
against the original trace.
"""
import sys

HALF_US = 640
UNIT_US = 604
WAKEUP_HIGH_US, WAKEUP_LOW_US = 9415, 89565
HW_SYNC_US = 2560
SW_SYNC_HIGH_US = 4550
FRAME_GAP_US = 30415


def scale(us):
    return us * UNIT_US // HALF_US


# (nominal length, rescaled length) for each level; a half next to a longer
# segment of the same level merges with it.
HIGH = [
    (HALF_US, scale(HALF_US)),
    (2 * HALF_US, scale(2 * HALF_US)),
    (HW_SYNC_US, scale(HW_SYNC_US)),
    (SW_SYNC_HIGH_US, 8 * UNIT_US),
    (WAKEUP_HIGH_US, WAKEUP_HIGH_US),
]
LOW = [
    (HALF_US, scale(HALF_US)),
    (2 * HALF_US, scale(2 * HALF_US)),
    (HW_SYNC_US, scale(HW_SYNC_US)),
    (FRAME_GAP_US, FRAME_GAP_US),
    (FRAME_GAP_US + HALF_US, FRAME_GAP_US + scale(HALF_US)),
    (WAKEUP_LOW_US, WAKEUP_LOW_US),
]


def rescale(us, table):
    nominal, scaled = min(table, key=lambda row: abs(row[0] - us))
    return max(1, scaled + us - nominal)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: ook_rescale.py IN.ook OUT.ook\n")
        return 2
    out = []
    with open(argv[1], encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if line.startswith(";") or len(fields) != 2:
                out.append(line)
                continue
            pulse, gap = int(fields[0]), int(fields[1])
            # The trace's very last gap runs to the end of the recording.
            gap = rescale(gap, LOW) if gap > 0 else gap
            out.append("%d %d\n" % (rescale(pulse, HIGH), gap))
    with open(argv[2], "w", encoding="ascii") as f:
        f.writelines(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
