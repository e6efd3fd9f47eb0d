#!/usr/bin/env python3
"""What only the balancer's limits need, on the shared harness's connections
(tests/harness: one request, its whole answer, every wait bounded).

    flood.py [OPTIONS] flood COUNT  COUNT GETs of /, 40 at a time, each on a
                                    connection of its own; prints
                                    "answered A refused R first-refused-after S":
                                    S is how many seconds after the flood's
                                    first connect its first refused one began
    flood.py [OPTIONS] crowd COUNT  holds COUNT connections open without a request,
                                    then GETs / on one more; prints "answered"
                                    or "refused"

    --expect FILE   the bytes a GET of / must get (the default site's index.html
                    unless named)
    --host H        the balancer's address (127.0.0.1 unless named)
    --port N        the port (80 unless named)
    --source ADDR   connect from this local address (a loopback one such as 127.0.0.2)
    --tls CERT      speak TLS, trusting only the certificate in file CERT

A connection the balancer refuses is reset (during the connect or after it)
or refused outright: "refused". An answer is "answered" only when it is the
expected bytes. Anything else (an empty or different answer, a wait that
runs out, a failed handshake) is a fault of the balancer or an instance, not
a refusal: the command says what happened and exits with status 1.
"""
import argparse
import concurrent.futures
import contextlib
import os
import sys
import time

import harness

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FLOOD_CLIENTS = 40


class Unexpected(Exception):
    """A connection that was neither answered as expected nor refused."""


def refused(failure):
    # ConnectionResetError, ConnectionRefusedError, BrokenPipeError: the peer
    # said no. A handshake cut short or a time-out is something else.
    return isinstance(failure, ConnectionError) or isinstance(failure.__cause__, ConnectionError)


# Returns "answered" or "refused"; raises Unexpected for anything else.
def outcome(reach, expected):
    try:
        answer = harness.get("/", **reach)
    except harness.ExchangeError as failure:
        if refused(failure):
            return "refused"
        raise Unexpected(str(failure)) from failure
    if answer != expected:
        raise Unexpected(f"an answer of {len(answer)} bytes, not the expected {len(expected)}")
    return "answered"


# FLOOD_CLIENTS at once, so that the flood outruns a per-address rate limit
# even where each answer is slow to come; a refused connection ends at once.
def flood(reach, expected, count):
    began = time.monotonic()

    def one(_):
        started = time.monotonic() - began
        return started, outcome(reach, expected)

    with concurrent.futures.ThreadPoolExecutor(FLOOD_CLIENTS) as pool:
        results = list(pool.map(one, range(count)))
    answered = sum(1 for _, what in results if what == "answered")
    first_refused = min((started for started, what in results if what == "refused"), default=float("nan"))
    print(f"answered {answered} refused {count - answered} first-refused-after {first_refused:.1f}")


def crowd(reach, expected, count):
    with contextlib.ExitStack() as held:
        for number in range(count):
            try:
                held.enter_context(harness.connect(**reach))
            except harness.ExchangeError as failure:
                raise Unexpected(f"held connection {number + 1} of {count}: {failure}") from failure
        print(outcome(reach, expected))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--expect", default=os.path.join(SOURCE_DIR, "default-site", "index.html"))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--source")
    parser.add_argument("--tls", metavar="CERT")
    parser.add_argument("what", choices=("flood", "crowd"))
    parser.add_argument("count", type=int)
    options = parser.parse_args()
    with open(options.expect, "rb") as stream:
        expected = stream.read()
    reach = {"host": options.host, "port": options.port, "source": options.source, "tls_cert": options.tls}
    try:
        (flood if options.what == "flood" else crowd)(reach, expected, options.count)
    except (Unexpected, OSError) as failure:
        sys.exit(f"flood.py: {options.what} {options.count} to {options.host}:{options.port}: "
                 f"neither answered nor refused: {failure}")


if __name__ == "__main__":
    main()
