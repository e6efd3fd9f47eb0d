#!/usr/bin/env python3
"""How long a new client waits while every connection thread has work.

    PYTHONPATH=tests bench/busy-accept.py [--flooders N] [--gets N] [--runs N] [--cores LIST] EXE [EXE...]

Each executable (a Linux build of Pellmoor) is started by the harness in a
fresh network namespace, pinned to the cores in --cores (0: one core) through
its launcher. N flooders (200) each send a POST with a 1 MiB form body as
fast as the server takes it, and another once it is answered or cut off, so
that every connection thread always has bytes to read. Once all have
connected, one honest client at a time fetches the default site's page
(--gets, 40, 50 ms apart) and is timed from its connect to the end of the
answer. The clients run on the other cores. In turn: each executable once
per run.

Prints a markdown table: per executable, the honest fetches' median, 90th
percentile and slowest seconds, median (lowest–highest) over the runs, and
how many fetches failed. Needs root (namespaces). The figure is the
scheduler's as much as ours; it shows what a thread per client costs a new
client on a few cores, and whether the way the main loop gives way changes it.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

bench = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(bench)
# Set before our own modules beside this script are imported, so that they
# leave no cache in bench/.
sys.dont_write_bytecode = True

import tables  # noqa: E402 (after the flag above)

BODY_BYTES = 1024 * 1024
CHUNK = b"name=" + b"f" * (64 * 1024 - 5)
GET = b"GET / HTTP/1.1\r\nHost: pellmoor\r\n\r\n"


def flood(stop):
    """One flooder: POSTs with a 1 MiB body, back to back, until stop is set."""
    head = b"POST / HTTP/1.1\r\nHost: pellmoor\r\nContent-Length: %d\r\n\r\n" % BODY_BYTES
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", 80), timeout=90) as connection:
                connection.sendall(head)
                sent = 0
                while sent < BODY_BYTES and not stop.is_set():
                    piece = CHUNK[:BODY_BYTES - sent]
                    connection.sendall(piece)
                    sent += len(piece)
                while not stop.is_set() and connection.recv(65536):
                    pass
        except OSError:
            time.sleep(0.05)


def clients(flooders, gets, page_length):
    """Inside the namespace: the flood, then the honest fetches; prints their seconds as JSON."""
    stop = threading.Event()
    threads = [threading.Thread(target=flood, args=(stop,), daemon=True) for _ in range(flooders)]
    for thread in threads:
        thread.start()
    # Every flooder connected and sending: the server has a thread busy for each.
    time.sleep(5)
    seconds = []
    failed = 0
    for _ in range(gets):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", 80), timeout=60) as connection:
                connection.sendall(GET)
                answer = bytearray()
                while chunk := connection.recv(65536):
                    answer += chunk
            if len(answer) == page_length:
                seconds.append(time.monotonic() - start)
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(0.05)
    stop.set()
    print(json.dumps({"seconds": seconds, "failed": failed}))
    # The flooders are daemons; leaving ends them with the process.
    sys.stdout.flush()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flooders", type=int, default=200)
    parser.add_argument("--gets", type=int, default=40)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", default="0", help="the server's cores, a taskset list (0)")
    parser.add_argument("--clients", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("executables", nargs="*")
    options = parser.parse_args()
    if options.clients:
        clients(int(options.clients[0]), int(options.clients[1]), int(options.clients[2]))
        return 0

    import harness

    why = harness.why_not()
    if why or not options.executables:
        print("busy-accept: cannot run: " + (why or "no executable given"), file=sys.stderr)
        return 2
    cpus = os.cpu_count() or 1
    server_cores = {int(core) for part in options.cores.split(",") for core in
                    (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
    client_cores = ",".join(str(core) for core in range(cpus) if core not in server_cores) or options.cores
    with open(os.path.join(root, "default-site/index.html"), "rb") as file:
        page_length = len(file.read())

    results = {exe: [] for exe in options.executables}
    for run in range(options.runs):
        for exe in options.executables:
            print("busy-accept: %s, run %d of %d" % (exe, run + 1, options.runs), file=sys.stderr, flush=True)
            with harness.Server(exe, os.path.join(root, "default-site"), ["taskset", "-c", options.cores]) as server:
                server.start()
                out = subprocess.run(server.enter(["taskset", "-c", client_cores, sys.executable,
                                                   os.path.abspath(__file__), "--clients", str(options.flooders),
                                                   str(options.gets), str(page_length)]),
                                     capture_output=True, text=True, timeout=900, check=True).stdout
                results[exe].append(json.loads(out))

    print("| honest GETs beside %d flooders, server on cores %s (median (lowest–highest) of %d runs) | "
          "median s | p90 s | slowest s | failed |" % (options.flooders, options.cores, options.runs))
    print("|---|---:|---:|---:|---:|")
    for exe, runs in results.items():
        figures = [run["seconds"] for run in runs if run["seconds"]]
        cells = [exe, tables.spread([statistics.median(s) for s in figures]),
                 tables.spread([tables.percentile(s, 0.9) for s in figures]), tables.spread([max(s) for s in figures]),
                 str(sum(run["failed"] for run in runs))]
        print("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
