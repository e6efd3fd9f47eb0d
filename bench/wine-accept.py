#!/usr/bin/env python3
"""How pellmoor.exe takes a burst of clients under Wine, beside the least a
Windows server built like it can do.

    PYTHONPATH=tests bench/wine-accept.py [--smoke] [--clients N] [--runs N]

N clients (500) connect at once, against the listen backlog of 5, each
sending one GET for the default site's page and reading the answer to its
end. Served in turn by pellmoor.exe (the windows preset's) and by
bench/winsock_serve_floor.exe (a blocking accept, a thread per client, the
head read one byte per blocking recv, one send, the close: nothing else),
each under the one Wine launcher (tests/harness/wine-launch.sh), in one
fresh network namespace per run, which the harness makes for the server:
Pellmoor on port 80, then, once Pellmoor has ended, the floor on port 8080.
A client counts as answered when the whole page (Pellmoor) or as many bytes
(the floor) came, and otherwise by what its socket said: a reset, a connect
that timed out after the kernel's SYN retries, or anything else.

--smoke: 50 clients, one run, to prove the tooling in about a minute.

Prints a markdown table: per program, the clients answered, reset and
otherwise lost, and the seconds from the burst's start to each answer
(median, 99th percentile, last), median (lowest–highest) over the runs.
Needs root (namespaces, mounts) and the windows preset's build.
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
import wine_programs  # noqa: E402 (after the flag above)

# A client still waiting this long after the burst gives up; far beyond the
# kernel's SYN retries (about 2 minutes), so that the server's pace decides.
CLIENT_LIMIT_SECONDS = 300
FLOOR_PORT = 8080
REQUEST = b"GET / HTTP/1.1\r\nHost: pellmoor\r\n\r\n"


def fetch(port):
    """One client's exchange: ("answered", bytes) or (what failed, 0)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_LIMIT_SECONDS) as connection:
            connection.sendall(REQUEST)
            answer = bytearray()
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return "answered", len(answer)
                answer += chunk
    except ConnectionResetError:
        return "reset", 0
    except (socket.timeout, TimeoutError):
        return "timed out", 0
    except OSError as failure:
        return type(failure).__name__, 0


def burst(port, clients, expected):
    """Inside the namespace: one warm-up exchange (which also waits for the
    program to listen), then the burst; prints its outcome as JSON."""
    give_up = time.monotonic() + 120
    while fetch(port)[0] != "answered":
        if time.monotonic() > give_up:
            raise SystemExit("wine-accept: nothing answered on port %d" % port)
        time.sleep(0.2)
    gate = threading.Barrier(clients + 1)
    outcomes = [None] * clients

    def client(index):
        gate.wait()
        start = time.monotonic()
        what, length = fetch(port)
        if what == "answered" and length != expected:
            what = "short"
        outcomes[index] = (what, time.monotonic() - start)

    threads = [threading.Thread(target=client, args=(index,)) for index in range(clients)]
    for thread in threads:
        thread.start()
    gate.wait()
    for thread in threads:
        thread.join()
    print(json.dumps(outcomes))


def run_burst(server, port, clients, expected):
    out = subprocess.run(server.enter([sys.executable, os.path.abspath(__file__), "--burst", str(port), str(clients),
                                       str(expected)]),
                         capture_output=True, text=True, timeout=CLIENT_LIMIT_SECONDS + 300, check=True).stdout
    return json.loads(out)


def run_once(harness, exe, floor, clients, page):
    """One fresh namespace: Pellmoor's burst, then the floor's. Each as the
    list of (outcome, seconds) of its clients."""
    launcher = wine_programs.LAUNCHER
    figures = {}
    with harness.Server(exe, os.path.join(root, "default-site"), launcher) as server:
        server.start()
        figures["pellmoor"] = run_burst(server, 80, clients, len(page))
        # Pellmoor ends first: idle, its main loop would still keep a core
        # and its wineserver busy during the floor's burst.
        harness.end_process(server.process, group=True)
        server.start_helper(launcher + [floor, str(FLOOR_PORT), str(len(page))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        figures["floor"] = run_burst(server, FLOOR_PORT, clients, len(page))
    return figures


def summary(outcomes):
    """Counts of each outcome, and the answered clients' seconds as
    (median, 99th percentile, last)."""
    counts = {}
    for what, _ in outcomes:
        counts[what] = counts.get(what, 0) + 1
    seconds = sorted(seconds for what, seconds in outcomes if what == "answered")
    if not seconds:
        return counts, None
    return counts, (statistics.median(seconds), tables.percentile(seconds, 0.99), seconds[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--clients", type=int, help="clients in the burst (500; smoke 50)")
    parser.add_argument("--runs", type=int, help="bursts at each program (3; smoke 1)")
    parser.add_argument("--burst", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.burst:
        burst(int(options.burst[0]), int(options.burst[1]), int(options.burst[2]))
        return 0

    import harness

    options.clients = options.clients or (50 if options.smoke else 500)
    options.runs = options.runs or (1 if options.smoke else 3)

    programs = wine_programs.ready(harness, "wine-accept", "winsock_serve_floor.exe")
    if programs is None:
        return 2
    exe, floor = programs
    with open(os.path.join(root, "default-site/index.html"), "rb") as file:
        page = file.read()

    results = {"pellmoor": [], "floor": []}
    for run in range(options.runs):
        print("wine-accept: %d clients, run %d of %d" % (options.clients, run + 1, options.runs), file=sys.stderr,
              flush=True)
        for name, outcomes in run_once(harness, exe, floor, options.clients, page).items():
            results[name].append(summary(outcomes))

    print("| burst of %d clients under Wine (median (lowest–highest) of %d runs) | answered | reset | "
          "otherwise lost | median s | p99 s | last s |" % (options.clients, options.runs))
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, label in (("pellmoor", "Pellmoor"), ("floor", "floor")):
        runs = results[name]
        answered = [counts.get("answered", 0) for counts, _ in runs]
        reset = [counts.get("reset", 0) for counts, _ in runs]
        lost = [options.clients - a - r for a, r in zip(answered, reset)]
        times = [figures for _, figures in runs]
        cells = [label, tables.spread(answered, "%d"), tables.spread(reset, "%d"), tables.spread(lost, "%d")]
        for index in range(3):
            cells.append(tables.spread([figures[index] if figures else None for figures in times]))
        print("| " + " | ".join(cells) + " |")
        others = sorted({what for counts, _ in runs for what in counts} - {"answered", "reset"})
        if others:
            print("(%s, otherwise lost: %s)" % (label, ", ".join(others)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
