#!/usr/bin/env python3
"""The benchmark's tables and verdict, from the raw results of one run or more.

    bench/report.py RESULTS...

Each RESULTS folder is what one bench/run.sh run measured (BENCH_RESULTS=DIR
keeps it): run.env about the run, one file of key=value lines per server and
condition, and thread_start.csv. One folder gives the figures as measured;
several give each figure's median with the lowest and highest in brackets,
and each ratio's range as it came out within a run (a ratio only means
something within one run: the machine's speed moves between runs).

Prints the markdown tables on standard output and the verdict on standard
error; exits 1 when Pellmoor did not start, died, or counted any load
generator error, in any run.
"""

import csv
import os
import statistics
import sys

ROWS = [
    ("1 KiB, 1 client: requests/s", "small1_rps"),
    ("1 KiB, 1 client: p50 latency ms", "small1_p50_ms"),
    ("1 KiB, 1 client: p99 latency ms", "small1_p99_ms"),
    ("1 KiB, 16 clients: requests/s", "small16_rps"),
    ("1 KiB, 16 clients: p50 latency ms", "small16_p50_ms"),
    ("1 KiB, 16 clients: p99 latency ms", "small16_p99_ms"),
    ("100 KiB, 16 clients: requests/s", "medium16_rps"),
    ("100 KiB, 16 clients: MiB/s", "medium16_mibps"),
    ("100 KiB, 16 clients: p99 latency ms", "medium16_p99_ms"),
    ("{big}, 2 clients: MiB/s", "big2_mibps"),
    ("{big}, 2 clients: p99 latency ms", "big2_p99_ms"),
    ("RSS, no clients, KiB", "rss_base_kib"),
    ("RSS, {idle} idle clients, KiB", "rss_idle_kib"),
    ("RSS per idle client, KiB", "per_idle_client_kib"),
    ("threads, no clients", "threads_base"),
    ("threads, {idle} idle clients", "threads_idle"),
    ("CPU with no clients, % of one core", "idle_cpu_pct"),
    ("load generator errors (all runs)", "total_errors"),
    ("connect retries (all runs)", "total_retries"),
]

# Where processors are scarce: Pellmoor alone, the loads only. The names are
# the result files' (BUILD.CONDITION), as bench/run.sh writes them.
CONDITIONS = [("2 cores", "two-cores"), ("1 core", "one-core"), ("1-CPU quota", "quota")]
SCARCE_ROWS = [row for row in ROWS if row[1] in (
    "small1_rps", "small1_p99_ms", "small16_rps", "small16_p99_ms", "medium16_rps", "medium16_p99_ms")]


def read_values(path):
    values = {}
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                key, equals, value = line.strip().partition("=")
                if equals:
                    values[key] = value
    return values


class Run:
    """One run's results folder."""

    def __init__(self, folder):
        self.folder = folder
        self.about = read_values(os.path.join(folder, "run.env"))
        self.peers = self.about.get("peers", "").split()
        self.threads = self.read_thread_start()

    def values(self, name):
        return read_values(os.path.join(self.folder, name))

    def value(self, name, key):
        return self.values(name).get(key)

    def read_thread_start(self):
        path = os.path.join(self.folder, "thread_start.csv")
        if not os.path.isfile(path):
            return {}
        with open(path, encoding="utf-8") as table:
            # Google Benchmark's CSV: real_time in ns; names look like
            # "BM_PlainThread/stack_KiB:256/real_time".
            rows = [row for row in csv.reader(table) if row and row[0].startswith("BM_")]
        return {row[0].removesuffix("/real_time"): float(row[2]) / 1000 for row in rows}


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def shown(value):
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}"


def spread(texts):
    """One run: the figure as measured. Several: median (lowest–highest)."""
    if len(texts) == 1:
        return texts[0] if texts[0] is not None else ""
    values = [value for value in map(number, texts) if value is not None]
    if not values:
        return "—"
    low, high = min(values), max(values)
    median = shown(statistics.median(values))
    return median if low == high else f"{median} ({shown(low)}–{shown(high)})"


