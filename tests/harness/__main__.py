"""The harness as a command, for checks written in shell.

    python3 tests/harness serve --server EXE [--site DIR] [--launcher "CMD ARGS"]
                                [--console FILE] [--ready-file FILE] [-- COMMAND ARGS...]
        Starts EXE in a fresh network namespace and waits until it listens.
        EXE and the launcher default to PELLMOOR_EXECUTABLE and
        PELLMOOR_LAUNCHER, as in the C++ tests (another build's executable,
        and tests/harness/wine-launch.sh for the Windows build).
        With a COMMAND: runs it inside that namespace, with PELLMOOR_PID (the
        server's process id), PELLMOOR_NETNS_PID (the process that holds the
        namespace, which outlives the server: nsenter -t it -n, or move a
        link into it), PELLMOOR_FOLDER (its folder) and PELLMOOR_DATA (its
        `data` folder) set, then stops the server and exits with the
        command's status. Without one: prints those four as NAME=VALUE lines
        and serves until it is sent SIGTERM or SIGINT, holding the namespace
        also after the server ended (kill -9 $PELLMOOR_PID). With
        --ready-file, the same lines, quoted for the shell, also appear in
        FILE once the server listens, all at once: a shell check that
        started serve in the background waits for the file with serve_ready
        (tests/harness/lib.sh), which also sources it.
        Exits 77 (skipped) where it cannot make a namespace, 1 in CI.
    python3 tests/harness get [--host H] [--port P] [--source ADDR] [--tls CERT] PATH
    python3 tests/harness post [--host H] [--port P] [--source ADDR] [--tls CERT] NAME
        One request (GET PATH, or POST of name=NAME); the whole answer goes to
        standard output. Every wait is bounded; a failure exits with status 1.
    python3 tests/harness reset [--host H] [--port P] [--source ADDR] [--tls CERT]
        Sends part of a request, then resets the connection.
    python3 tests/harness expected banner|start-output
    python3 tests/harness expected greeting NAME | not-found PATH
        The exact bytes the server prints or sends, with no line end added.
"""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import time

if __package__ in (None, ""):
    # Run as "python3 tests/harness": make the folder importable as the package it is.
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "harness"  # noqa: A001

import harness  # noqa: E402


def serve(options):
    why = harness.why_not()
    if why:
        return harness.cannot_run(why)
    with harness.Server(options.server, options.site, shlex.split(options.launcher or ""),
                        options.console) as server:
        server.start()
        names = {"PELLMOOR_PID": str(server.pid), "PELLMOOR_NETNS_PID": str(server.namespace_pid),
                 "PELLMOOR_FOLDER": server.folder, "PELLMOOR_DATA": server.data_folder}
        command = options.command[1:] if options.command[:1] == ["--"] else options.command
        if command:
            return subprocess.run(server.enter(command), env=dict(os.environ, **names)).returncode
        for name, value in names.items():
            print("%s=%s" % (name, value), flush=True)
        if options.ready_file:
            write_ready_file(options.ready_file, names)
        stop = []
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, lambda *_: stop.append(True))
        # The namespace is held until we are asked to stop, also after the
        # server ended: a check that stops it (kill -9 $PELLMOOR_PID) finds
        # the network as a machine whose service stopped leaves it, and may
        # start the program in it again.
        said = False
        while not stop:
            if not said and not server.is_running():
                print("harness: the server ended; its namespace stays until SIGTERM", file=sys.stderr, flush=True)
                said = True
            time.sleep(0.5)
        return 0


def write_ready_file(path, names):
    """Written beside FILE and renamed, so that FILE appears whole or not at all."""
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as file:
        file.writelines("%s=%s\n" % (name, shlex.quote(value)) for name, value in names.items())
    os.replace(partial, path)


def one_request(options):
    reach = {"source": options.source, "tls_cert": options.tls}
    try:
        if options.what == "get":
            answer = harness.get(options.argument, options.host, options.port, **reach)
        elif options.what == "post":
            answer = harness.post(options.argument, options.host, options.port, **reach)
        else:
            harness.reset_midway(options.host, options.port, **reach)
            answer = b""
    except OSError as failure:
        sys.exit("harness: %s %s: %s" % (options.what, options.argument or "", failure))
    sys.stdout.buffer.write(answer)
    return 0


def expected(options):
    texts = {"banner": lambda _: harness.BANNER.encode(), "start-output": lambda _: harness.START_OUTPUT.encode(),
             "greeting": harness.greeting, "not-found": lambda path: harness.not_found(path).encode()}
    if options.text in ("greeting", "not-found") and options.argument is None:
        sys.exit("harness: expected %s needs an argument" % options.text)
    sys.stdout.buffer.write(texts[options.text](options.argument))
    return 0


def main():
    parser = argparse.ArgumentParser(prog="harness", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    commands = parser.add_subparsers(dest="what", required=True)
    serving = commands.add_parser("serve")
    chosen = {"server": os.environ.get("PELLMOOR_EXECUTABLE"), "launcher": os.environ.get("PELLMOOR_LAUNCHER")}
    serving.add_argument("--server", required=not chosen["server"], default=chosen["server"],
                         help="the pellmoor executable of any build (default: $PELLMOOR_EXECUTABLE)")
    serving.add_argument("--site", help="a folder copied into the server's `data`")
    serving.add_argument("--launcher", default=chosen["launcher"],
                         help="a command line put in front of the executable (default: $PELLMOOR_LAUNCHER)")
    serving.add_argument("--console", help="a file that gets a copy of the server's standard output")
    serving.add_argument("--ready-file", metavar="FILE",
                         help="without a command: write the PELLMOOR_ lines here once the server listens")
    serving.add_argument("command", nargs=argparse.REMAINDER)
    serving.set_defaults(run=serve)
    for what, argument in (("get", "path"), ("post", "name"), ("reset", None)):
        request = commands.add_parser(what)
        request.add_argument("--host", default="127.0.0.1")
        request.add_argument("--port", type=int, default=80)
        request.add_argument("--source", help="connect from this local address")
        request.add_argument("--tls", metavar="CERT", help="speak TLS, trusting only the certificate in CERT")
        if argument:
            request.add_argument("argument", metavar=argument.upper())
        else:
            request.set_defaults(argument=None)
        request.set_defaults(run=one_request)
    texts = commands.add_parser("expected")
    texts.add_argument("text", choices=["banner", "start-output", "greeting", "not-found"])
    texts.add_argument("argument", nargs="?")
    texts.set_defaults(run=expected)
    options = parser.parse_args()
    return options.run(options)


if __name__ == "__main__":
    sys.exit(main())
