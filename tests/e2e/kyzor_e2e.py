"""Runs the demo host for the end-to-end tests and talks HTTP to it.

DemoHost starts kyzor_demo_host on a free port, reads the port from its
"listening on port N" line, keeps every line the host writes to stdout
(the request log) and stderr (diagnostics) for the tests to look at,
and stops the host with SIGTERM. Every wait and every request is bounded in
time, so a hung host fails the test instead of blocking it.

The environment names the host program (KYZOR_DEMO_HOST) and the directory
of the generated protobuf message classes (KYZOR_E2E_PYTHONPATH); CTest sets
both.
"""

import ctypes
import fcntl
import json
import math
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import requests

HOST_PROGRAM = os.environ.get("KYZOR_DEMO_HOST", "")
if os.environ.get("KYZOR_E2E_PYTHONPATH"):
    sys.path.insert(0, os.environ["KYZOR_E2E_PYTHONPATH"])

# The request log's lines: "<time> #<number> <component>/<function> <status>
# ..." (--verbose adds "... start: ...", "... outputs: ..." and "... error ...").
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"

REQUEST_TIMEOUT = 20  # seconds, for one HTTP exchange
START_TIMEOUT = 30  # seconds, until the host listens
STOP_TIMEOUT = 30  # seconds, from SIGTERM to exit
EVENT_TIMEOUT = 10  # seconds, for an expected line of output

JSON = "application/json"
PROTOBUF = "application/x-google-protobuf"


class _Lines:
    """The lines of one output stream of the host (a text stream, or an
    iterable of lines), collected by a thread."""

    def __init__(self, stream):
        self._lines = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self._thread.start()

    def _collect(self, stream):
        for line in stream:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        if hasattr(stream, "close"):
            stream.close()

    def mark(self):
        """Returns the number of lines so far, for wait_for(start=...)."""
        with self._changed:
            return len(self._lines)

    def since(self, start):
        with self._changed:
            return list(self._lines[start:])

    def wait_for(self, pattern, start=0, timeout=EVENT_TIMEOUT):
        """Returns the match of the first line from index start on that
        matches pattern (re.search), waiting for it up to timeout seconds;
        None if no such line came."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self._changed:
            while True:
                while index < len(self._lines):
                    match = regex.search(self._lines[index])
                    index += 1
                    if match:
                        return match
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._changed.wait(remaining)

    def join(self, timeout):
        self._thread.join(timeout)


def _die_with_parent():
    """In the host's process before exec: the kernel kills the host when
    the thread that started it dies (the tests start hosts from their main
    thread), for example when CTest's timeout kills the test, so no host
    outlives its test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


_PR_SET_PDEATHSIG = 1


def _on_own_terminal():
    """In the host's process before exec: a session of its own whose
    controlling terminal is its standard input, as in a person's terminal
    window; then _die_with_parent."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    _die_with_parent()


# Escape sequences a line-editing terminal program writes: control
# sequences (cursor moves, erasing) and two-byte escapes.
_ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_]|[\x07\x08]")


def _screen_lines(fd):
    """The lines a terminal would show for what the host writes to the
    pseudo-terminal fd: escape sequences dropped, and of a line that was
    overwritten (carriage return, then more text) only what was written
    last."""
    pending = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO once the host has closed its side
            break
        if not chunk:
            break
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            yield _shown(raw)
    if pending:
        yield _shown(pending)


def _shown(raw):
    text = _ESCAPES.sub("", raw.decode("utf-8", errors="replace"))
    parts = [part for part in text.split("\r") if part]
    return parts[-1] if parts else ""


class DemoHost:
    """One running demo host. Use as a context manager, or call stop()."""

    def __init__(self, extra_env=None, args=(), terminal=False):
        """With terminal, the host's standard input and output are a
        pseudo-terminal (its console reads commands there: see type());
        stdout then holds the lines shown on it."""
        if not HOST_PROGRAM:
            raise RuntimeError("KYZOR_DEMO_HOST does not name the demo host program")
        env = dict(os.environ)
        env.update(extra_env or {})
        self.terminal = None
        if terminal:
            self.terminal, screen = pty.openpty()
            fcntl.ioctl(screen, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        self.process = subprocess.Popen(
            [HOST_PROGRAM, "--port", "0", *args],
            stdin=screen if terminal else subprocess.DEVNULL,
            stdout=screen if terminal else subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            preexec_fn=_on_own_terminal if terminal else _die_with_parent,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        if terminal:
            os.close(screen)
            self.stdout = _Lines(_screen_lines(self.terminal))
        else:
            self.stdout = _Lines(self.process.stdout)
        self.stderr = _Lines(self.process.stderr)
        self.exit_status = None
        match = self.stdout.wait_for(r"^listening on port (\d+)$", timeout=START_TIMEOUT)
        if match is None:
            self._kill()
            raise RuntimeError(
                "the demo host did not report its port; stdout: %r, stderr: %r"
                % (self.stdout.since(0), self.stderr.since(0))
            )
        self.port = int(match.group(1))
        self.session = requests.Session()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def type(self, line):
        """Types line and Enter on the host's terminal; returns the mark of
        the output before it."""
        mark = self.stdout.mark()
        os.write(self.terminal, line.encode("utf-8") + b"\r")
        return mark

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def post(self, path, body, content_type):
        headers = {} if content_type is None else {"Content-Type": content_type}
        return self.session.post(self.url(path), data=body, headers=headers, timeout=REQUEST_TIMEOUT)

    def post_json(self, path, message):
        """POSTs message (a Python value, or bytes sent as they are) as JSON."""
        body = message if isinstance(message, (bytes, str)) else json.dumps(message)
        return self.post(path, body.encode("utf-8") if isinstance(body, str) else body, JSON)

    def post_protobuf(self, path, message):
        """POSTs a protobuf message, or bytes sent as they are."""
        body = message if isinstance(message, bytes) else message.SerializeToString()
        return self.post(path, body, PROTOBUF)

    def stop(self):
        """Sends SIGTERM and waits for the exit; returns the exit status."""
        if self.exit_status is not None:
            return self.exit_status
        self.session.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.exit_status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._kill()
            raise AssertionError("the demo host did not stop within %d s of SIGTERM" % STOP_TIMEOUT)
        self.stdout.join(EVENT_TIMEOUT)
        self.stderr.join(EVENT_TIMEOUT)
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        return self.exit_status

    def _kill(self):
        self.process.kill()
        self.exit_status = self.process.wait(timeout=STOP_TIMEOUT)


def loads(text):
    """Parses JSON text, keeping the sign of a zero written as -0."""
    return json.loads(text, parse_int=lambda s: -0.0 if s == "-0" else int(s))


def canonical(value):
    """value with every boolean and number tagged, so that comparing two
    results tells true from 1 and -0 from 0. Numbers compare as the doubles
    they stand for: 9223372036854775000 and 9223372036854774784 are one
    double, whichever digits the writer chose."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        number = float(value)
        return ("number", number, number == 0 and math.copysign(1, number) < 0)
    if isinstance(value, list):
        return [canonical(v) for v in value]
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    return value


class HostTestCase:
    """Mixin for unittest.TestCase classes that share one demo host: starts
    it (with the flags in host_args) before the class's tests and checks,
    after them, that it stopped cleanly on SIGTERM."""

    host = None
    host_args = ()

    @classmethod
    def setUpClass(cls):
        cls.host = DemoHost(args=cls.host_args)

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        if status != 0:
            raise AssertionError(
                "the demo host exited with status %s; stderr: %r" % (status, cls.host.stderr.since(0)[-20:])
            )
