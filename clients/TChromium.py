"""Headless Chromium driven over its DevTools protocol, through a pipe."""

import fcntl
import json
import os
import select
import subprocess
import tempfile
import time
import shutil

from TServer import EndProcess, Exited, WaitForExit


class TDevToolsError(RuntimeError):
    pass


class TChromium:
    """Debian's Chromium, headless, in the server's network namespace (so that
    127.0.0.1:80 is Pellmoor). It talks DevTools over --remote-debugging-pipe:
    commands go in on its descriptor 3 and answers come out on 4, each message
    ending in a NUL byte. A pipe needs no port, so nothing listens for the
    protocol anywhere. Every wait takes a time-out."""

    # `flags`: more command-line switches, such as --ignore-certificate-errors
    # for a site behind a throw-away certificate.
    def __init__(self, server, executable="/usr/bin/chromium", flags=()):
        self.Profile = tempfile.mkdtemp(prefix="pellmoor-chromium-")
        commandsRead, self.Commands = os.pipe()
        self.Answers, answersWrite = os.pipe()
        # The child end of each pipe is lifted above 9 first, so that placing
        # one on 3 or 4 cannot overwrite the other (bash, not sh: dash takes one-digit descriptors only).
        childEnds = [fcntl.fcntl(handle, fcntl.F_DUPFD_CLOEXEC, 10) for handle in (commandsRead, answersWrite)]
        for handle in (commandsRead, answersWrite):
            os.close(handle)
        self.Log = open(os.path.join(self.Profile, "chromium.log"), "wb")
        # As root Chromium refuses to start without --no-sandbox.
        browser = [executable, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                   "--user-data-dir=" + self.Profile, "--no-first-run", "--no-default-browser-check",
                   "--disable-background-networking", "--disable-component-update"] + list(flags) + ["about:blank"]
        placePipes = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (childEnds[0], childEnds[1], childEnds[0], childEnds[1])
        try:
            self.Process = server.StartHelper(["bash", "-c", placePipes, "bash"] + browser, pass_fds=childEnds,
                                              stdin=subprocess.DEVNULL, stdout=self.Log, stderr=self.Log)
        finally:
            for handle in childEnds:
                os.close(handle)
        self.NextId = 0
        self.Buffer = b""
        self.Events = []
        self.Session = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.Stop()

    # Raises TDevToolsError on an error answer, or when none comes in time.
    def Send(self, method, params=None, timeout=30, session=True):
        self.NextId += 1
        message = {"id": self.NextId, "method": method, "params": params or {}}
        if session and self.Session:
            message["sessionId"] = self.Session
        os.write(self.Commands, json.dumps(message).encode() + b"\0")
        answer = self.Receive(lambda item: item.get("id") == self.NextId, timeout,
                              "an answer to " + method)
        if "error" in answer:
            raise TDevToolsError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    # Waits until the page's request for a URL ending in `suffix` has finished;
    # returns None then, or Chromium's error text when it failed. Needs
    # Network.enable. Raises TDevToolsError when it does not end in time.
    def WaitForRequest(self, suffix, timeout=30):
        def Started(item):
            return (item.get("method") == "Network.requestWillBeSent"
                    and item["params"]["request"]["url"].endswith(suffix))

        started = next((event for event in self.Events if Started(event)), None)
        if started is None:
            started = self.Receive(Started, timeout, "a request for " + suffix)
        requestId = started["params"]["requestId"]

        def Ended(item):
            return (item.get("method") in ("Network.loadingFinished", "Network.loadingFailed")
                    and item["params"]["requestId"] == requestId)

        ended = next((event for event in self.Events if Ended(event)), None)
        if ended is None:
            ended = self.Receive(Ended, timeout, "the end of the request for " + suffix)
        return ended["params"].get("errorText")

    # Returns the first event of that name since the last call that took one;
    # raises TDevToolsError when none comes in time.
    def WaitForEvent(self, method, timeout=30):
        for index, event in enumerate(self.Events):
            if event.get("method") == method:
                return self.Events.pop(index)
        event = self.Receive(lambda item: item.get("method") == method, timeout, "the event " + method)
        return event

    def Receive(self, wanted, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.Buffer:
                text, self.Buffer = self.Buffer.split(b"\0", 1)
                item = json.loads(text)
                if wanted(item):
                    return item
                if "method" in item:
                    self.Events.append(item)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TDevToolsError("no %s within %d s" % (what, timeout))
            ready, _, _ = select.select([self.Answers], [], [], left)
            if ready:
                chunk = os.read(self.Answers, 65536)
                if not chunk:
                    raise TDevToolsError("Chromium closed its pipe while we waited for %s; its log ends:\n%s"
                                         % (what, self.LogTail()))
                self.Buffer += chunk

    # Attaches to the page that Chromium opened; later commands go to it.
    def AttachToPage(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            targets = self.Send("Target.getTargets", timeout=timeout, session=False)["targetInfos"]
            pages = [target for target in targets if target["type"] == "page"]
            if pages:
                break
            if time.monotonic() > deadline:
                raise TDevToolsError("Chromium opened no page within %d s" % timeout)
            time.sleep(0.2)
        self.Session = self.Send("Target.attachToTarget", {"targetId": pages[0]["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.Send("Page.enable")
        self.Send("Runtime.enable")

    # Returns Chromium's error text ("net::ERR_...") or None once the page has loaded.
    def Navigate(self, url, timeout=30):
        self.ForgetLoads()
        result = self.Send("Page.navigate", {"url": url}, timeout=timeout)
        if result.get("errorText"):
            return result["errorText"]
        self.WaitForEvent("Page.loadEventFired", timeout)
        return None

    # Call before an action that loads a page, then WaitForEvent("Page.loadEventFired").
    def ForgetLoads(self):
        self.Events = [event for event in self.Events if event.get("method") != "Page.loadEventFired"]

    # The value of a JavaScript expression in the page, promises awaited.
    # Raises TDevToolsError when it throws.
    def Evaluate(self, expression, timeout=30):
        result = self.Send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise TDevToolsError("%s: %s" % (expression[:60], details.get("exception", {}).get(
                "description", details.get("text"))))
        return result["result"].get("value")

    # Types text as keystrokes would into the focused element.
    def Type(self, text):
        self.Send("Input.insertText", {"text": text})

    def LogTail(self, lines=15):
        self.Log.flush()
        with open(self.Log.name, "rb") as log:
            return b"\n".join(log.read().splitlines()[-lines:]).decode("utf-8", "replace")

    # Never fails; a second call does nothing.
    def Stop(self):
        if not Exited(self.Process):
            try:
                self.Send("Browser.close", timeout=5, session=False)
                WaitForExit(self.Process, 10)
            except (TDevToolsError, OSError):
                pass
        EndProcess(self.Process, group=True)
        for handle in (self.Commands, self.Answers):
            try:
                os.close(handle)
            except OSError:
                pass
        self.Commands = self.Answers = -1
        self.Log.close()
        shutil.rmtree(self.Profile, ignore_errors=True)

