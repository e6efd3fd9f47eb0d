#!/usr/bin/env python3
"""One request to a Pellmoor server; the answer's bytes go to standard output.

    client.py get HOST PATH     GET PATH
    client.py post HOST NAME    POST of the form field name=NAME

Answers carry no status line and no headers, and the server closes the
connection when the body is complete, so the answer is everything read until
the end of the stream. Every wait is bounded; a failure exits with status 1.
"""
import socket
import sys

TIMEOUT_SECONDS = 10


def request_bytes(method, argument):
    if method == "get":
        return f"GET {argument} HTTP/1.1\r\nHost: pellmoor\r\n\r\n".encode()
    body = f"name={argument}".encode()
    return b"POST / HTTP/1.1\r\nHost: pellmoor\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def exchange(host, request):
    with socket.create_connection((host, 80), timeout=TIMEOUT_SECONDS) as connection:
        connection.sendall(request)
        received = bytearray()
        while chunk := connection.recv(65536):
            received += chunk
        return bytes(received)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("get", "post"):
        sys.exit(__doc__)
    method, host, argument = sys.argv[1:]
    try:
        answer = exchange(host, request_bytes(method, argument))
    except OSError as failure:
        sys.exit(f"client: {method} {argument} from {host}: {failure}")
    sys.stdout.buffer.write(answer)


if __name__ == "__main__":
    main()
