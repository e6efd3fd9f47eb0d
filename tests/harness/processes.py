"""Ending the processes a check started, by their ids, with every wait bounded."""

import os
import signal
import time


def exited(process):
    """True once the process has ended, without reaping it: an unreaped
    process keeps its id, and so the id of the group it leads, from being
    handed out again, which is what makes ending that group by its id safe."""
    if process.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def wait_for_exit(process, timeout):
    """False when the process has not ended within the time-out; leaves it unreaped."""
    deadline = time.monotonic() + timeout
    while not exited(process):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def end_process(process, group=False, grace=5):
    """Ends a process we started, by its id. With group=True it leads a process
    group of its own (start_new_session) and the whole group ends, so that
    children it forked (a browser's renderers, a launcher's helpers) go too.
    The leader is reaped last, so its id stays ours until then. Never fails;
    a second call does nothing."""
    if process.returncode is not None:
        return

    def send(number):
        try:
            if group:
                os.killpg(process.pid, number)
            elif not exited(process):
                process.send_signal(number)
        except ProcessLookupError:
            pass

    send(signal.SIGTERM)
    wait_for_exit(process, grace)
    send(signal.SIGKILL)
    process.wait(timeout=grace)
