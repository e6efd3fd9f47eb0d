"""The real server, from any build, in a folder and a network namespace of its own."""

import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

from .client import SERVER_WAIT_SECONDS
from .expected import LISTENING
from .processes import end_process

# ip and nsenter live in the system folders, which a user's PATH may lack.
SYSTEM_PATH = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"


def why_not():
    """Why the real server cannot be started here: an empty string when it can."""
    if os.geteuid() != 0:
        return "needs root for a network namespace of its own"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool, path=SYSTEM_PATH) is None:
            return tool + " is missing"
    return ""


class ServerError(RuntimeError):
    pass


class Server:
    """The executable, copied into a fresh folder beside a `data` folder that
    holds the site (empty without one), and started from "/" in a fresh
    network namespace with only `lo` up, so that it gets port 80 without
    touching the machine's. Every start makes a new namespace: the listening
    socket sets no address reuse, so a second start in one namespace could
    not bind port 80 for about a minute after serving clients.

    launcher is a command line put in front of the executable (taskset, or an
    emulator for another platform's build); it is handed the executable's path
    as its last argument. A process of its own holds the namespace, so the
    namespace outlives the server until stop(). Other programs join it through
    enter() and start_helper(). Use it in a `with` block: leaving ends every process
    started here, by its id, and removes the folder."""

    def __init__(self, executable, site=None, launcher=(), console_path=None):
        self.folder = tempfile.mkdtemp(prefix="pellmoor-harness-")
        self.data_folder = os.path.join(self.folder, "data")
        if site:
            shutil.copytree(site, self.data_folder)
        else:
            os.mkdir(self.data_folder)
        # A copy, not a link: the server finds "data" next to the file it was started from.
        self.executable = shutil.copy(executable, os.path.join(self.folder, os.path.basename(executable)))
        self.launcher = list(launcher)
        self.console_path = console_path
        self.process = None
        self.holder = None
        self.helpers = []
        self._console = b""
        self._errors = b""
        self._changed = threading.Condition()
        self._readers = []

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def pid(self):
        """The server's process id."""
        return self.process.pid

    @property
    def namespace_pid(self):
        """The id of the process that holds the server's network namespace."""
        return self.holder.pid

    def write_data_file(self, relative, data):
        path = os.path.join(self.data_folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def start(self, timeout=SERVER_WAIT_SECONDS):
        """Raises ServerError when the namespace cannot be made or the server
        does not report listening in time."""
        self._hold_namespace(timeout)
        # nsenter without --fork execs in place, and so does a launcher that
        # execs, so the process we hold is the server itself; the Wine
        # launcher holds instead a process whose end ends the program and
        # Wine's own processes with it. A process group of its own, so that
        # stop() ends a launcher's children too; but the caller's session, so
        # that the scheduler treats the server and the clients beside it as
        # one group, which the benchmark's figures rely on (a session of its
        # own would be a scheduling group of its own).
        self.process = subprocess.Popen(
            self.enter(self.launcher + [self.executable]),
            cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PATH=SYSTEM_PATH), process_group=0)
        console = open(self.console_path, "ab") if self.console_path else None
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stdout, "_console", console),
                                          daemon=True),
                         threading.Thread(target=self._collect, args=(self.process.stderr, "_errors", None),
                                          daemon=True)]
        for reader in self._readers:
            reader.start()
        if not self.wait_for_console(LISTENING, timeout):
            raise ServerError("the server did not report listening within %d s; console: %r; errors: %r"
                              % (timeout, self.console_text(), self.error_text()))

    def _hold_namespace(self, timeout):
        """A process of its own holds the fresh namespace, so that it outlives
        the server: a check can stop the server and find the network as a
        machine whose service stopped leaves it (connections refused, links
        up), and links can be moved into it before or after the start."""
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo up && exec sleep infinity"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=dict(os.environ, PATH=SYSTEM_PATH),
            start_new_session=True)
        ready, _, _ = select.select([self.holder.stdout], [], [], timeout)
        if not ready or self.holder.stdout.readline() != b"up\n":
            raise ServerError("no network namespace with lo up within %d s" % timeout)

    def _collect(self, stream, field, copy):
        while True:
            chunk = stream.read1(4096)
            if copy:
                copy.write(chunk)
                copy.flush()
            with self._changed:
                if not chunk:
                    if copy:
                        copy.close()
                    self._changed.notify_all()
                    return
                setattr(self, field, getattr(self, field) + chunk)
                self._changed.notify_all()

    def console_text(self):
        with self._changed:
            return self._console.decode("utf-8", "replace")

    def error_text(self):
        with self._changed:
            return self._errors.decode("utf-8", "replace")

    def wait_for_console(self, text, timeout=SERVER_WAIT_SECONDS):
        """False when the text has not appeared on standard output within the time-out."""
        wanted = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        with self._changed:
            while wanted not in self._console:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return wanted in self._console
                self._changed.wait(min(left, 0.5))
            return True

    def is_running(self):
        return self.process is not None and self.process.poll() is None

    def enter(self, argv):
        """The command line that runs argv inside the server's namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"] + list(argv)

    def start_helper(self, argv, **options):
        """Starts a helper (a proxy, a browser) in the namespace, in a process
        group of its own so that stop() ends it together with any children."""
        helper = subprocess.Popen(self.enter(argv), start_new_session=True, **options)
        self.helpers.append(helper)
        return helper

    def stop(self):
        """Never fails; a second call does nothing."""
        for helper in self.helpers:
            end_process(helper, group=True)
        self.helpers = []
        if self.process:
            # The whole group, so that a launcher's own children go too.
            end_process(self.process, group=True)
        for reader in self._readers:
            reader.join(timeout=10)
        if self.process and not any(reader.is_alive() for reader in self._readers):
            self.process.stdout.close()
            self.process.stderr.close()
        self._readers = []
        if self.holder:
            end_process(self.holder, group=True)
            self.holder.stdout.close()
            self.holder = None
