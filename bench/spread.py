#!/usr/bin/env python3
"""Folds several tables printed by bench/run.sh into one that shows the spread.

    bench/spread.py run1.md run2.md run3.md

For every measurement it prints each server's median with the lowest and
highest value across the runs, and the range of the Pellmoor/nginx and
Pellmoor/lighttpd ratios as they came out run by run (a ratio is only
meaningful within one run: the machine's speed moves between runs).
"""
import statistics
import sys


def read_table(path):
    rows = {}
    order = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) != 6 or cells[0] in ("measurement", "") or cells[0].startswith("---"):
                continue
            rows[cells[0]] = cells[1:]
            order.append(cells[0])
    return order, rows


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def shown(value):
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}"


def spread(values):
    values = [value for value in values if value is not None]
    if not values:
        return "—"
    median = statistics.median(values)
    low, high = min(values), max(values)
    if low == high:
        return shown(median)
    return f"{shown(median)} ({shown(low)}–{shown(high)})"


def ratio_range(values):
    values = [value for value in values if value is not None]
    if not values:
        return "—"
    low, high = min(values), max(values)
    return f"{low:.2f}" if low == high else f"{low:.2f}–{high:.2f}"


def main(paths):
    if not paths:
        sys.exit(__doc__)
    tables = [read_table(path) for path in paths]
    order = tables[0][0]
    print(f"| measurement ({len(paths)} runs: median (lowest–highest)) | Pellmoor | nginx | lighttpd "
          "| Pellmoor/nginx | Pellmoor/lighttpd |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in order:
        columns = [[number(rows[name][column]) for _, rows in tables if name in rows] for column in range(5)]
        cells = [spread(columns[column]) for column in range(3)]
        cells += [ratio_range(columns[column]) for column in (3, 4)]
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
