"""Pellmoor in a folder and a network namespace of its own, for the client checks."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

LISTENING = "Socket.Listen() OK!\r\n"


class TServer:
    """The real executable, copied into a fresh folder beside a `data` folder
    that holds the given site, and started from "/" in a fresh network
    namespace with only `lo` up, so that it gets port 80 without touching the
    machine's. Every start makes a new namespace: the listening socket sets no
    address reuse, so a second start in one namespace could not bind port 80
    for about a minute after serving clients. Other programs join the
    namespace through Enter. Use it in a `with` block: leaving ends every
    process started here, by its id, and removes the folder."""

    def __init__(self, executable, site):
        self.Root = tempfile.mkdtemp(prefix="pellmoor-clients-")
        self.DataFolder = os.path.join(self.Root, "data")
        shutil.copytree(site, self.DataFolder)
        # A copy, not a link: the server finds "data" next to the file it was started from.
        self.Executable = shutil.copy(executable, os.path.join(self.Root, "pellmoor"))
        self.Process = None
        self.Helpers = []
        self.Console = b""
        self.Changed = threading.Condition()
        self.Reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.Stop()
        shutil.rmtree(self.Root, ignore_errors=True)

    def WriteDataFile(self, relative, data):
        path = os.path.join(self.DataFolder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
        return path

    # Raises RuntimeError when the server does not report listening in time.
    def Start(self, timeout=30):
        # unshare without --fork execs in place, so the process we hold is the
        # server itself once the shell has brought lo up.
        self.Process = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0"', self.Executable],
            cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.Reader = threading.Thread(target=self.CollectConsole, daemon=True)
        self.Reader.start()
        if not self.WaitForConsole(LISTENING, timeout):
            raise RuntimeError("the server did not report listening within %d s; console: %r"
                               % (timeout, self.ConsoleText()))

    def CollectConsole(self):
        while True:
            chunk = self.Process.stdout.read1(4096)
            with self.Changed:
                if not chunk:
                    self.Changed.notify_all()
                    return
                self.Console += chunk
                self.Changed.notify_all()

    def ConsoleText(self):
        with self.Changed:
            return self.Console.decode("utf-8", "replace")

    # Returns False when the text has not appeared within the time-out.
    def WaitForConsole(self, text, timeout):
        deadline = time.monotonic() + timeout
        with self.Changed:
            while text.encode() not in self.Console:
                left = deadline - time.monotonic()
                if left <= 0 or self.Process.poll() is not None:
                    return text.encode() in self.Console
                self.Changed.wait(min(left, 0.5))
            return True

    # The command line that runs argv inside the server's namespace.
    def Enter(self, argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.Process.pid, "--"] + list(argv)

    # Starts a helper (a proxy, a browser) in the namespace, in a process group
    # of its own so that Stop can end it together with any children it forks.
    def StartHelper(self, argv, **options):
        helper = subprocess.Popen(self.Enter(argv), start_new_session=True, **options)
        self.Helpers.append(helper)
        return helper

    # Never fails; a second call does nothing.
    def Stop(self):
        for helper in self.Helpers:
            EndProcess(helper, group=True)
        self.Helpers = []
        if self.Process:
            EndProcess(self.Process)
        if self.Reader:
            self.Reader.join(timeout=10)
            if not self.Reader.is_alive():
                self.Process.stdout.close()
            self.Reader = None


# True once the process has ended, without reaping it: an unreaped process
# keeps its id, and so the id of the group it leads, from being handed out
# again, which is what makes ending that group by its id safe.
def Exited(process):
    if process.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


# Returns False when the process has not ended within the time-out; leaves it unreaped.
def WaitForExit(process, timeout):
    deadline = time.monotonic() + timeout
    while not Exited(process):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


# Ends a process we started by its id; with group=True it leads a process group
# of its own (start_new_session) and the whole group ends, so that children it
# forked (a browser's renderers) go too. The leader is reaped last, so its id
# stays ours until then. Never fails; a second call does nothing.
def EndProcess(process, group=False, grace=5):
    if process.returncode is not None:
        return

    def Signal(number):
        try:
            if group:
                os.killpg(process.pid, number)
            elif not Exited(process):
                process.send_signal(number)
        except ProcessLookupError:
            pass

    Signal(signal.SIGTERM)
    WaitForExit(process, grace)
    Signal(signal.SIGKILL)
    process.wait(timeout=grace)
