#!/usr/bin/env python3
"""The full backup's rates at a glance: a PNG made with gnuplot from the `rate`
lines kvbench_backup prints (one per level, mode and variant), one group of bars
per level and mode: the service's stream beside each stage alone and the peers.

    bench/plot_backup.py RUN_OUTPUT PNG [TITLE]

RUN_OUTPUT is what `scripts/bench backup` printed (any other lines are skipped).
"""
import math
import os
import re
import subprocess
import sys
import tempfile

RATE = re.compile(r"^rate\s+backup level (-?\d+), (identity|raw): (.+?)\s+([0-9.]+)\s*$")

# The bars of each group, in this order, and their colours.
SERIES = [
    ("stream", "service's stream", "#1f4e9c"),
    ("(a) read, machine", "(a) read alone", "#9ab8e0"),
    ("(b) compress ahead", "(b) compress ahead", "#7fbf7f"),
    ("(c) plink alone", "(c) plink alone", "#f0c060"),
    ("(c) plink beside (b)", "(c) plink beside (b)", "#d08020"),
    ("(d) peer, local pipe", "(d) peer, local pipe", "#c0c0c0"),
    ("(e) peer over the same road", "(e) peer over the same road", "#c03030"),
]


def read_rates(path):
    """{(level, mode): {variant: MiB/s}} in the order the groups first appear."""
    groups = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = RATE.match(line.rstrip("\n"))
            if m:
                level, mode, what, value = m.groups()
                groups.setdefault((int(level), mode), {})[what] = float(value)
    return groups


def data_table(groups):
    """gnuplot's data: a header of series titles, then one row per group
    ("-" where a variant was not measured)."""
    rows = ["group " + " ".join('"%s"' % title for _, title, _ in SERIES)]
    for (level, mode), rates in groups.items():
        cells = ["%.1f" % rates[key] if key in rates else "-" for key, _, _ in SERIES]
        rows.append('"level %d, %s" %s' % (level, mode, " ".join(cells)))
    return "\n".join(rows) + "\n"


def lowest_decade(groups):
    """The power of ten at or below the smallest rate, where the bars start."""
    smallest = min(v for rates in groups.values() for v in rates.values() if v > 0)
    return 10.0 ** math.floor(math.log10(smallest))


def plot(groups, png, title):
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "rates.dat")
        with open(data, "w") as f:
            f.write(data_table(groups))
        colours = "; ".join(
            "set linetype %d linecolor rgb '%s'" % (i + 1, colour)
            for i, (_, _, colour) in enumerate(SERIES))
        script = "\n".join([
            "set terminal pngcairo size 1100,620 font 'sans,10'",
            "set output '%s'" % png.replace("'", "''"),
            "set title '%s'" % title.replace("'", "''"),
            colours,
            "set datafile missing '-'",
            "set style data histograms",
            "set style histogram clustered gap 1",
            "set style fill solid 1.0 border rgb '#404040'",
            "set boxwidth 0.9",
            "set logscale y",
            "set yrange [%g:*]" % lowest_decade(groups),
            "set ylabel 'MiB of used clusters per second (log scale)'",
            "set grid ytics",
            "set key outside bottom center horizontal maxrows 2",
            "set xtics scale 0",
            "set bmargin 6",
            "plot for [i=2:%d] '%s' using i:xtic(1) title columnheader(i)"
            % (len(SERIES) + 1, data),
        ])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    groups = read_rates(argv[1])
    if not groups:
        print("plot_backup: no rate lines of the full backup in %s" % argv[1], file=sys.stderr)
        return 1
    title = argv[3] if len(argv) > 3 else "Full backup: the stream, its stages alone and the peers"
    plot(groups, argv[2], title)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
