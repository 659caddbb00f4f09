#!/usr/bin/python3
"""The power-cut table from measure.sh's files: one Markdown row per file.

usage: table.py OUT_DIR
"""

import glob
import json
import os
import statistics
import sys


def rows(path):
    with open(path) as file:
        return [r for r in map(json.loads, file) if "run" in r]


def span(values, digits=2):
    if not values:
        return "-"
    return f"{max(values):.{digits}f} / {statistics.median(values):.{digits}f}"


def main():
    order = {"kill": 0, "noflush": 1, "marker": 2, "clean": 3}
    files = sorted(glob.glob(os.path.join(sys.argv[1], "*.jsonl")),
                   key=lambda p: (os.path.basename(p).split("-", 1)[1],
                                  order.get(os.path.basename(p).split("-")[0], 9)))
    print("| row | runs | missing s, worst / median | behind the board s, worst / median "
          "| markers restored / confirmed | journal true | copies with a zero tail (most bytes) "
          "| --finish words past the good log | runs with writes in the copy window | load |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for path in files:
        results = rows(path)
        if not results:
            continue
        name = os.path.basename(path)[: -len(".jsonl")]
        tails = [r["copy_bytes_not_the_log"] for r in results if r["copy_bytes_not_the_log"]]
        beyond = [r.get("finish_words_beyond_good", 0) for r in results]
        journal = sum(1 for r in results if r.get("journal_true"))
        whole = sum(1 for r in results if r.get("whole"))
        loads = [r["load_start"] for r in results] + [r["load_end"] for r in results]
        kill = results[0]["mode"] == "kill"
        print(f"| {name} | {len(results)} | {span([r['missing_s'] for r in results])} "
              f"| {span([r['behind_board_s'] for r in results]) if kill else '-'} "
              f"| {sum(r['markers_restored'] for r in results)} / "
              f"{sum(r['markers_confirmed'] for r in results)} "
              f"| {journal if kill else f'whole {whole}'} "
              f"| {len(tails)}{f' ({max(tails)})' if tails else ''} "
              f"| {max(beyond) if kill else '-'} "
              f"| {sum(1 for r in results if r['window_writes'])} "
              f"| {min(loads):.1f} to {max(loads):.1f} |")


if __name__ == "__main__":
    main()
