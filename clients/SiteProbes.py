"""What Chromium reports about the default site's three uses: the page, the
form and a binary download. The browser test and the client table share them."""

import hashlib

FORM_NAME = "Ada"


# The page's title, content type and whether its form is in the DOM; None when
# the browser would not load it (the error text is returned beside it).
def LoadPage(browser, base):
    failure = browser.Navigate(base + "/")
    if failure:
        return None, failure
    return browser.Evaluate("""({title: document.title, type: document.contentType,
        form: !!document.querySelector('form[method=post] input[name=name]')})"""), None


def PageIsRight(page):
    return page == {"title": "Pellmoor works", "type": "text/html", "form": True}


# Types the name into the loaded page's form as keystrokes would, submits it
# and returns the title and the heading of the page that follows.
def SubmitName(browser, name=FORM_NAME):
    browser.Evaluate("document.querySelector('input[name=name]').focus()")
    browser.Type(name)
    browser.ForgetLoads()
    browser.Evaluate("document.querySelector('form button').click()")
    browser.WaitForEvent("Page.loadEventFired")
    return browser.Evaluate("[document.title, document.querySelector('h2')?.textContent]")


def GreetingIsRight(greeting, name=FORM_NAME):
    return greeting == ["Post Test", "Hej '%s'!" % name]


# Fetches a path of the page's own origin into an ArrayBuffer and returns its
# length and SHA-256 as the page computed them.
def FetchDigest(browser, path):
    return browser.Evaluate("""(async () => { const bytes = await (await fetch('%s')).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return [bytes.byteLength, Array.from(digest, b => b.toString(16).padStart(2, '0')).join('')]; })()"""
                            % path, timeout=60)


def DigestOf(data):
    return [len(data), hashlib.sha256(data).hexdigest()]
