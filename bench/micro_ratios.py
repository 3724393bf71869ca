"""Ratios between micro-benchmarks of one run, from Google Benchmark's JSON files."""
import json
import os
import sys


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["name"]: r for r in runs if r.get("run_type", "iteration") == "iteration"}


def line(what, value):
    print("ratio  %-64s %8.3f" % (what, value))


def main(folder):
    compress = load(folder, "compress")
    kinds = ["random", "text", "zeros"]
    for level in (0, -1, 9):
        for k, kind in enumerate(kinds):
            a = compress.get("BM_BlockCompress2/%d/%d" % (level, k))
            b = compress.get("BM_BlockDeflateReset/%d/%d" % (level, k))
            if a and b:
                line("block level %d %s: compress2 time / reset stream" % (level, kind),
                     a["real_time"] / b["real_time"])
    for level in (-1, 9):
        zero = compress.get("BM_BlockCompress2/0/1")
        a = compress.get("BM_BlockCompress2/%d/1" % level)
        if zero and a:
            line("block text: level %d time / level 0" % level, a["real_time"] / zero["real_time"])

    maps = load(folder, "map")
    split = maps.get("BM_SplitAtFlushAndHold/32")
    merge = maps.get("BM_MergeByRollback")
    copy = maps.get("BM_MapCopyToUser")
    if split and copy:
        line("2 TiB map: MAPGET copy time / split", copy["real_time"] / split["real_time"])
    library = maps.get("BM_MapCopyThroughLibrary")
    if copy and library:
        line("2 TiB map: ZQFLTR_mapgetmalloc time / bare MAPGET loop",
             library["real_time"] / copy["real_time"])
    if split and merge:
        line("2 TiB map: rollback merge time / split", merge["real_time"] / split["real_time"])
    heavy = maps.get("BM_SplitAtFlushAndHold/1")
    if split and heavy:
        line("2 TiB map: split of a full map / of a sparse one",
             heavy["real_time"] / split["real_time"])


if __name__ == "__main__":
    main(sys.argv[1])
