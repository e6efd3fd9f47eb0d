#!/usr/bin/env python3
"""What only the balancer's limits need, on the shared harness's connections
(tests/harness: one request, its whole answer, every wait bounded).

    flood.py [OPTIONS] flood COUNT  COUNT GETs of /, 40 at a time, each on a
                                    connection of its own; prints "answered A shed S"
    flood.py [OPTIONS] crowd COUNT  holds COUNT connections open without a request,
                                    then GETs / on one more; its answer goes to
                                    standard output

    --host H        the balancer's address (127.0.0.1 unless named)
    --port N        the port (80 unless named)
    --source ADDR   connect from this local address (a loopback one such as 127.0.0.2)
    --tls CERT      speak TLS, trusting only the certificate in file CERT

A connection that a balancer refuses ends with no byte, or with a reset:
"shed". Any other failure exits with status 1.
"""
import argparse
import concurrent.futures
import contextlib
import os
import ssl
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import harness  # noqa: E402

FLOOD_CLIENTS = 40


# Returns the answer, or b"" when the balancer refused the connection along
# the way; a wait that runs out is a failure, not a refusal.
def answer_or_shed(reach):
    try:
        return harness.get("/", **reach)
    except harness.ExchangeError as failure:
        if isinstance(failure.__cause__, (ConnectionError, ssl.SSLError)):
            return b""
        raise


# FLOOD_CLIENTS at once, so that the flood outruns a per-address rate limit
# even where each answer is slow to come; a shed connection ends at once.
def flood(reach, count):
    with concurrent.futures.ThreadPoolExecutor(FLOOD_CLIENTS) as pool:
        answered = sum(1 for answer in pool.map(lambda _: answer_or_shed(reach), range(count)) if answer)
    print(f"answered {answered} shed {count - answered}")


def crowd(reach, count):
    with contextlib.ExitStack() as held:
        for _ in range(count):
            held.enter_context(harness.connect(**reach))
        sys.stdout.buffer.write(answer_or_shed(reach))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--source")
    parser.add_argument("--tls", metavar="CERT")
    parser.add_argument("what", choices=("flood", "crowd"))
    parser.add_argument("count", type=int)
    options = parser.parse_args()
    reach = {"host": options.host, "port": options.port, "source": options.source, "tls_cert": options.tls}
    try:
        (flood if options.what == "flood" else crowd)(reach, options.count)
    except OSError as failure:
        sys.exit(f"flood.py: {options.what} {options.count} to {options.host}: {failure}")


if __name__ == "__main__":
    main()
