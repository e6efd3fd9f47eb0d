#!/usr/bin/env python3
"""Which clients can use Pellmoor, tried for real: each installed client gets
a fresh server in a network namespace of its own and fetches the default page,
submits the form and downloads 1 MiB of binary bytes; then curl and Chromium
go through HAProxy and nginx started in the same namespace on port 8080, from
configurations written into a temporary folder, and through HAProxy ending TLS
on port 443 with a certificate made for the run. Prints the markdown that
clients/README.md carries, in three parts between markers.

    clients/table.py --server build/release/pellmoor --site default-site
    clients/table.py ... --check clients/README.md   (exit 1 when it differs)

Clients that are not installed are left out of the table (--check then fails:
scripts/install-deps.sh clients installs them all). Exits 77 (skipped) without root,
or without a client when checking outside CI.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import harness
from harness import Server, end_process, exited
from site_probes import digest_of, fetch_digest, greeting_is_right, load_page, page_is_right, submit_name
from chromium import Chromium

# The Python clients run in the interpreter that runs this table (CMake's
# PELLMOOR_PYTHON), where Debian's packaged modules live.
PYTHON = sys.executable
CHROMIUM = "/usr/bin/chromium"
# The README carries each part between "<!-- clients/table.py PART -->" and END.
END = "<!-- clients/table.py end -->"
FORM_NAME = "World"
FORM = "name=" + FORM_NAME
# The same bytes on every run, so that what a client loses is the same too.
BINARY = random.Random(1).randbytes(1024 * 1024)
# Long enough for a client on a busy machine; a client that has every byte
# and still holds the connection GRACE seconds later is taken to keep it open.
PATIENCE = 60
GRACE = 10

# Each client: its name, how it is called, what must be installed for it (a
# program, or a module of Debian's python3, where the packaged Python clients
# live) and its command line for a URL and an optional form body.
CLIENTS = [
    ("curl", "`curl --http0.9 URL`", "curl",
     lambda url, form: ["curl", "-sS", "--http0.9"] + (["-d", form] if form else []) + [url]),
    ("curl", "`curl URL`", "curl", lambda url, form: ["curl", "-sS"] + (["-d", form] if form else []) + [url]),
    ("wget", "`wget -O - URL`", "wget",
     lambda url, form: ["wget", "-q", "-O", "-"] + (["--post-data=" + form] if form else []) + [url]),
    ("lynx", "`lynx -source URL`", "lynx", lambda url, form: ["lynx", "-source"] + (["-post_data"] if form else []) + [url]),
    ("w3m", "`w3m -dump_source URL`", "w3m",
     lambda url, form: ["w3m", "-dump_source"] + (["-post", form] if form else []) + [url]),
    ("HTTPie", "`http URL`", "http",
     lambda url, form: ["http", "--ignore-stdin", "--print=b"] + (["--form", "POST", url, form] if form else [url])),
    ("Python urllib", "`urllib.request.urlopen(URL)`", "python:urllib.request", lambda url, form: python_client(
        "urllib.request", "answer = urllib.request.urlopen(URL, FORM.encode() if FORM else None).read()", url, form)),
    ("Python http.client", "`HTTPConnection(...).getresponse()`", "python:http.client", lambda url, form: python_client(
        "http.client, urllib.parse", "parts = urllib.parse.urlsplit(URL); connection = http.client.HTTPConnection(parts.hostname, parts.port or 80)\n"
        "connection.request('POST' if FORM else 'GET', parts.path, FORM,"
        " {'Content-Type': 'application/x-www-form-urlencoded'} if FORM else {})\n"
        "answer = connection.getresponse().read()", url, form)),
    ("Python requests", "`requests.get(URL)`", "python:requests", lambda url, form: python_client(
        "requests", "answer = (requests.post(URL, data=FORM) if FORM else requests.get(URL)).content", url, form)),
]


def python_client(modules, code, url, form):
    return [PYTHON, "-c", "import sys, %s\nURL, FORM = %r, %r\n%s\nsys.stdout.buffer.write(answer)"
            % (modules, url, form, code)]


def installed(needs):
    if needs.startswith("python:"):
        return subprocess.run([PYTHON, "-c", "import " + needs[len("python:"):]], capture_output=True,
                              timeout=60).returncode == 0
    return shutil.which(needs) is not None


# ---- one client, three uses --------------------------------------------------

USES = [("page", "/", None), ("form", "/", FORM), ("binary", "/binary.bin", None)]


def expected_bytes(server, name):
    if name == "form":
        return harness.greeting(FORM_NAME)
    with open(os.path.join(server.data_folder, "index.html" if name == "page" else "binary.bin"), "rb") as file:
        return file.read()


# Runs a client until it exits, or until it has written the expected bytes
# and then still not exited within GRACE seconds (the connection is held
# open), or PATIENCE seconds in all. Returns its exit status (None when it
# had to be ended) and what it wrote. Output goes to files, not pipes, so that
# what arrived before the end is still there to compare.
def run(argv, stdin, expected):
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=output, stderr=errors)
        client.stdin.write(stdin)
        client.stdin.close()
        deadline = time.monotonic() + PATIENCE
        while client.poll() is None and time.monotonic() < deadline:
            if os.fstat(output.fileno()).st_size == len(expected):
                deadline = min(deadline, time.monotonic() + GRACE)
            time.sleep(0.1)
        returncode = client.poll()
        if returncode is None:
            end_process(client)
        output.seek(0)
        errors.seek(0)
        return returncode, output.read(), errors.read()


# Returns (worked, what happened) for one fetch; what happened is worded the
# same on every run, so that the table can be compared with the README.
def fetch(server, command, base, use):
    name, path, form = use
    argv = command(base + path, form)
    expected = expected_bytes(server, name)
    # lynx reads a form body from its input, up to a line of three dashes.
    stdin = (form + "\n---\n").encode() if form and argv[0] == "lynx" else b""
    returncode, output, errors = run(server.enter(argv), stdin, expected)
    if returncode is None:
        if output == expected:
            return False, "every byte arrives, but the connection stays open"
        return False, "no complete answer within %d s" % PATIENCE
    if returncode != 0:
        lines = [line for line in errors.decode("utf-8", "replace").splitlines() if line.strip()]
        last = lines[-1].strip() if lines else "exit status %d" % returncode
        return False, "fails with BadStatusLine" if "BadStatusLine" in last else last
    if output == expected:
        return True, "works"
    if expected.endswith(output):
        return False, "exit status 0, but the leading bytes are lost"
    return False, "answers `%s`" % output.split(b"\n")[0].decode("utf-8", "replace").strip()


def row(cells):
    return "| " + " | ".join(cells) + " |"


def command_line_row(server, name, how, command, base="http://127.0.0.1"):
    results = [fetch(server, command, base, use) for use in USES]
    notes = [note for worked, note in results if not worked]
    return row([name, how] + ["yes" if worked else "no" for worked, _ in results] + [notes[0] if notes else "works"])


def browser_row(server, how, base, flags=()):
    with Chromium(server, CHROMIUM, flags) as browser:
        browser.attach_to_page()
        page, failure = load_page(browser, base)
        if failure:
            return row(["Chromium", how, "no", "no", "no", failure])
        page_works = page_is_right(page)
        form_works = greeting_is_right(submit_name(browser))
        binary_works = fetch_digest(browser, base + "/binary.bin") == digest_of(BINARY)
    cells = ["yes" if worked else "no" for worked in (page_works, form_works, binary_works)]
    return row(["Chromium", how] + cells + ["works" if all((page_works, form_works, binary_works)) else "see the cells"])


# ---- a site's files with no Content-Type ---------------------------------------

TEXT = "Grüße, Pellmoor"
SNIFF_FILES = {
    "sniff.html": b"""<!DOCTYPE html><html><head><title>sniff</title>
