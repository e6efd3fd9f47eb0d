#!/usr/bin/env python3
"""How fast pellmoor.exe reads a request under Wine, beside the least a
Windows program can do to read it one byte per receive call.

    PYTHONPATH=tests bench/wine-read.py [--smoke] [--runs N] [--big-runs N] [--before OLD.exe]

Three requests: a GET whose head holds one 20 KB header line, and POSTs with
that head and a form body of 32 KiB (which fits in Pellmoor's 60 s request
deadline at Wine's cost per receive) and of 1 MiB (which does not: Pellmoor
cuts it off; the floor reads it whole in minutes). --smoke: a 2 KB head and
a 16 KiB body, to prove the tooling in about a minute. Each is read by
pellmoor.exe (the windows preset's) and by bench/winsock_floor.exe (one
blocking one-byte recv per byte, nothing else) twice: alone, and "polled",
beside a thread that polls its listening socket as Pellmoor's main loop
must. In turn: N runs of the small ones (3; smoke 1), --big-runs of the
1 MiB one (1). All run under the one Wine launcher
(tests/harness/wine-launch.sh), in one fresh network namespace per run,
which the harness makes for the server: Pellmoor on port 80, the floors
on ports 8080 and 8081 once Pellmoor has ended. A client in that namespace
times one whole read: from the first byte sent to the end of the answer,
which each sends only once it has read everything. --before also times an older
pellmoor.exe on the small requests.

Prints a markdown table of medians (lowest–highest), the cost per byte and
the ratios Pellmoor/floor as they came out run by run; exits 1 when a floor
did not read a request whole, or Pellmoor one of the small ones. Needs root
(namespaces, mounts) and the windows preset's build.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

bench = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(bench)
# Set before our own modules beside this script are imported, so that they
# leave no cache in bench/.
sys.dont_write_bytecode = True

import tables  # noqa: E402 (after the flag above)
import wine_programs  # noqa: E402 (after the flag above)

# A read that does not come back within this long counts as failed.
READ_LIMIT_SECONDS = 900
# The floor alone, and the floor beside a thread that polls its listening
# socket as Pellmoor's main loop does (see winsock_floor.cpp).
FLOORS = [("floor", 8080, []), ("polled", 8081, ["--poll-listener"])]


def request(head_bytes, body_bytes):
    """The request's bytes: one header line padding the head to about
    head_bytes, and a form body of body_bytes (a POST) or none (a GET)."""
    method = b"POST" if body_bytes else b"GET"
    head = b"%s / HTTP/1.1\r\nHost: pellmoor\r\n" % method
    if body_bytes:
        head += b"Content-Length: %d\r\n" % body_bytes
    pad = max(head_bytes - len(head) - len(b"X-Pad: \r\n\r\n"), 0)
    head += b"X-Pad: " + b"p" * pad + b"\r\n\r\n"
    body = b""
    if body_bytes:
        field = b"name=" + b"b" * 1018 + b"&"  # 1 KiB fields
        body = (field * (body_bytes // len(field) + 1))[:body_bytes]
    return head + body


def client(port, path):
    """Inside the namespace: connects (waiting for the program to listen),
    sends the request, reads the answer to its end; prints the seconds from
    the first byte sent to the end, and the answer's length."""
    with open(path, "rb") as file:
        data = file.read()
    give_up = time.monotonic() + 120
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            if time.monotonic() > give_up:
                raise
            time.sleep(0.1)
    connection.settimeout(READ_LIMIT_SECONDS)
    start = time.monotonic()
    answer = b""
    try:
        connection.sendall(data)
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
    except OSError:
        # The program gave up on the request (a deadline) and reset the connection.
        answer = b""
    print("%.6f %d" % (time.monotonic() - start, len(answer)))


def timed(server, port, path):
    """(seconds, answer length) of one read by the program on port."""
    out = subprocess.run(server.enter([sys.executable, os.path.abspath(__file__), "--client", str(port), path]),
                         capture_output=True, text=True, timeout=READ_LIMIT_SECONDS + 180, check=True).stdout
    seconds, length = out.split()
    return float(seconds), int(length)


