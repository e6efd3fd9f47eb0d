#!/usr/bin/env python3
"""Requests to a Pellmoor server, or to a balancer in front of it.

    client.py [OPTIONS] get HOST PATH     GET PATH; the answer's bytes go to standard output
    client.py [OPTIONS] post HOST NAME    POST of the form field name=NAME; the same
    client.py [OPTIONS] flood HOST COUNT  COUNT GETs of /, 40 at a time, each on a
                                          connection of its own; prints "answered A shed S"
    client.py [OPTIONS] crowd HOST COUNT  holds COUNT connections open without a request,
                                          then GETs / on one more; its answer goes to
                                          standard output

    --port N        the port (80 unless named)
    --source ADDR   connect from this local address (a loopback one such as 127.0.0.2)
    --tls CERT      speak TLS, trusting only the certificate in file CERT

Answers carry no status line and no headers, and the server closes the
connection when the body is complete, so the answer is everything read until
the end of the stream. A connection that a balancer refuses ends with no byte,
or with a reset: "shed". Every wait is bounded; a failure exits with status 1.
"""
import argparse
import concurrent.futures
import contextlib
import socket
import ssl
import sys

TIMEOUT_SECONDS = 10
FLOOD_CLIENTS = 40


def request_bytes(method, argument):
    if method == "get":
        return f"GET {argument} HTTP/1.1\r\nHost: pellmoor\r\n\r\n".encode()
    body = f"name={argument}".encode()
    return b"POST / HTTP/1.1\r\nHost: pellmoor\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def connect(options):
    source = (options.source, 0) if options.source else None
    connection = socket.create_connection((options.host, options.port), timeout=TIMEOUT_SECONDS,
                                          source_address=source)
    if not options.tls:
        return connection
    context = ssl.create_default_context(cafile=options.tls)
    context.check_hostname = False  # the test's certificate names no host; the chain is still checked
    return context.wrap_socket(connection)


def exchange(options, request):
    with contextlib.closing(connect(options)) as connection:
        connection.sendall(request)
        received = bytearray()
        while chunk := connection.recv(65536):
            received += chunk
        return bytes(received)


# Returns the answer, or b"" when the connection was refused along the way.
def answer_or_shed(options, request):
    try:
        return exchange(options, request)
    except (ConnectionError, ssl.SSLError):
        return b""


# FLOOD_CLIENTS at once, so that the flood outruns a per-address rate limit
# even where each answer is slow to come; a shed connection ends at once.
def flood(options):
    count = int(options.argument)
    with concurrent.futures.ThreadPoolExecutor(FLOOD_CLIENTS) as pool:
        answers = pool.map(lambda _: answer_or_shed(options, request_bytes("get", "/")), range(count))
        answered = sum(1 for answer in answers if answer)
    print(f"answered {answered} shed {count - answered}")


def crowd(options):
    with contextlib.ExitStack() as held:
        for _ in range(int(options.argument)):
            held.enter_context(contextlib.closing(connect(options)))
        sys.stdout.buffer.write(answer_or_shed(options, request_bytes("get", "/")))


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--source")
    parser.add_argument("--tls", metavar="CERT")
    parser.add_argument("method", choices=("get", "post", "flood", "crowd"))
    parser.add_argument("host")
    parser.add_argument("argument")
    options = parser.parse_args()
    try:
        if options.method == "flood":
            flood(options)
        elif options.method == "crowd":
            crowd(options)
        else:
            sys.stdout.buffer.write(exchange(options, request_bytes(options.method, options.argument)))
    except OSError as failure:
        sys.exit(f"client: {options.method} {options.argument} from {options.host}: {failure}")


if __name__ == "__main__":
    main()