def ratio_range(pairs):
    ratios = [number(ours) / number(theirs) for ours, theirs in pairs
              if number(ours) is not None and number(theirs)]
    if not ratios:
        return "—"
    low, high = min(ratios), max(ratios)
    return f"{low:.2f}" if f"{low:.2f}" == f"{high:.2f}" else f"{low:.2f}–{high:.2f}"


def row(cells):
    return "| " + " | ".join(cells) + " |"


def main_table(runs):
    first = runs[0]
    peers = first.peers
    label = "measurement" if len(runs) == 1 else f"measurement ({len(runs)} runs: median (lowest–highest))"
    lines = [row([label, "Pellmoor"] + peers + ["Pellmoor/" + peer for peer in peers]),
             "|---|" + "---:|" * (1 + 2 * len(peers))]
    names = {"big": first.about.get("big_label", "64 MiB"), "idle": first.about.get("idle_clients", "1000")}
    for title, key in ROWS:
        cells = [spread([run.value(server, key) for run in runs]) for server in ["pellmoor"] + peers]
        cells += [ratio_range([(run.value("pellmoor", key), run.value(peer, key)) for run in runs])
                  for peer in peers]
        lines.append(row([title.format(**names)] + cells))
    return lines


def footer(runs):
    lines = []
    for run in runs:
        about = run.about
        lines.append(f"{about.get('cores', '?')} cores, kernel {about.get('kernel', '?')}; "
                     f"{about.get('seconds', '?')} s per load; load average before/after: "
                     f"{about.get('load_before', '?')}/{about.get('load_after', '?')}. "
                     "Pellmoor's main thread busy-polls one core by design.")
    return lines


def scarce_table(runs):
    baseline = any(run.about.get("baseline") == "1" for run in runs)
    if baseline:
        lines = ["| where processors are scarce | Pellmoor | baseline | Pellmoor/baseline |", "|---|---:|---:|---:|"]
    else:
        lines = ["| where processors are scarce | Pellmoor |", "|---|---:|"]
    for condition, name in CONDITIONS:
        for title, key in SCARCE_ROWS:
            ours = [run.value("pellmoor." + name, key) for run in runs]
            cells = [spread(ours)]
            if baseline:
                theirs = [run.value("baseline." + name, key) for run in runs]
                cells += [spread(theirs), ratio_range(zip(ours, theirs))]
            lines.append(row([f"{condition}, {title}"] + cells))
    return lines


def thread_table(runs):
    names = [name for name in runs[0].threads]
    if not names:
        return []
    lines = ["| thread start to end, 16 alive at once | µs per thread |", "|---|---:|"]
    for name in names:
        values = [run.threads[name] for run in runs if name in run.threads]
        lines.append(row([name, spread([f"{value:.1f}" for value in values])]))
    return lines


def verdict(runs):
    """What went wrong in any run, as sentences; none when all is well."""
    faults = []
    for run in runs:
        where = "" if len(runs) == 1 else f" (in {run.folder})"
        checked = [("pellmoor", "")] + [("pellmoor." + name, " on " + condition) for condition, name in CONDITIONS]
        for name, condition in checked:
            values = run.values(name)
            if values.get("start") != "ok":
                faults.append(f"Pellmoor did not start{condition}{where}")
            elif values.get("total_errors") != "0":
                faults.append(f"the load generator counted {values.get('total_errors')} error(s) "
                              f"against Pellmoor{condition}{where}")
            if values.get("alive_at_end") == "0":
                faults.append(f"Pellmoor was no longer running at the end{condition}{where}")
        for peer in run.peers:
            if run.value(peer, "alive_at_end") == "0":
                print(f"report: {peer} was no longer running at the end{where}", file=sys.stderr)
        if run.about.get("thread_start") == "failed":
            faults.append("the thread-start benchmark failed" + where)
    return faults


def main(folders):
    if not folders:
        sys.exit(__doc__)
    runs = [Run(folder) for folder in folders]
    parts = [main_table(runs), footer(runs), scarce_table(runs), thread_table(runs)]
    print("\n\n".join("\n".join(part) for part in parts if part))
    faults = verdict(runs)
    for fault in faults:
        print("report: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
