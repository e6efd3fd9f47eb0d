#!/usr/bin/env python3
"""Headless Chromium against the real executable on port 80, in a network
namespace of its own, judged by what the browser itself reports:

- the default page loads as HTML: its title and its form are in the DOM, and
  the favicon the browser fetches by itself leaves nothing on the console;
- typing a name into the form and submitting it shows the greeting;
- 1 MiB of random bytes fetched into an ArrayBuffer has the file's SHA-256;
- a missing file gives the page no bytes and the server logs the not-found line.

    clients/browser_test.py --server build/release/pellmoor --site default-site

Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it cannot
run here: not root, or no Chromium. With CI=true those are failures too.
"""

import argparse
import os
import sys

# Our modules sit beside this script, the harness in tests/; keep their compiled
# copies out of the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]
import harness  # noqa: E402
from TChromium import TChromium  # noqa: E402
from SiteProbes import DigestOf, FetchDigest, GreetingIsRight, LoadPage, PageIsRight, SubmitName  # noqa: E402

CHROMIUM = "/usr/bin/chromium"


class TChecks:
    """Collects checks so that one run reports every failure, not just the first."""

    def __init__(self):
        self.Passed = 0
        self.Failed = 0

    def Check(self, what, good, seen):
        print(("ok   " if good else "FAIL ") + what + ("" if good else ": saw %r" % (seen,)), flush=True)
        if good:
            self.Passed += 1
        else:
            self.Failed += 1


def CheckDefaultPage(browser, server, checks):
    browser.Send("Network.enable")
    page, failure = LoadPage(browser, "http://127.0.0.1")
    checks.Check("the default page loads as HTML with its title and its form", PageIsRight(page), failure or page)
    # The browser asks for the icon by itself once the page has loaded.
    failure = browser.WaitForRequest("/favicon.ico")
    checks.Check("the browser fetched /favicon.ico", failure is None, failure)
    size = browser.Evaluate("""(async () => { const icon = new Image(); icon.src = '/favicon.ico';
        return icon.decode().then(() => [icon.naturalWidth, icon.naturalHeight], failure => failure.name); })()""")
    checks.Check("the favicon decodes as an icon", size in ([16, 16], [32, 32]), size)
    checks.Check("the first visit logged nothing", harness.NOT_FOUND_START not in server.console_text(), server.console_text())


def CheckForm(browser, checks):
    greeting = SubmitName(browser)
    checks.Check("typing a name and submitting the form shows the greeting", GreetingIsRight(greeting), greeting)


def CheckBinary(browser, server, checks):
    data = os.urandom(1024 * 1024)
    server.write_data_file("random.bin", data)
    seen = FetchDigest(browser, "/random.bin")
    checks.Check("1 MiB of random bytes arrives byte for byte", seen == DigestOf(data), seen)


def CheckMissingFile(browser, server, checks):
    # An empty answer is a network error to a browser; either way no byte may reach the page.
    seen = browser.Evaluate("""fetch('/missing.bin').then(answer => answer.arrayBuffer())
        .then(bytes => 'bytes: ' + bytes.byteLength, failure => 'error: ' + failure.name)""")
    checks.Check("a missing file gives the page no bytes", seen in ("error: TypeError", "bytes: 0"), seen)
    line = harness.not_found("data/missing.bin")
    checks.Check("the server logs the missing file", server.wait_for_console(line, 30), server.console_text())
    others = [entry for entry in server.console_text().split("\r\n")
              if harness.NOT_FOUND_START in entry and "missing.bin" not in entry]
    checks.Check("nothing else was logged missing", not others, others)


def Main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("--server", required=True, help="the pellmoor executable")
    arguments.add_argument("--site", required=True, help="the default site folder")
    options = arguments.parse_args()
    why = harness.why_not() or ("" if os.access(CHROMIUM, os.X_OK)
                                else CHROMIUM + " is missing (scripts/install-deps.sh clients installs it)")
    if why:
        return harness.cannot_run(why)

    checks = TChecks()
    with harness.Server(options.server, options.site) as server:
        server.start()
        with TChromium(server, CHROMIUM) as browser:
            browser.AttachToPage()
            CheckDefaultPage(browser, server, checks)
            CheckForm(browser, checks)
            CheckBinary(browser, server, checks)
            CheckMissingFile(browser, server, checks)
    print("%d passed, %d failed" % (checks.Passed, checks.Failed))
    return 0 if checks.Failed == 0 else 1


if __name__ == "__main__":
    sys.exit(Main())
