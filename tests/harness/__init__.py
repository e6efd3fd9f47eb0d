"""The one harness for every check outside GoogleTest: the real server in a
network namespace of its own (server), one request and its whole answer
(client), the texts the server prints and sends (expected), and ending what
a check started (processes). Python checks import it; shell checks run it as
a command (see __main__.py):

    python3 tests/harness serve --server build/release/pellmoor --site default-site -- CHECK...
"""

import os

from .client import (SERVER_WAIT_SECONDS, ExchangeError, connect, exchange, get, get_request, post,
                     post_request, reset_midway)
from .expected import (BANNER, GREETING_TITLE, LISTENING, NOT_FOUND_START, START_OUTPUT, greeting, greeting_heading,
                       not_found)
from .processes import end_process, exited, wait_for_exit
from .server import Server, ServerError, why_not

# What ctest takes for "skipped" (SKIP_RETURN_CODE).
SKIPPED = 77


def in_ci():
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def cannot_run(why):
    """The exit status of a check that cannot run here: skipped, said so, or
    failed in CI, where a missing part is a fault."""
    if in_ci():
        print("FAIL cannot run in CI: " + why, flush=True)
        return 1
    print("skipped: " + why, flush=True)
    return SKIPPED


__all__ = ["BANNER", "GREETING_TITLE", "LISTENING", "NOT_FOUND_START", "SERVER_WAIT_SECONDS", "SKIPPED", "START_OUTPUT",
           "ExchangeError", "Server", "ServerError", "cannot_run", "connect", "end_process", "exchange", "exited", "get",
           "get_request", "greeting", "greeting_heading", "in_ci", "not_found", "post", "post_request", "reset_midway",
           "wait_for_exit", "why_not"]
