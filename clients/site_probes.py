"""What Chromium reports about the default site's three uses: the page, the
form and a binary download. The browser test and the client table share them."""

import hashlib

from harness import GREETING_TITLE, greeting_heading

FORM_NAME = "Ada"


# The page's title, content type and whether its form is in the DOM; None when
# the browser would not load it (the error text is returned beside it).
def load_page(browser, base):
    failure = browser.navigate(base + "/")
    if failure:
        return None, failure
    return browser.evaluate("""({title: document.title, type: document.contentType,
        form: !!document.querySelector('form[method=post] input[name=name]')})"""), None


def page_is_right(page):
    return page == {"title": "Pellmoor works", "type": "text/html", "form": True}


# Types the name into the loaded page's form as keystrokes would, submits it
# and returns the title and the heading of the page that follows.
def submit_name(browser, name=FORM_NAME):
    browser.evaluate("document.querySelector('input[name=name]').focus()")
    browser.type_text(name)
    browser.forget_loads()
    browser.evaluate("document.querySelector('form button').click()")
    browser.wait_for_event("Page.loadEventFired")
    return browser.evaluate("[document.title, document.querySelector('h2')?.textContent]")


def greeting_is_right(greeting, name=FORM_NAME):
    return greeting == [GREETING_TITLE, greeting_heading(name)]


# Fetches a path of the page's own origin into an ArrayBuffer and returns its
# length and SHA-256 as the page computed them.
def fetch_digest(browser, path):
    return browser.evaluate("""(async () => { const bytes = await (await fetch('%s')).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return [bytes.byteLength, Array.from(digest, b => b.toString(16).padStart(2, '0')).join('')]; })()"""
                            % path, timeout=60)


def digest_of(data):
    return [len(data), hashlib.sha256(data).hexdigest()]
