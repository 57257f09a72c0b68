"""Drives a headless Chromium over the DevTools protocol on a pipe.

Chromium started with --remote-debugging-pipe reads protocol messages on
file descriptor 3 and writes them on 4, each a JSON text ended by a NUL
byte; so the tests need nothing beyond the Python standard library and the
browser. The browser is Debian's chromium found on PATH, or the one that
KYZOR_CHROMIUM names; it runs with a fresh profile, without its background
network traffic, and with --no-sandbox only when the tests run as root
(Chromium refuses to start as root otherwise).

Every wait is bounded: a browser that stops answering fails the test
instead of hanging it.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

COMMAND_TIMEOUT = 30  # seconds, for one protocol command
WAIT_TIMEOUT = 20  # seconds, for a condition on the page


class BrowserError(Exception):
    pass


def find_chromium():
    path = os.environ.get("KYZOR_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not path:
        raise BrowserError("no chromium on PATH (scripts/install-deps.sh installs Debian's) and KYZOR_CHROMIUM unset")
    return path


class Browser:
    """One headless browser; use as a context manager."""

    def __init__(self, width=1400, height=1000, extra_args=()):
        """extra_args go on the browser's command line (for example a
        --host-resolver-rules that maps a test's host name to loopback)."""
        self._profile = tempfile.mkdtemp(prefix="kyzor-chromium-")
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        args = [
            find_chromium(),
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--user-data-dir=" + self._profile,
            "--remote-debugging-pipe",
            "--window-size=%d,%d" % (width, height),
            *extra_args,
            "about:blank",
        ]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # The browser's descriptors 3 and 4, placed in the child before it
        # execs. The pipe ends are first moved above 9, so that placing one
        # cannot overwrite the other. Python's own descriptors are not
        # inherited (they are made close-on-exec), so none other leaks.
        read_end = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        write_end = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
        os.close(to_browser_read)
        os.close(from_browser_write)

        def place_pipes():
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self._log = open(os.path.join(self._profile, "chromium.log"), "w")
        self.process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
            preexec_fn=place_pipes, close_fds=False)
        os.close(read_end)
        os.close(write_end)
        self._out = to_browser_write
        self._in = from_browser_read
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.command("Browser.close", session=None, timeout=5)
            except (BrowserError, OSError):
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        for fd in (self._out, self._in):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self._profile, ignore_errors=True)

    def log_text(self):
        with open(os.path.join(self._profile, "chromium.log")) as log:
            return log.read()[-4000:]

    # ------------------------------------------------------------ protocol

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BrowserError("the browser did not answer in time")
            ready, _, _ = select.select([self._in], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(self._in, 1 << 20)
            if not chunk:
                raise BrowserError("the browser closed its pipe; its log:\n" + self.log_text())
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def command(self, method, params=None, session="page", timeout=COMMAND_TIMEOUT):
        """Sends one command (to the page's session unless session=None)
        and returns its result."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session == "page":
            session = self.session
        if session:
            message["sessionId"] = session
        os.write(self._out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self._events.append(reply)

    # ------------------------------------------------------------ page

    def open_page(self, url, width=1400, height=1000):
        """Opens a new tab on url and attaches to it."""
        target = self.command("Target.createTarget", {"url": "about:blank"}, session=None)["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                    session=None)["sessionId"]
        self.command("Page.enable")
        self.command("Runtime.enable")
        self.command("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.navigate(url)

    def navigate(self, url):
        self.command("Page.navigate", {"url": url})
        self.wait_for("document.readyState === 'complete' && location.href === %s" % json.dumps(url))

    def evaluate(self, expression, await_promise=False, timeout=COMMAND_TIMEOUT):
        """The value of a JavaScript expression on the page, within timeout
        seconds (a page whose script is stuck fails it)."""
        result = self.command("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": await_promise}, timeout=timeout)
        if "exceptionDetails" in result:
            raise BrowserError("%s threw: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=WAIT_TIMEOUT):
        """Waits until the expression is truthy on the page; returns its value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.evaluate(expression, timeout=max(0.1, deadline - time.monotonic()))
            except BrowserError as e:
                last = str(e)
            else:
                if last:
                    return last
            time.sleep(0.05)
        raise BrowserError("timed out waiting for %s (last value %r)" % (expression, last))

    def click(self, selector):
        """Clicks the centre of the element with a real mouse press."""
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector))
        if not box:
            raise BrowserError("nothing matches " + selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.command("Input.dispatchMouseEvent", {
                "type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})

    def press(self, key, code=None, key_code=0):
        """Presses and releases one key on the focused element."""
        for kind in ("keyDown", "keyUp"):
            self.command("Input.dispatchKeyEvent", {
                "type": kind, "key": key, "code": code or key, "windowsVirtualKeyCode": key_code,
                "text": "\r" if key == "Enter" and kind == "keyDown" else ""})

    def type_text(self, text):
        self.command("Input.insertText", {"text": text})

    def screenshot(self, path):
        data = self.command("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": False})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def accessibility_tree(self):
        return self.command("Accessibility.getFullAXTree")["nodes"]
