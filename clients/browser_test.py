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

import harness
from chromium import Chromium
from site_probes import digest_of, fetch_digest, greeting_is_right, load_page, page_is_right, submit_name

CHROMIUM = "/usr/bin/chromium"


class Checks:
    """Collects checks so that one run reports every failure, not just the first."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, good, seen):
        print(("ok   " if good else "FAIL ") + what + ("" if good else ": saw %r" % (seen,)), flush=True)
        if good:
            self.passed += 1
        else:
            self.failed += 1


def check_default_page(browser, server, checks):
    browser.send("Network.enable")
    page, failure = load_page(browser, "http://127.0.0.1")
    checks.check("the default page loads as HTML with its title and its form", page_is_right(page), failure or page)
    # The browser asks for the icon by itself once the page has loaded.
    failure = browser.wait_for_request("/favicon.ico")
    checks.check("the browser fetched /favicon.ico", failure is None, failure)
    size = browser.evaluate("""(async () => { const icon = new Image(); icon.src = '/favicon.ico';
        return icon.decode().then(() => [icon.naturalWidth, icon.naturalHeight], failure => failure.name); })()""")
    checks.check("the favicon decodes as an icon", size in ([16, 16], [32, 32]), size)
    checks.check("the first visit logged nothing", harness.NOT_FOUND_START not in server.console_text(), server.console_text())


def check_form(browser, checks):
    greeting = submit_name(browser)
    checks.check("typing a name and submitting the form shows the greeting", greeting_is_right(greeting), greeting)


def check_binary(browser, server, checks):
    data = os.urandom(1024 * 1024)
    server.write_data_file("random.bin", data)
    seen = fetch_digest(browser, "/random.bin")
    checks.check("1 MiB of random bytes arrives byte for byte", seen == digest_of(data), seen)


def check_missing_file(browser, server, checks):
    # An empty answer is a network error to a browser; either way no byte may reach the page.
    seen = browser.evaluate("""fetch('/missing.bin').then(answer => answer.arrayBuffer())
        .then(bytes => 'bytes: ' + bytes.byteLength, failure => 'error: ' + failure.name)""")
    checks.check("a missing file gives the page no bytes", seen in ("error: TypeError", "bytes: 0"), seen)
    line = harness.not_found("data/missing.bin")
    checks.check("the server logs the missing file", server.wait_for_console(line, 30), server.console_text())
    others = [entry for entry in server.console_text().split("\r\n")
              if harness.NOT_FOUND_START in entry and "missing.bin" not in entry]
    checks.check("nothing else was logged missing", not others, others)


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("--server", required=True, help="the pellmoor executable")
    arguments.add_argument("--site", required=True, help="the default site folder")
    options = arguments.parse_args()
    why = harness.why_not() or ("" if os.access(CHROMIUM, os.X_OK)
                                else CHROMIUM + " is missing (scripts/install-deps.sh clients installs it)")
    if why:
        return harness.cannot_run(why)

    checks = Checks()
    with harness.Server(options.server, options.site) as server:
        server.start()
        with Chromium(server, CHROMIUM) as browser:
            browser.attach_to_page()
            check_default_page(browser, server, checks)
            check_form(browser, checks)
            check_binary(browser, server, checks)
            check_missing_file(browser, server, checks)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