<link rel="stylesheet" href="style.css">
<script src="classic.js"></script>
<script type="module" src="module.js"></script>
</head><body><p>sniff</p></body></html>
""",
    "style.css": b"body { color: rgb(1, 2, 3); }\n",
    "classic.js": b"window.classicRan = true;\n",
    "module.js": b"window.moduleRan = true;\n",
    "shape.svg": b"""<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>\n""",
    "text.txt": TEXT.encode("utf-8") + b"\n",
    "text-bom.txt": b"\xef\xbb\xbf" + TEXT.encode("utf-8") + b"\n",
}


def png():
    """A 4x4 opaque grey PNG, written here so that no tool is needed."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + b"\x80" * 4 for _ in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def decodes_image(browser, path):
    return browser.evaluate("""(async () => { const image = new Image(); image.src = '%s';
        return image.decode().then(() => true, () => false); })()""" % path)


def shown_text(browser, path):
    browser.navigate("http://127.0.0.1" + path)
    return browser.evaluate("document.body.innerText.trim()")


def sniff_rows(server):
    for name, data in SNIFF_FILES.items():
        server.write_data_file(name, data)
    server.write_data_file("pixel.png", png())
    with Chromium(server, CHROMIUM) as browser:
        browser.attach_to_page()
        browser.navigate("http://127.0.0.1/sniff.html")
        page = browser.evaluate("""({html: document.contentType, css: getComputedStyle(document.body).color,
            classic: window.classicRan === true, module: window.moduleRan === true})""")
        seen = [
            ("an HTML page", page["html"] == "text/html", "shown as HTML", "shown as " + page["html"]),
            ("a stylesheet, `<link rel=\"stylesheet\">`", page["css"] == "rgb(1, 2, 3)", "applied", "ignored"),
            ("a classic script, `<script src>`", page["classic"], "runs", "does not run"),
            ("a module script, `<script type=\"module\">`", page["module"], "runs", "refused: does not run"),
            ("a PNG image in `<img>`", decodes_image(browser, "/pixel.png"), "shown", "not shown"),
            ("an SVG image in `<img>`", decodes_image(browser, "/shape.svg"), "shown", "not shown"),
        ]
        for label, path in (("UTF-8 text, no byte-order mark", "/text.txt"),
                            ("UTF-8 text with a byte-order mark", "/text-bom.txt")):
            text = shown_text(browser, path)
            seen.append((label, text == TEXT, "shown right", "shown as `%s`" % text))
    rows = ["| file | what Chromium does with it |", "|---|---|"]
    return rows + [row([label, good if worked else bad]) for label, worked, good, bad in seen]


