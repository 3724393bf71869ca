#!/usr/bin/env python3
"""The full backup's ratios of one run as a Markdown table, each against its
target (met or not), from the lines kvbench_backup prints.

    bench/backup_table.py RUN_OUTPUT

RUN_OUTPUT is what `scripts/bench backup` printed, or build/bench/latest-run.txt.
"""
import re
import sys

RATIO = re.compile(r"^ratio\s+backup level (-?\d+), (identity|raw): (.+?)\s+([0-9.]+)\s*$")
MEMORY = re.compile(r"^ratio\s+backup: service's peak memory, large volume \(1/4 data\) / small volume"
                    r"\s+([0-9.]+)\s*$")
GROWTH = re.compile(r"^ratio\s+backup: peak memory growth / bitmap and change map bits of the added "
                    r"clusters\s+(-?[0-9.]+)\s*$")
VOLUMES = re.compile(r"^ratio\s+backup: volume size, large / small\s+([0-9.]+)\s*$")
LIMIT = re.compile(r"^backup level (-?\d+), (identity|raw): slowest stage beside the compression: "
                   r"(.+?), ([0-9.]+) MiB/s")

# (the ratio's words in the run's lines, its row in the table, its target or None)
ROWS = [
    ("stream rate / slowest of read (machine), compress ahead, plink beside compression",
     "**stream / slowest stage, plink beside the compression**", 0.9),
    ("stream rate / peer over the same road", "**stream / (e) peer over the same road**", 1.0),
    ("stream rate / slowest of read (machine), compress ahead, plink",
     "stream / slowest stage alone (plink from a file)", None),
    ("stream rate / compress ahead at the compressors' priority",
     "stream / (b) compress ahead at the service's compressors' priority", None),
    ("stream rate / partclone|gzip rate", "stream / (d) peer into a local pipe", None),
    ("peer over the same road rate / partclone|gzip rate", "(e) / (d): the road's cost to the peer",
     None),
]


def read(path):
    ratios, limits, columns = {}, {}, []
    memory = {}
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = RATIO.match(line)
            if m:
                level, mode, what, value = m.groups()
                column = (int(level), mode)
                if column not in columns:
                    columns.append(column)
                ratios[(column, what)] = float(value)
                continue
            for key, pattern in (("peak", MEMORY), ("growth", GROWTH), ("volume", VOLUMES)):
                m = pattern.match(line)
                if m:
                    memory[key] = float(m.group(1))
            m = LIMIT.match(line)
            if m:
                level, mode, stage, rate = m.groups()
                limits[(int(level), mode)] = "%s, %s MiB/s" % (stage, rate)
    return ratios, limits, columns, memory


def cell(value, target):
    if value is None:
        return ""
    text = "%.3f" % value
    if target is None:
        return text
    return "%s %s" % (text, "met" if value >= target else "**not met**")


def memory_table(memory):
    """The service's peak memory on a much larger volume against the first one:
    it must not grow with the volume (its growth stays below the bits the
    added clusters would take in the bitmap and the change map)."""
    if "peak" not in memory or "growth" not in memory:
        return ""
    growth = memory["growth"]
    return "\n".join([
        "| peak memory (same run) | target | value |",
        "|---|---|---|",
        "| %.0f times the volume with a quarter of the data / the first volume | | %.3f |"
        % (memory.get("volume", 0), memory["peak"]),
        "| its growth / the bitmap and change map bits of the added clusters | below 1 (does not "
        "grow with the volume) | %.3f %s |" % (growth, "met" if growth < 1.0 else "**not met**"),
    ])


def table(ratios, limits, columns):
    head = ["ratio (same run)", "target"] + ["%d, %s" % c for c in columns]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for what, title, target in ROWS:
        if not any((c, what) in ratios for c in columns):
            continue
        cells = [cell(ratios.get((c, what)), target) for c in columns]
        rows.append("| %s | %s | %s |" % (title, "at least %.1f" % target if target else "",
                                          " | ".join(cells)))
    if limits:
        cells = [limits.get(c, "").replace("|", "\\|") for c in columns]
        rows.append("| slowest stage beside the compression | | %s |" % " | ".join(cells))
    return "\n".join(rows)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    ratios, limits, columns, memory = read(argv[1])
    if not columns:
        print("backup_table: no ratio lines of the full backup in %s" % argv[1], file=sys.stderr)
        return 1
    print(table(ratios, limits, columns))
    if memory:
        print()
        print(memory_table(memory))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
