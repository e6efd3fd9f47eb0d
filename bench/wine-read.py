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
blocking one-byte recv per byte, nothing else), alternately: N runs of the
small ones (3; smoke 1), --big-runs of the 1 MiB one (1). Both run under the
one Wine launcher (tests/harness/wine-launch.sh), in one fresh network
namespace per run, which the harness makes for the server: Pellmoor on port
80, the floor beside it on port 8080. A client in that namespace times one
whole read: from the first byte sent to the end of the answer, which both
send only once they have read everything. --before also times an older
pellmoor.exe on the small requests.

Prints a markdown table of medians (lowest–highest), the cost per byte and
the ratio Pellmoor/floor as it came out run by run; exits 1 when the floor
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
sys.dont_write_bytecode = True

# A read that does not come back within this long counts as failed.
READ_LIMIT_SECONDS = 900
FLOOR_PORT = 8080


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
    """One fresh namespace: exe's read, then the floor's beside it (no floor:
    exe alone). Each as (seconds, whether the answer came)."""
    launcher = [os.path.join(root, "tests/harness/wine-launch.sh")]
    figures = {}
    with harness.Server(exe, os.path.join(root, "default-site"), launcher) as server:
        server.start()
        seconds, length = timed(server, 80, path)
        figures["server"] = (seconds, length > 0)
        if floor:
            helper = server.start_helper(launcher + [floor, str(FLOOR_PORT), str(size)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds, length = timed(server, FLOOR_PORT, path)
            helper.wait(timeout=60)
            figures["floor"] = (seconds, length > 0 and helper.returncode == 0)
    return figures


def spread(reads):
    """Median (lowest–highest) seconds of whole reads; of the others, when
    the answer did not come (Pellmoor's request deadline), as "cut off"."""
    if not reads:
        return "—"
    values = [seconds for seconds, _ in reads]
    text = "%.3g (%.3g–%.3g)" % (statistics.median(values), min(values), max(values))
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

    exe = os.path.join(root, "build/windows/pellmoor.exe")
    floor = os.path.join(root, "build/windows/bench/winsock_floor.exe")
    for needed in (exe, floor):
        if not os.path.isfile(needed):
            print("wine-read: no %s (cmake --preset windows && cmake --build --preset windows)" % needed,
                  file=sys.stderr)
            return 2
    why = harness.why_not()
    if why:
        print("wine-read: cannot run: " + why, file=sys.stderr)
        return 2
    subprocess.run([os.path.join(root, "tests/harness/wine-launch.sh"), "--prepare"], check=True)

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
            reads = {"pellmoor": [], "floor": [], "before": []}
            small = row_runs == runs
            for run in range(row_runs):
                print("wine-read: %s, run %d of %d" % (name, run + 1, row_runs), file=sys.stderr, flush=True)
                figures = run_once(harness, exe, floor, path, len(data))
                reads["pellmoor"].append(figures["server"])
                reads["floor"].append(figures["floor"])
                if options.before and small:
                    reads["before"].append(run_once(harness, options.before, None, path, len(data))["server"])
            table.append((name, len(data), reads))
            # The floor must read everything; Pellmoor the requests that fit its deadline.
            failed = failed or not all(whole for _, whole in reads["floor"])
            failed = failed or (small and not all(whole for _, whole in reads["pellmoor"]))

    before = " before s | before µs/byte |" if options.before else ""
    print("| read under Wine (median (lowest–highest) of the runs) | runs | bytes | Pellmoor s | floor s | "
          "Pellmoor µs/byte | floor µs/byte | Pellmoor/floor |" + before)
    print("|---|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if options.before else ""))
    for name, size, reads in table:
        cells = [name, str(len(reads["floor"])), str(size), spread(reads["pellmoor"]), spread(reads["floor"]),
                 per_byte(reads["pellmoor"], size), per_byte(reads["floor"], size)]
        ratios = [p / f for (p, p_whole), (f, f_whole) in zip(reads["pellmoor"], reads["floor"]) if p_whole and f_whole]
        cells.append("%.2f–%.2f" % (min(ratios), max(ratios)) if ratios else "—")
        if options.before:
            cells += [spread(reads["before"]), per_byte(reads["before"], size)]
        print("| " + " | ".join(cells) + " |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
