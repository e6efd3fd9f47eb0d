"""One request to the real server on a connection of its own, and the whole
answer. The answer carries no status line and no length: it is every byte
read until the server closes the connection."""

import socket
import ssl
import struct
import time

# As long as the C++ tests' TestClient::ServerWaitMs, and for the same reason:
# a hang guard, never a measure of speed. With a listen backlog of 5, a client
# in a burst whose handshake the kernel dropped is tried again after 1, 2, 4,
# 8, 16 and 32 s before the server takes it, and a loaded machine adds to that.
SERVER_WAIT_SECONDS = 120


class ExchangeError(OSError):
    """The connect failed, the server reset the connection, or it was not
    through within the time allowed; what came so far is in `received`."""

    def __init__(self, message, received=b""):
        super().__init__(message)
        self.received = received


def get_request(path):
    return b"GET %s HTTP/1.1\r\nHost: pellmoor\r\n\r\n" % path.encode("latin-1")


def post_request(name):
    body = b"name=" + name.encode("latin-1")
    return b"POST / HTTP/1.1\r\nHost: pellmoor\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def connect(host="127.0.0.1", port=80, timeout=SERVER_WAIT_SECONDS, source=None, tls_cert=None):
    """A connection to the server, or to a balancer in front of it: from the
    local address `source` when given (a loopback one such as 127.0.0.2), and
    speaking TLS when `tls_cert` names the one certificate to trust. Raises
    ExchangeError when it cannot be made within `timeout` seconds."""
    try:
        connection = socket.create_connection((host, port), timeout=timeout,
                                              source_address=(source, 0) if source else None)
        if tls_cert:
            context = ssl.create_default_context(cafile=tls_cert)
            context.check_hostname = False  # a test's certificate names no host; the chain is still checked
            connection = context.wrap_socket(connection)
        return connection
    except OSError as failure:
        raise ExchangeError("connect to %s:%d: %s" % (host, port, failure)) from failure


def exchange(request, host="127.0.0.1", port=80, timeout=SERVER_WAIT_SECONDS, source=None, tls_cert=None):
    """Connects, sends the request, and returns every byte until the server
    closes. The connect, the first byte and the whole answer each wait at
    most `timeout` seconds. Raises ExchangeError."""
    connection = connect(host, port, timeout, source, tls_cert)
    received = bytearray()
    with connection:
        deadline = time.monotonic() + timeout
        try:
            connection.sendall(request)
            while True:
                connection.settimeout(max(deadline - time.monotonic(), 0.001))
                chunk = connection.recv(65536)
                if not chunk:
                    return bytes(received)
                received += chunk
        except OSError as failure:
            raise ExchangeError("%s:%d after %d bytes: %s" % (host, port, len(received), failure),
                                bytes(received)) from failure


def get(path, host="127.0.0.1", port=80, **options):
    return exchange(get_request(path), host, port, **options)


def post(name, host="127.0.0.1", port=80, **options):
    return exchange(post_request(name), host, port, **options)


def reset_midway(host="127.0.0.1", port=80, partial=b"GET / HTTP/1.1\r\n", **options):
    """Sends part of a request, then ends the connection with a reset instead
    of an orderly close, as a client that gives up does."""
    with connect(host, port, **options) as connection:
        connection.sendall(partial)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
