"""Headless Chromium driven over its DevTools protocol, through a pipe."""

import fcntl
import json
import os
import select
import subprocess
import tempfile
import time
import shutil

from harness import end_process, exited, wait_for_exit


class DevToolsError(RuntimeError):
    pass


class Chromium:
    """Debian's Chromium, headless, in the server's network namespace (so that
    127.0.0.1:80 is Pellmoor). It talks DevTools over --remote-debugging-pipe:
    commands go in on its descriptor 3 and answers come out on 4, each message
    ending in a NUL byte. A pipe needs no port, so nothing listens for the
    protocol anywhere. Every wait takes a time-out."""

    # `flags`: more command-line switches, such as --ignore-certificate-errors
    # for a site behind a throw-away certificate.
    def __init__(self, server, executable="/usr/bin/chromium", flags=()):
        self.profile = tempfile.mkdtemp(prefix="pellmoor-chromium-")
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()
        # The child end of each pipe is lifted above 9 first, so that placing
        # one on 3 or 4 cannot overwrite the other (bash, not sh: dash takes one-digit descriptors only).
        child_ends = [fcntl.fcntl(handle, fcntl.F_DUPFD_CLOEXEC, 10) for handle in (commands_read, answers_write)]
        for handle in (commands_read, answers_write):
            os.close(handle)
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        # As root Chromium refuses to start without --no-sandbox.
        browser = [executable, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                   "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
                   "--disable-background-networking", "--disable-component-update"] + list(flags) + ["about:blank"]
        place_pipes = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (child_ends[0], child_ends[1], child_ends[0], child_ends[1])
        try:
            self.process = server.start_helper(["bash", "-c", place_pipes, "bash"] + browser, pass_fds=child_ends,
                                              stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        finally:
            for handle in child_ends:
                os.close(handle)
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()

    # Raises DevToolsError on an error answer, or when none comes in time.
    def send(self, method, params=None, timeout=30, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        answer = self.receive(lambda item: item.get("id") == self.next_id, timeout,
                              "an answer to " + method)
        if "error" in answer:
            raise DevToolsError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    # Waits until the page's request for a URL ending in `suffix` has finished;
    # returns None then, or Chromium's error text when it failed. Needs
    # Network.enable. Raises DevToolsError when it does not end in time.
    def wait_for_request(self, suffix, timeout=30):
        def is_start(item):
            return (item.get("method") == "Network.requestWillBeSent"
                    and item["params"]["request"]["url"].endswith(suffix))

        started = next((event for event in self.events if is_start(event)), None)
        if started is None:
            started = self.receive(is_start, timeout, "a request for " + suffix)
        request_id = started["params"]["requestId"]

        def is_end(item):
            return (item.get("method") in ("Network.loadingFinished", "Network.loadingFailed")
                    and item["params"]["requestId"] == request_id)

        ended = next((event for event in self.events if is_end(event)), None)
        if ended is None:
            ended = self.receive(is_end, timeout, "the end of the request for " + suffix)
        return ended["params"].get("errorText")

    # Returns the first event of that name since the last call that took one;
    # raises DevToolsError when none comes in time.
    def wait_for_event(self, method, timeout=30):
        for index, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(index)
        event = self.receive(lambda item: item.get("method") == method, timeout, "the event " + method)
        return event

    def receive(self, wanted, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                item = json.loads(text)
                if wanted(item):
                    return item
                if "method" in item:
                    self.events.append(item)
            left = deadline - time.monotonic()
            if left <= 0:
                raise DevToolsError("no %s within %d s" % (what, timeout))
            ready, _, _ = select.select([self.answers], [], [], left)
            if ready:
                chunk = os.read(self.answers, 65536)
                if not chunk:
                    raise DevToolsError("Chromium closed its pipe while we waited for %s; its log ends:\n%s"
                                         % (what, self.log_tail()))
                self.buffer += chunk

    # Attaches to the page that Chromium opened; later commands go to it.
    def attach_to_page(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            targets = self.send("Target.getTargets", timeout=timeout, session=False)["targetInfos"]
            pages = [target for target in targets if target["type"] == "page"]
            if pages:
                break
            if time.monotonic() > deadline:
                raise DevToolsError("Chromium opened no page within %d s" % timeout)
            time.sleep(0.2)
        self.session = self.send("Target.attachToTarget", {"targetId": pages[0]["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")

    # Returns Chromium's error text ("net::ERR_...") or None once the page has loaded.
    def navigate(self, url, timeout=30):
        self.forget_loads()
        result = self.send("Page.navigate", {"url": url}, timeout=timeout)
        if result.get("errorText"):
            return result["errorText"]
        self.wait_for_event("Page.loadEventFired", timeout)
        return None

    # Call before an action that loads a page, then wait_for_event("Page.loadEventFired").
    def forget_loads(self):
        self.events = [event for event in self.events if event.get("method") != "Page.loadEventFired"]

    # The value of a JavaScript expression in the page, promises awaited.
    # Raises DevToolsError when it throws.
    def evaluate(self, expression, timeout=30):
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise DevToolsError("%s: %s" % (expression[:60], details.get("exception", {}).get(
                "description", details.get("text"))))
        return result["result"].get("value")

    # Types text as keystrokes would into the focused element.
    def type_text(self, text):
        self.send("Input.insertText", {"text": text})

    def log_tail(self, lines=15):
        self.log.flush()
        with open(self.log.name, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode("utf-8", "replace")

    # Never fails; a second call does nothing.
    def stop(self):
        if not exited(self.process):
            try:
                self.send("Browser.close", timeout=5, session=False)
                wait_for_exit(self.process, 10)
            except (DevToolsError, OSError):
                pass
        end_process(self.process, group=True)
        for handle in (self.commands, self.answers):
            try:
                os.close(handle)
            except OSError:
                pass
        self.commands = self.answers = -1
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