# ---- proxies in front ---------------------------------------------------------

HAPROXY_TCP = """defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s

frontend web
    bind 127.0.0.1:8080
    default_backend pellmoor

backend pellmoor
    server pellmoor 127.0.0.1:80
"""
HAPROXY_HTTP = HAPROXY_TCP.replace("mode tcp", "mode http")
# TLS ended at HAProxy on port 443, plain bytes passed on: the certificate and
# its key in one file, made for this run by certificate().
HAPROXY_TLS_BIND = "    bind 127.0.0.1:443 ssl crt /etc/ssl/private/pellmoor.pem\n"
HAPROXY_TLS = HAPROXY_TCP.replace("    bind 127.0.0.1:8080\n", HAPROXY_TLS_BIND)
TLS_FOLDER = ""
TLS_CERT = ""


# A throw-away self-signed certificate for 127.0.0.1 in `folder`, for the one run.
def certificate(folder):
    global TLS_FOLDER, TLS_CERT
    TLS_FOLDER, TLS_CERT = folder, os.path.join(folder, "cert.pem")
    key = os.path.join(TLS_FOLDER, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", TLS_CERT], check=True, capture_output=True, timeout=60)
    with open(os.path.join(TLS_FOLDER, "pellmoor.pem"), "wb") as both:
        for part in (TLS_CERT, key):
            with open(part, "rb") as file:
                both.write(file.read())

NGINX_SERVER = """    keepalive_timeout 0;
    server {
        listen 127.0.0.1:8080;
        location / {
            proxy_pass http://127.0.0.1:80;
        }
    }
"""
NGINX_KEEPALIVE = NGINX_SERVER.replace("    keepalive_timeout 0;\n", "")
# What an nginx run from a scratch folder needs besides the lines a reader copies.
NGINX_FRAME = """daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
{server}}}
"""


# Starts a proxy in the server's namespace from a configuration written to a
# scratch folder, and waits until something listens on port 8080 there.
def start_proxy(server, kind, configuration, folder):
    path = os.path.join(folder, kind + ".conf")
    if kind == "haproxy":
        text = configuration.replace("/etc/ssl/private/", TLS_FOLDER + "/")
        argv = ["haproxy", "-db", "-f", path]
    else:
        text = NGINX_FRAME.format(folder=folder, server=configuration)
        argv = ["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", path]
    with open(path, "w") as file:
        file.write(text)
    log = open(os.path.join(folder, kind + ".log"), "wb")
    proxy = server.start_helper(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    port = "443" if ":443 " in text else "8080"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not exited(proxy):
        listening = subprocess.run(server.enter(["ss", "-Hltn", "sport = :" + port]), capture_output=True, timeout=30)
        if listening.stdout.strip():
            return
        time.sleep(0.2)
    log.flush()
    with open(log.name, "rb") as written:
        raise RuntimeError("%s did not listen on port %s within 30 s: %s" % (kind, port, written.read()[-500:]))


PROXIES = [
    ("HAProxy", "`mode tcp`", "haproxy", HAPROXY_TCP),
    ("HAProxy", "`mode http`", "haproxy", HAPROXY_HTTP),
    ("nginx", "`proxy_pass` with `keepalive_timeout 0`", "nginx", NGINX_SERVER),
    ("nginx", "`proxy_pass`, default keep-alive", "nginx", NGINX_KEEPALIVE),
]
# Unbuffered, so that what arrived before a connection is given up on reaches
# the output file and can be compared.
def curl_unbuffered(url, form):
    return CLIENTS[0][3](url, form) + ["--no-buffer"]


# A fresh server (and namespace) for every row; `extra(server, folder)` runs
# before the row is measured.
def with_server(options, measure, extra=None):
    with Server(options.server, options.site) as server, tempfile.TemporaryDirectory(prefix="pellmoor-proxy-") as folder:
        server.write_data_file("binary.bin", BINARY)
        server.start()
        if extra:
            extra(server, folder)
        return measure(server)


def not_installed():
    missing = [] if os.access(CHROMIUM, os.X_OK) else [CHROMIUM]
    missing += sorted({needs for _, _, needs, _ in CLIENTS if not installed(needs)})
    return missing + [kind for kind in ("haproxy", "nginx", "openssl") if shutil.which(kind) is None]


def clients_part(options):
    lines = ["| client | how | page | form | 1 MiB binary | what happens |", "|---|---|---|---|---|---|"]
    if os.access(CHROMIUM, os.X_OK):
        lines.append(with_server(options, lambda server: browser_row(
            server, "headless, `http://127.0.0.1/` (port 80)", "http://127.0.0.1")))
        lines.append(with_server(options, lambda server: browser_row(
            server, "headless, port 8080 (HAProxy `mode tcp` in front)", "http://127.0.0.1:8080"),
            lambda server, folder: start_proxy(server, "haproxy", HAPROXY_TCP, folder)))
        lines.append(with_server(options, lambda server: browser_row(
            server, "headless, `https://127.0.0.1/` (port 443, HAProxy `mode tcp` with `ssl crt` in front)",
            "https://127.0.0.1", ["--ignore-certificate-errors"]),
            lambda server, folder: start_proxy(server, "haproxy", HAPROXY_TLS, folder)))
    for name, how, needs, command in CLIENTS:
        if installed(needs):
            lines.append(with_server(options, lambda server: command_line_row(server, name, how, command)))
    return lines


def curl_over_tls(url, form):
    return curl_unbuffered(url, form) + ["--cacert", TLS_CERT]


def proxies_part(options):
    lines = ["Fetched on port 8080 with `curl --http0.9 --no-buffer`, and over TLS on port 443 with "
             "`curl --http0.9 --no-buffer --cacert CERT https://127.0.0.1/`:", "",
             "| proxy | configuration | page | form | 1 MiB binary | what happens |", "|---|---|---|---|---|---|"]
    for name, how, kind, configuration in PROXIES:
        if shutil.which(kind):
            lines.append(with_server(options, lambda server: command_line_row(
                server, name, how, curl_unbuffered, "http://127.0.0.1:8080"),
                lambda server, folder: start_proxy(server, kind, configuration, folder)))
    if shutil.which("haproxy"):
        lines.append(with_server(options, lambda server: command_line_row(
            server, "HAProxy", "`mode tcp`, TLS on port 443 (`bind :443 ssl crt`)", curl_over_tls,
            "https://127.0.0.1"), lambda server, folder: start_proxy(server, "haproxy", HAPROXY_TLS, folder)))
    return lines + ["", "HAProxy, the whole configuration (`mode tcp`: the bytes pass untouched):", "",
                    "```", HAPROXY_TCP.rstrip(), "```", "",
                    "For TLS, HAProxy takes the certificate and its key in one file and listens on 443 "
                    "instead (the rest is the same):", "", "```", HAPROXY_TLS_BIND.rstrip(), "```", "",
                    "nginx, inside its `http` block (`keepalive_timeout 0`: nginx closes the client's "
                    "connection once the answer is through, as Pellmoor does):", "",
                    "```", NGINX_SERVER.rstrip(), "```"]


def files_part(options):
    return with_server(options, sniff_rows) if os.access(CHROMIUM, os.X_OK) else []


PARTS = [("clients", clients_part), ("proxies", proxies_part), ("files", files_part)]


def begin(part):
    return "<!-- clients/table.py %s -->" % part


def readme_part(text, part):
    if begin(part) not in text:
        return None
    return text.split(begin(part), 1)[1].split(END, 1)[0].strip("\n")


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("--server", required=True, help="the pellmoor executable")
    arguments.add_argument("--site", required=True, help="the default site folder")
    arguments.add_argument("--check", metavar="README", help="compare with the README's parts instead of printing")
    options = arguments.parse_args()
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    missing = not_installed()
    why = harness.why_not() or (
        "not installed: " + ", ".join(missing) + " (scripts/install-deps.sh clients installs them)"
        if missing and options.check else "")
    if why:
        return harness.cannot_run(why)
    readme = open(options.check).read() if options.check else ""
    with tempfile.TemporaryDirectory(prefix="pellmoor-tls-") as folder:
        certificate(folder)
        return compare(options, readme)


def compare(options, readme):
    differ = 0
    for part, make in PARTS:
        text = "\n".join(make(options))
        if not options.check:
            print("%s\n%s\n%s\n" % (begin(part), text, END))
        elif readme_part(readme, part) == text:
            print("ok   the README's %s part is what the clients do now" % part)
        else:
            differ += 1
            print("FAIL the README's %s part differs; this run gives:\n%s\n" % (part, text))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
