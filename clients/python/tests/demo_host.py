"""The demo host for the package's tests: DemoHost starts the program named
by KYZOR_DEMO_HOST (CTest sets it) on a free port of 127.0.0.1, collects its
output lines, and stops it with SIGTERM. Importing this module also puts
the package's own directory first on sys.path, so that the tests use the
kyzor beside them."""

import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, PACKAGE_ROOT)

HOST_PROGRAM = os.environ.get("KYZOR_DEMO_HOST", "")
START_TIMEOUT = 30  # seconds until the host listens
STOP_TIMEOUT = 30  # seconds from SIGTERM to its exit
LINE_TIMEOUT = 20  # seconds for an expected line of output


def _die_with_parent():
    # The kernel kills the host when the test that started it dies.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class DemoHost:
    """One running demo host; a context manager."""

    def __init__(self, *args):
        if not HOST_PROGRAM:
            raise unittest.SkipTest("KYZOR_DEMO_HOST does not name the demo host program")
        self.process = subprocess.Popen([HOST_PROGRAM, "--port", "0", "--no-console", *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, encoding="utf-8", errors="replace", preexec_fn=_die_with_parent)
        self.lines = []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(stream,), daemon=True)
                         for stream in (self.process.stdout, self.process.stderr)]
        for reader in self._readers:
            reader.start()
        match = self.wait_for(r"^listening on port (\d+)$", timeout=START_TIMEOUT)
        if match is None:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("the demo host did not report its port: %r" % self.lines)
        self.url = "http://127.0.0.1:%s" % match.group(1)
        self.exit_status = None

    def _read(self, stream):
        for line in stream:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def mark(self):
        with self._changed:
            return len(self.lines)

    def wait_for(self, pattern, start=0, timeout=LINE_TIMEOUT):
        """The match of the first output line from index start on that matches
        pattern, waiting up to timeout seconds for it; None if none came."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines[start:]:
                    match = regex.search(line)
                    if match:
                        return match
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def stop(self):
        """SIGTERM, then the exit status."""
        if self.exit_status is None:
            self.process.send_signal(signal.SIGTERM)
            self.exit_status = self.process.wait(timeout=STOP_TIMEOUT)
            for reader in self._readers:
                reader.join(LINE_TIMEOUT)
            self.process.stdout.close()
            self.process.stderr.close()
        return self.exit_status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class HostTestCase(unittest.TestCase):
    """Tests that share one demo host, started with host_args before the
    class's tests; it must stop cleanly after them."""

    host_args = ()

    @classmethod
    def setUpClass(cls):
        cls.host = DemoHost(*cls.host_args)

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        if status != 0:
            raise AssertionError("the demo host exited with %s: %r" % (status, cls.host.lines[-20:]))