def run_once(harness, exe, floor, path, size):
    """One fresh namespace: exe's read, then each floor's beside it (no
    floor: exe alone). Each as (seconds, whether the answer came)."""
    launcher = wine_programs.LAUNCHER
    figures = {}
    with harness.Server(exe, os.path.join(root, "default-site"), launcher) as server:
        server.start()
        seconds, length = timed(server, 80, path)
        figures["server"] = (seconds, length > 0)
        if floor:
            # Pellmoor ends first: idle, its main loop would still keep a
            # core and its wineserver busy while the floors read.
            harness.end_process(server.process, group=True)
            # A port each: the floor that went first leaves its port in TIME_WAIT.
            for name, port, extra in FLOORS:
                helper = server.start_helper(launcher + [floor, str(port), str(size)] + extra,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                seconds, length = timed(server, port, path)
                helper.wait(timeout=60)
                figures[name] = (seconds, length > 0 and helper.returncode == 0)
    return figures


def spread(reads):
    """Median (lowest–highest) seconds of whole reads; of the others, when
    the answer did not come (Pellmoor's request deadline), as "cut off"."""
    text = tables.spread([seconds for seconds, _ in reads])
    return text if all(whole for _, whole in reads) else "cut off at " + text


def per_byte(reads, size):
    if not reads or not all(whole for _, whole in reads):
        return "—"
    return "%.0f" % (statistics.median(seconds for seconds, _ in reads) / size * 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--runs", type=int, help="runs of each small request (3; smoke 1)")
    parser.add_argument("--big-runs", type=int, default=1, help="runs of the 1 MiB body (1: about 10 minutes)")
    parser.add_argument("--before", help="an older pellmoor.exe, timed on the small requests too")
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.client:
        client(int(options.client[0]), options.client[1])
        return 0

    import harness

    programs = wine_programs.ready(harness, "wine-read", "winsock_floor.exe")
    if programs is None:
        return 2
    exe, floor = programs

    runs = options.runs or (1 if options.smoke else 3)
    if options.smoke:
        rows = [("2 KB head, GET", request(2_000, 0), runs),
                ("2 KB head, 16 KiB POST body", request(2_000, 16 * 1024), runs)]
    else:
        # The middle row fits in Pellmoor's 60 s request deadline under Wine;
        # the last does not, at Wine's cost per receive.
        rows = [("20 KB head, GET", request(20_000, 0), runs),
                ("20 KB head, 32 KiB POST body", request(20_000, 32 * 1024), runs),
                ("20 KB head, 1 MiB POST body", request(20_000, 1024 * 1024), options.big_runs)]
    table = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="pellmoor-wine-read.") as work:
        os.chmod(work, 0o755)
        path = os.path.join(work, "request.bin")
        for name, data, row_runs in rows:
            with open(path, "wb") as file:
                file.write(data)
            reads = {"pellmoor": [], "floor": [], "polled": [], "before": []}
            small = row_runs == runs
            for run in range(row_runs):
                print("wine-read: %s, run %d of %d" % (name, run + 1, row_runs), file=sys.stderr, flush=True)
                figures = run_once(harness, exe, floor, path, len(data))
                reads["pellmoor"].append(figures["server"])
                reads["floor"].append(figures["floor"])
                reads["polled"].append(figures["polled"])
                if options.before and small:
                    before = run_once(harness, options.before, None, path, len(data))
                    reads["before"].append(before["server"])
            table.append((name, len(data), reads))
            # The floors must read everything; Pellmoor the requests that fit its deadline.
            failed = failed or not all(whole for _, whole in reads["floor"] + reads["polled"])
            failed = failed or (small and not all(whole for _, whole in reads["pellmoor"]))

    def ratios(reads, floor):
        values = [p / f for (p, p_whole), (f, f_whole) in zip(reads["pellmoor"], reads[floor]) if p_whole and f_whole]
        return "%.2f–%.2f" % (min(values), max(values)) if values else "—"

    before = " before s | before µs/byte |" if options.before else ""
    print("| read under Wine (median (lowest–highest) of the runs) | runs | bytes | Pellmoor s | floor s | "
          "polled floor s | Pellmoor µs/byte | floor µs/byte | polled floor µs/byte | Pellmoor/floor | "
          "Pellmoor/polled floor |" + before)
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if options.before else ""))
    for name, size, reads in table:
        cells = [name, str(len(reads["floor"])), str(size), spread(reads["pellmoor"]), spread(reads["floor"]),
                 spread(reads["polled"]), per_byte(reads["pellmoor"], size), per_byte(reads["floor"], size),
                 per_byte(reads["polled"], size), ratios(reads, "floor"), ratios(reads, "polled")]
        if options.before:
            cells += [spread(reads["before"]), per_byte(reads["before"], size)]
        print("| " + " | ".join(cells) + " |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
